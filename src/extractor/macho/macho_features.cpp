// ExtractMachO: the Mach-O file's values placed into the PE-shaped vector
// (see macho_features.hpp).
#include "extractor/macho/macho_features.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <vector>

#include "extractor/byte_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/legacy_hashing.hpp"
#include "extractor/legacy_places.hpp"
#include "extractor/run_extractor.hpp"
#include "support/expects.hpp"

namespace brastow::extractor::macho {

static_assert(kMaxListedSections >= layout::legacy::section::kBlocks);

namespace {

// The string-table offsets in use, as a bitmap of the table with a count of
// the marked offsets before every 512-bit block: the distinct offsets in
// increasing order, and each one's rank among them in constant time: an
// eighth of the string table's size, where a sorted list of the symbols'
// offsets would take four bytes per symbol (35 MiB for the 8.7 million
// symbols of a 100 MiB file).
class OffsetSet {
 public:
  explicit OffsetSet(std::size_t size) : words_((size + 63) / 64, 0) {}

  // Precondition: o < size.
  void add(std::uint32_t o) {
    BRASTOW_EXPECTS(o / 64 < words_.size());
    words_[o / 64] |= std::uint64_t{1} << (o % 64);
  }

  // Calls f(offset) for every marked offset, in increasing order (so the
  // k-th call is for the offset of rank k); ranks are available from here on.
  template <class F>
  void forEach(F&& f) {
    blockRanks_.reserve(words_.size() / 8 + 1);
    std::uint32_t rank = 0;
    for (std::size_t w = 0; w < words_.size(); ++w) {
      if (w % 8 == 0) blockRanks_.push_back(rank);
      rank += static_cast<std::uint32_t>(std::popcount(words_[w]));
      for (std::uint64_t m = words_[w]; m != 0; m &= m - 1)
        f(static_cast<std::uint32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(m))));
    }
  }

  // Precondition: forEach has run, o < size.
  std::uint32_t rank(std::uint32_t o) const {
    const std::size_t w = o / 64;
    BRASTOW_EXPECTS(w < words_.size() && w / 8 < blockRanks_.size());
    std::uint32_t r = blockRanks_[w / 8];
    for (std::size_t k = w / 8 * 8; k < w; ++k) r += static_cast<std::uint32_t>(std::popcount(words_[k]));
    const std::uint64_t below = (std::uint64_t{1} << (o % 64)) - 1;
    return r + static_cast<std::uint32_t>(std::popcount(words_[w] & below));
  }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> blockRanks_;
};

}  // namespace

// Bins hold counts, so each distinct string-table offset needs its bin once:
// the offsets are taken in increasing order, each name is hashed once, and
// every name's end is found in one forward scan of the string table, with no
// index over its bytes. The bin of each distinct offset is kept in a byte and
// found for each symbol by the offset's rank.
bool hashUndefinedNames(const Symtab& t, std::uint32_t first, std::uint32_t count, std::span<double> bins) {
  static_assert(std::tuple_size_v<decltype(FeatureVector::ExportsInfo)> <= 256,
                "a bin index is kept in one byte");
  BRASTOW_EXPECTS(std::uint64_t{first} + count <= t.count() && bins.size() <= 256);
  if (count == 0) {
    std::fill(bins.begin(), bins.end(), 0.0);
    return true;
  }
  const auto* strings = reinterpret_cast<const char*>(t.strings().data());
  const std::size_t strsize = t.strings().size();
  OffsetSet used(strsize);  // every n_strx lies below strsize (checked by the reader)
  for (std::uint32_t k = 0; k < count; ++k) used.add(t.strx(first + k));

  std::vector<std::uint8_t> binOfRank;
  std::size_t nul = 0;  // the first NUL at or after the current offset (strsize: none)
  bool nulKnown = false;
  std::uint64_t hashed = 0;
  bool fits = true;
  used.forEach([&](std::uint32_t o) {
    if (!fits) return;
    if (!nulKnown || o > nul) {
      const void* p = std::memchr(strings + o, 0, strsize - o);
      nul = p ? static_cast<std::size_t>(static_cast<const char*>(p) - strings) : strsize;
      nulKnown = true;
    }
    hashed += nul - o;
    if (hashed > kMaxHashedNameBytes) {
      fits = false;
      return;
    }
    const std::string_view name = symbolName(std::string_view(strings + o, nul - o));
    binOfRank.push_back(static_cast<std::uint8_t>(simpleHash(name) % bins.size()));
  });
  if (!fits) return false;

  std::vector<double> local(bins.size(), 0.0);
  for (std::uint32_t k = 0; k < count; ++k) local[binOfRank[used.rank(t.strx(first + k))]] += 1;
  std::copy(local.begin(), local.end(), bins.begin());
  return true;
}

}  // namespace brastow::extractor::macho

namespace brastow::extractor {

namespace {

PEResult extract(support::Bytes data, DigestTask* digest) {
  namespace section = layout::legacy::section;
  return runExtractor(data, digest, "Mach-O parse error", macho::parse,
                      [&](const macho::File& file, FeatureVector& fv, double fileEntropy, const ChunkCounts& chunks) {
    writeLegacySummary(fv, {.fileSize = static_cast<double>(data.size()),
                            .sectionSizeSum = static_cast<double>(file.sectionSizeSum()),
                            .sectionCount = static_cast<double>(file.sectionCount()),
                            .fileEntropy = fileEntropy,
                            .machine = static_cast<double>(file.cputype()),
                            .fileType = static_cast<double>(file.filetype()),
                            .is64 = file.is64()});

    const auto sections = file.sections().first(std::min(file.sections().size(), section::kBlocks));
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const macho::Section& s = sections[i];
      // Content past the end of the file leaves the entropy at 0.
      double entropy = 0;
      auto content = file.content(s);
      if (content && content->size > 0) {
        BRASTOW_EXPECTS(content->codec == Codec::None);  // Mach-O sections are stored as they are
        entropy = chunks.entropy(content->input);
      }
      writeLegacySectionBlock(fv, i,
                              {.nameHash = static_cast<double>(simpleHash(s.name)),
                               .size = static_cast<double>(s.size),
                               .address = static_cast<double>(s.addr),
                               .offset = static_cast<double>(s.offset),
                               .flags = static_cast<double>(s.flags),
                               .entropy = entropy});
    }

    file.forEachLoadDylib([&](std::string_view name) { legacyHashInto(name, fv.ImportsInfo); });

    if (file.symtab() && file.dysymtab()) {
      const macho::Symtab& t = *file.symtab();
      const macho::Dysymtab& d = *file.dysymtab();
      // The parser checked the undefined range against the symbol table read
      // before LC_DYSYMTAB. A later LC_SYMTAB replaces that table, and its range
      // may no longer fit. Such a file is still accepted with no export values:
      // the range is a fault of the optional symbol tables, which leaves their
      // features at 0 like any other, and the rest of the file's values are
      // sound.
      if (std::uint64_t{d.iundefsym} + d.nundefsym <= t.count())
        macho::hashUndefinedNames(t, d.iundefsym, d.nundefsym, fv.ExportsInfo);
    }
  });
}

}  // namespace

PEResult ExtractMachO(support::Bytes data) { return extract(data, nullptr); }
PEResult ExtractMachO(support::Bytes data, DigestTask& digest) { return extract(data, &digest); }

}  // namespace brastow::extractor
