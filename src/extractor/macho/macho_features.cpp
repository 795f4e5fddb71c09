// ExtractMachO: the Mach-O file's values placed into the PE-shaped vector. The
// placement, repeated values included, is what the scanning service's model
// was trained on.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "extractor/byte_stats.hpp"
#include "extractor/content_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/run_extractor.hpp"
#include "extractor/legacy_hashing.hpp"
#include "extractor/macho/macho_reader.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor {

namespace {

constexpr std::size_t kSectionBlocks = 10;
constexpr std::size_t kSectionBlockSize = 25;
static_assert(kMaxListedSections >= kSectionBlocks);

// Names of distinct string-table offsets may overlap: a million symbols that
// point one byte apart into one long NUL-free run are a million long names
// sharing their tails, and hashing each would cost symbols times run length.
// No real file comes near this much name text; a file that does gets no
// export values (a fault of an optional part, like an unreadable table).
constexpr std::uint64_t kMaxHashedNameBytes = 256ull << 20;

// The string-table offsets in use, as a bitmap of the table with a count of
// the marked offsets before every 512-bit block: the distinct offsets in
// increasing order, and each one's rank among them in constant time: an
// eighth of the string table's size, where a sorted list of the symbols'
// offsets would take four bytes per symbol (35 MiB for the 8.7 million
// symbols of a 100 MiB file).
class OffsetSet {
 public:
  explicit OffsetSet(std::size_t size) : words_((size + 63) / 64, 0) {}

  void add(std::uint32_t o) { words_[o / 64] |= std::uint64_t{1} << (o % 64); }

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

  std::uint32_t rank(std::uint32_t o) const {
    const std::size_t w = o / 64;
    std::uint32_t r = blockRanks_[w / 8];
    for (std::size_t k = w / 8 * 8; k < w; ++k) r += static_cast<std::uint32_t>(std::popcount(words_[k]));
    const std::uint64_t below = (std::uint64_t{1} << (o % 64)) - 1;
    return r + static_cast<std::uint32_t>(std::popcount(words_[w] & below));
  }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> blockRanks_;
};

// Adds the undefined symbols [first, first + count) of `t` to the export bins.
// Bins hold counts, so each distinct string-table offset needs its bin once:
// the offsets are taken in increasing order, each name is hashed once, and
// every name's end is found in one forward scan of the string table, with no
// index over its bytes. The bin of each distinct offset is kept in a byte and
// found for each symbol by the offset's rank.
// False (bins untouched) when the names exceed kMaxHashedNameBytes.
bool hashUndefinedNames(const MachOSymtab& t, std::uint32_t first, std::uint32_t count,
                        std::span<double> bins) {
  static_assert(std::tuple_size_v<decltype(FeatureVector::ExportsInfo)> <= 256,
                "a bin index is kept in one byte");
  if (count == 0) {
    std::fill(bins.begin(), bins.end(), 0.0);
    return true;
  }
  const auto* strings = reinterpret_cast<const char*>(t.strings.data());
  const std::size_t strsize = t.strings.size();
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
    const std::string_view name = machOSymbolName(std::string_view(strings + o, nul - o));
    binOfRank.push_back(static_cast<std::uint8_t>(simpleHash(name) % bins.size()));
  });
  if (!fits) return false;

  std::vector<double> local(bins.size(), 0.0);
  for (std::uint32_t k = 0; k < count; ++k) local[binOfRank[used.rank(t.strx(first + k))]] += 1;
  std::copy(local.begin(), local.end(), bins.begin());
  return true;
}

}  // namespace

PEResult ExtractMachO(support::Bytes data) {
  return runExtractor(data, "Mach-O parse error", ParseMachO,
                      [&](const MachOFile& file, FeatureVector& vector, double fileEntropy) {
    FeatureVector* const fv = &vector;

    const auto sectionCount = static_cast<double>(file.sectionCount);

    auto& general = fv->GeneralFileInfo;
    general[0] = static_cast<double>(data.size());
    general[1] = static_cast<double>(file.sectionSizeSum);
    general[2] = sectionCount;
    general[4] = fileEntropy;

    auto& header = fv->HeaderFileInfo;
    header[0] = file.cputype;
    header[1] = sectionCount;
    header[3] = file.filetype;
    header[4] = file.is64() ? 64 : 32;

    const std::size_t blocks = std::min(file.sections.size(), kSectionBlocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      const MachOSection& s = file.sections[i];
      double* b = fv->SectionInfo.data() + kSectionBlockSize * i;
      b[0] = simpleHash(s.name);
      b[1] = static_cast<double>(s.size);
      b[2] = static_cast<double>(s.addr);
      b[3] = static_cast<double>(s.size);
      b[4] = s.offset;
      b[5] = s.flags;
      auto content = file.sectionData(s);
      if (content && !content->empty()) b[6] = localEntropy(*content);
    }

    file.forEachLoadDylib([&](std::string_view name) { legacyHashInto(name, fv->ImportsInfo); });

    if (file.symtab && file.dysymtab) {
      const MachODysymtab& d = *file.dysymtab;
      // The parser checked the undefined range against the symbol table read
      // before LC_DYSYMTAB. A later LC_SYMTAB replaces that table, and its range
      // may no longer fit. Such a file is still accepted with no export values:
      // the range is a fault of the optional symbol tables, which leaves their
      // features at 0 like any other, and the rest of the file's values are
      // sound.
      if (std::uint64_t{d.iundefsym} + d.nundefsym <= file.symtab->count)
        hashUndefinedNames(*file.symtab, d.iundefsym, d.nundefsym, fv->ExportsInfo);
    }
  });
}

}  // namespace brastow::extractor
