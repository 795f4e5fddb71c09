// The section group: counts over the section table, the sizes, virtual sizes
// and entropies of the sections hashed by name, and the characters and
// characteristics of the entry section.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "extractor/byte_stats.hpp"
#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/pe/flag_names.hpp"
#include "extractor/pe/pe_features.hpp"
#include "extractor/pe/section_entropy.hpp"
#include "support/utf8.hpp"

namespace brastow::extractor::pe {

namespace {

constexpr FlagName kSectionFlags[] = {
    {0x8, "TYPE_NO_PAD"},
    {0x20, "CNT_CODE"},
    {0x40, "CNT_INITIALIZED_DATA"},
    {0x80, "CNT_UNINITIALIZED_DATA"},
    {0x100, "LNK_OTHER"},
    {0x200, "LNK_INFO"},
    {0x800, "LNK_REMOVE"},
    {0x1000, "LNK_COMDAT"},
    {0x4000, "NO_DEFER_SPEC_EXC"},
    {0x8000, "GPREL"},
    {0x1000000, "LNK_NRELOC_OVFL"},
    {0x2000000, "MEM_DISCARDABLE"},
    {0x4000000, "MEM_NOT_CACHED"},
    {0x8000000, "MEM_NOT_PAGED"},
    {0x10000000, "MEM_SHARED"},
    {kSectionMemExecute, "MEM_EXECUTE"},
    {kSectionMemRead, "MEM_READ"},
    {kSectionMemWrite, "MEM_WRITE"},
};

namespace at = layout::pe::sections;
constexpr std::size_t kPairBins = at::kPairBins;

// A name's bin among the 50 of the three pair hashes, worked out once per
// name because all three lists share it.
using NameBin = SignedBin;

NameBin binOfName(std::string_view name) { return signedBinOf(name, kPairBins); }

// Names from the COFF string table may run for megabytes, and every section
// may name the same string: a long name is hashed once per distinct (place,
// length), which keeps the work at the bytes the file holds. Distinct long
// names can still overlap (65535 sections naming successive places of one
// 100 MiB string would be terabytes of hashing), so the hashing of names has
// a budget (kMaxHashedNameBytes); a section whose name no longer fits in it
// is left out of the three pair hashes.
constexpr std::size_t kShortName = 64;

class NameBins {
 public:
  std::optional<NameBin> operator()(std::string_view name) {
    const bool cached = name.size() > kShortName;
    const auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(name.data()), name.size());
    if (cached) {
      if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    if (name.size() > kMaxHashedNameBytes - hashed_) return std::nullopt;
    hashed_ += name.size();
    const NameBin bin = binOfName(name);
    if (cached) cache_.emplace(key, bin);
    return bin;
  }

 private:
  std::map<std::pair<std::uintptr_t, std::size_t>, NameBin> cache_;
  std::uint64_t hashed_ = 0;
};

// Whether a section's name equals the entry section's. Names are views into
// the file, so equal views are equal names. Two long names at different
// places can still be equal byte for byte, and a table that alternates two
// such names of 50 MiB would cost sections times 50 MiB in comparisons. So
// the answer for a long name is kept per place: distinct places holding names
// of the same length cannot overlap (each ends at the first zero byte after
// it, or at the end of the string table), so all comparisons together read
// each byte of the table at most once.
class EntryNameMatch {
 public:
  explicit EntryNameMatch(std::string_view entryName) : entry_(entryName) {}

  bool operator()(std::string_view name) {
    if (name.size() != entry_.size()) return false;
    if (name.data() == entry_.data()) return true;
    if (name.size() <= kShortName) return name == entry_;
    const auto [it, added] = known_.try_emplace(name.data(), false);
    if (added) it->second = name == entry_;
    return it->second;
  }

 private:
  std::string_view entry_;
  std::map<const char*, bool> known_;
};

void add(std::span<double> bins, NameBin b, double value) {
  if (b.negative)
    bins[b.index] -= value;
  else
    bins[b.index] += value;
}

}  // namespace

std::vector<std::string_view> SectionCharacteristicsStrings(std::uint32_t chars) {
  return setFlagNames(kSectionFlags, chars);
}

std::array<double, 255> extractSectionInfo(const File& peFile, const ChunkCounts& chunks) {
  std::array<double, 255> info{};
  const auto sections = peFile.sections();
  const std::uint32_t entryPoint =
      peFile.optionalHeader() ? peFile.optionalHeader()->addressOfEntryPoint : 0;

  std::string_view entryName;
  for (const auto& s : sections) {
    const std::uint32_t end = s.virtualAddress + s.virtualSize;  // modulo 2^32 on purpose
    if (s.virtualAddress <= entryPoint && entryPoint < end) {
      entryName = s.name;
      break;
    }
  }
  if (entryName.empty()) {
    for (const auto& s : sections) {
      if (s.characteristics & kSectionMemExecute) {
        entryName = s.name;
        break;
      }
    }
  }

  std::span<double> all(info);
  auto sizeH = all.subspan(at::kSizes, kPairBins);
  auto entH = all.subspan(at::kEntropies, kPairBins);
  auto vsizeH = all.subspan(at::kVirtualSizes, kPairBins);
  auto entryNameH = all.subspan(at::kEntryName, at::kEntryNameBins);
  auto entryCharsH = all.subspan(at::kEntryCharacteristics, at::kEntryCharacteristicsBins);

  double zeroSize = 0, emptyName = 0, rxCount = 0, wCount = 0;
  NameBins nameBins;
  EntryNameMatch isEntryName(entryName);
  SectionEntropies entropies(peFile, chunks);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    if (s.sizeOfRawData == 0) ++zeroSize;
    if (s.name.empty()) ++emptyName;
    if ((s.characteristics & kSectionMemRead) && (s.characteristics & kSectionMemExecute)) ++rxCount;
    if (s.characteristics & kSectionMemWrite) ++wCount;

    if (const auto bin = nameBins(s.name)) {
      add(sizeH, *bin, static_cast<double>(s.sizeOfRawData));
      add(entH, *bin, entropies.of(i));
      add(vsizeH, *bin, static_cast<double>(s.virtualSize));
    }

    if (isEntryName(s.name)) {
      for (std::string_view name : SectionCharacteristicsStrings(s.characteristics))
        hashStringInto(name, entryCharsH);
    }
  }
  info[at::kCount] = static_cast<double>(sections.size());
  info[at::kZeroSize] = zeroSize;
  info[at::kEmptyName] = emptyName;
  info[at::kReadExecute] = rxCount;
  info[at::kWrite] = wCount;

  // One text per character. An entry name can run for megabytes, so the bins
  // of the ASCII texts and of U+FFFD are worked out once, and the ±1 terms are
  // summed as integers (exactly what adding them one by one as doubles gives).
  constexpr std::size_t kEntryNameBins = at::kEntryNameBins;
  const auto binOf = [](std::string_view text) {
    return signedBinOf(text, kEntryNameBins);
  };
  std::array<std::int64_t, kEntryNameBins> charCounts{};
  const auto count = [&](NameBin b) { charCounts[b.index] += b.negative ? -1 : 1; };
  std::array<NameBin, 128> asciiBins;
  for (std::size_t c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    asciiBins[c] = binOf(std::string_view(&ch, 1));
  }
  const NameBin replacement = binOf(support::kReplacementUtf8);
  for (std::size_t pos = 0; pos < entryName.size();) {
    const auto first = static_cast<std::uint8_t>(entryName[pos]);
    if (first < 0x80) {
      count(asciiBins[first]);
      ++pos;
      continue;
    }
    const support::Utf8Char c = support::decodeUtf8(entryName, pos);
    count(c.valid ? binOf(entryName.substr(pos, c.length)) : replacement);
    pos += c.length;
  }
  for (std::size_t i = 0; i < kEntryNameBins; ++i)
    entryNameH[i] = static_cast<double>(charCounts[i]);
  return info;
}

}  // namespace brastow::extractor::pe
