#include "extractor/elf/elf_features.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "extractor/byte_counts.hpp"
#include "extractor/byte_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/legacy_hashing.hpp"
#include "extractor/legacy_places.hpp"
#include "extractor/run_extractor.hpp"
#include "support/expects.hpp"

namespace brastow::extractor {

namespace elf {

using support::Bytes;
using support::Result;

Result<std::uint64_t> readELFSectionData(const File& file, const Section& sec,
                                         const ByteSink& sink) {
  if (sec.type == SHT_NOBITS) return std::uint64_t{0};
  auto src = file.content(sec);
  if (!src) return src.error();
  if (auto r = file.deliver(sec, *src, sink); !r) return r.error();
  return src->size;
}

namespace {

// simpleHash per distinct name offset. The offsets in use are gathered and
// sorted once (4 bytes per symbol, with the hashes 8), so each lookup is a
// binary search, and the scan for a name's NUL is charged to the budget: a
// hostile table costs at most the budget in scanning and hashing.
class NameHasher {
 public:
  NameHasher(const SymbolTable& t, std::uint64_t budget) : t_(t), left_(budget) {
    offsets_.reserve(static_cast<std::size_t>(t.count()));
    for (std::uint64_t i = 0; i < t.count(); ++i) {
      const std::uint32_t off = t.at(i).nameOffset;
      if (t.hasName(off)) offsets_.push_back(off);
    }
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
    hashes_.resize(offsets_.size());
    known_.resize(offsets_.size());
  }

  // The hash of the non-empty name at `off`, or nothing once the budget is spent.
  std::optional<std::uint32_t> hash(std::uint32_t off) {
    // Precondition: t_.hasName(off), so the constructor gathered `off`.
    const std::size_t k = static_cast<std::size_t>(
        std::lower_bound(offsets_.begin(), offsets_.end(), off) - offsets_.begin());
    BRASTOW_EXPECTS(k < offsets_.size() && offsets_[k] == off);
    if (known_[k]) return hashes_[k];
    if (spent_) return std::nullopt;
    const Bytes strings = t_.strings();
    // A name of exactly left_ bytes still fits: its NUL is byte left_ of the window.
    const std::uint64_t rest = strings.size() - off;
    const std::uint64_t window = left_ < rest ? left_ + 1 : rest;
    const void* nul = std::memchr(strings.data() + off, 0, static_cast<std::size_t>(window));
    if (nul == nullptr) {
      spent_ = true;
      return std::nullopt;
    }
    const std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) -
                                                     (strings.data() + off));
    left_ -= len;
    hashes_[k] = simpleHash(
        std::string_view(reinterpret_cast<const char*>(strings.data()) + off, len));
    known_[k] = true;
    return hashes_[k];
  }

 private:
  const SymbolTable& t_;
  std::uint64_t left_;
  bool spent_ = false;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> hashes_;
  std::vector<bool> known_;
};

}  // namespace

double sectionEntropy(const File& file, const Section& sec, const ChunkCounts& chunks) {
  if (sec.type == SHT_NOBITS) return 0;
  auto src = file.content(sec);
  if (!src || src->size == 0) return 0;
  if (src->codec == Codec::None) return chunks.entropy(src->input);
  // Inflated content is counted chunk by chunk and never held whole.
  ByteCounts counts{};
  const auto count = [&](Bytes chunk) {
    const ByteCounts c = countBytes(chunk);
    for (std::size_t v = 0; v < 256; ++v) counts[v] += c[v];
  };
  if (!file.deliver(sec, *src, count)) return 0;
  return entropyFromCounts(counts, src->size);
}

void hashSymbolNames(const SymbolTable& symbols, std::span<double> imports,
                     std::span<double> exports, std::uint64_t budget) {
  NameHasher hasher(symbols, budget);
  const std::uint32_t emptyHash = simpleHash("");
  for (std::uint64_t i = 0; i < symbols.count(); ++i) {
    const Symbol s = symbols.at(i);
    if (!s.imported()) continue;
    std::optional<std::uint32_t> h = emptyHash;
    if (symbols.hasName(s.nameOffset)) h = hasher.hash(s.nameOffset);
    if (!h) break;
    imports[*h % imports.size()] += 1;
  }
  for (std::uint64_t i = 0; i < symbols.count(); ++i) {
    const Symbol s = symbols.at(i);
    if (!symbols.hasName(s.nameOffset)) continue;
    const std::optional<std::uint32_t> h = hasher.hash(s.nameOffset);
    if (!h) break;
    exports[*h % exports.size()] += 1;
  }
}

namespace {

// Writes the blocks of the first ten sections; returns the sum of all section
// sizes (uncompressed for SHF_COMPRESSED), which wraps modulo 2^64 as unsigned
// addition does. Every section header is decoded (their count was checked
// against the file's size); only the first ten are named and have their
// content read.
std::uint64_t writeSectionBlocks(const File& file, FeatureVector& fv, const ChunkCounts& chunks) {
  namespace section = layout::legacy::section;
  std::uint64_t sizeSum = 0;
  // Names hashed for the blocks so far: sections sharing a (possibly huge)
  // name are hashed once.
  std::array<std::pair<std::uint32_t, std::uint32_t>, section::kBlocks> nameHashes{};
  std::size_t named = 0;
  for (std::uint64_t i = 0; i < file.sectionCount(); ++i) {
    const Section s = file.section(i);
    sizeSum += s.size;
    if (i >= section::kBlocks) continue;
    const std::size_t block = static_cast<std::size_t>(i);
    auto known = std::find_if(nameHashes.begin(), nameHashes.begin() + named,
                              [&](const auto& e) { return e.first == s.nameOffset; });
    if (known == nameHashes.begin() + named) {
      *known = {s.nameOffset, simpleHash(file.sectionName(s))};
      ++named;
    }
    writeLegacySectionBlock(fv, block,
                            {.nameHash = static_cast<double>(known->second),
                             .size = static_cast<double>(s.size),
                             .address = static_cast<double>(s.addr),
                             .offset = static_cast<double>(s.offset),
                             .flags = static_cast<double>(static_cast<std::uint32_t>(s.flags)),
                             .entropy = sectionEntropy(file, s, chunks)});
  }
  return sizeSum;
}

void writeGeneralAndHeader(const File& file, FeatureVector& fv, std::uint64_t fileSize,
                           std::uint64_t sizeSum, double fileEntropy) {
  writeLegacySummary(fv, {.fileSize = static_cast<double>(fileSize),
                          .sectionSizeSum = static_cast<double>(sizeSum),
                          .sectionCount = static_cast<double>(file.sectionCount()),
                          .fileEntropy = fileEntropy,
                          .machine = static_cast<double>(file.machine()),
                          .fileType = static_cast<double>(file.type()),
                          .is64 = file.is64()});
  fv.HeaderFileInfo[layout::legacy::header::kEntry] = static_cast<double>(file.entry());
}

}  // namespace

}  // namespace elf

namespace {

PEResult extract(support::Bytes data, DigestTask* digest) {
  return runExtractor(data, digest, "ELF parse error", elf::parse,
                      [&](const elf::File& file, FeatureVector& fv, double fileEntropy, const ChunkCounts& chunks) {
    const std::uint64_t sizeSum = elf::writeSectionBlocks(file, fv, chunks);
    elf::writeGeneralAndHeader(file, fv, data.size(), sizeSum, fileEntropy);
    // Imported and dynamic symbols come from the same table and fail together;
    // a fault leaves both groups at 0.
    if (auto symbols = file.dynamicSymbols())
      elf::hashSymbolNames(*symbols, fv.ImportsInfo, fv.ExportsInfo);
  });
}

}  // namespace

PEResult ExtractELF(support::Bytes data) { return extract(data, nullptr); }
PEResult ExtractELF(support::Bytes data, DigestTask& digest) { return extract(data, &digest); }

}  // namespace brastow::extractor
