// The general group: sizes, counts and which data directories are present;
// and the address-to-file mapping (rvaToData) that the export step shares.
#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "extractor/feature_layout.hpp"
#include "extractor/pe/pe_features.hpp"

namespace brastow::extractor::pe {

namespace {

using support::Bytes;

// Sum, over the lookup tables starting at `starts` (offsets into `d`, all of
// them below d.size()), of the entries that import by name: each table runs
// until a zero entry or until less than one whole entry remains. Tables of a
// real file are short and disjoint, but a hostile one can start a million
// descriptors at successive places in one long table; walking each separately
// would then be quadratic. Entries only ever line up with starts of the same
// residue modulo the entry width, so the starts are sorted and each residue
// class is swept forward once: every entry of `d` is read at most once and a
// start's count is the difference of two running totals.
std::uint64_t sumLookupTables(Bytes d, std::vector<std::uint32_t>& starts, bool pe32Plus) {
  const std::size_t w = lookupEntryWidth(pe32Plus);
  std::sort(starts.begin(), starts.end(), [w](std::uint32_t a, std::uint32_t b) {
    return a % w != b % w ? a % w < b % w : a < b;
  });
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (i < starts.size()) {
    // One run: from the next unvisited start to the zero entry (or the end)
    // that ends its table; every start met on the way ends at the same place.
    std::uint64_t pos = starts[i];
    std::uint64_t byName = 0;     // entries by name read so far in this run
    std::uint64_t pending = 0;    // starts met in this run
    std::uint64_t skipped = 0;    // sum of byName at each of those starts
    for (;;) {
      while (i < starts.size() && starts[i] == pos) {
        ++pending;
        skipped += byName;
        ++i;
      }
      if (pos + w > d.size()) break;
      const std::uint64_t e = decodeLookupEntry(d, pos, pe32Plus);
      if (e == 0) break;
      if (!isOrdinalEntry(e, pe32Plus)) ++byName;
      pos += w;
    }
    total += pending * byName - skipped;
  }
  return total;
}

}  // namespace

double boolToFloat(bool b) { return b ? 1.0 : 0.0; }

bool hasDataDirectory(const File& peFile, std::size_t index) {
  const DataDirectory dd = peFile.directory(index);
  return dd.virtualAddress != 0 && dd.size != 0;
}

namespace {

// The end is computed in 32 bits as the format's loaders do, so a section
// whose end wraps holds no address.
bool holds(const Section& s, std::uint32_t rva) {
  const std::uint32_t end = s.virtualAddress + s.virtualSize;
  return s.virtualAddress <= rva && rva < end;
}

// The run of rvaToData once the section is found.
support::Bytes runFrom(support::Bytes fileData, const Section* s, std::uint32_t rva,
                       std::uint32_t size) {
  if (s == nullptr) return {};
  const std::uint32_t offset = rva - s->virtualAddress + s->pointerToRawData;
  if (offset >= fileData.size()) return {};
  const std::uint64_t stop = std::min<std::uint64_t>(std::uint64_t{offset} + size, fileData.size());
  return fileData.subspan(offset, static_cast<std::size_t>(stop - offset));
}

}  // namespace

// One search of the section table: for a single address. Callers that resolve
// many go through SectionsByAddress.
support::Bytes rvaToData(support::Bytes fileData, const File& peFile, std::uint32_t rva,
                         std::uint32_t size) {
  for (const Section& s : peFile.sections())
    if (holds(s, rva)) return runFrom(fileData, &s, rva, size);
  return {};
}

// The address space is cut at every section's start and end; within each
// piece the same sections hold every address, and the piece keeps the first
// of them in table order. A sweep over the sorted cuts with the set of open
// sections finds it: n log n for n sections, then a binary search per address.
SectionsByAddress::SectionsByAddress(const File& peFile) {
  const auto sections = peFile.sections();
  struct Cut {
    std::uint64_t at;
    std::size_t section;
    bool opens;
  };
  std::vector<Cut> cuts;
  cuts.reserve(2 * sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const std::uint64_t end = std::uint64_t{s.virtualAddress} + s.virtualSize;
    // An empty section, or one whose 32-bit end wraps, holds nothing.
    if (s.virtualSize == 0 || end > std::numeric_limits<std::uint32_t>::max()) continue;
    cuts.push_back({s.virtualAddress, i, true});
    cuts.push_back({end, i, false});
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.at < b.at; });
  std::set<std::size_t> open;
  for (std::size_t k = 0; k < cuts.size();) {
    const std::uint64_t at = cuts[k].at;
    for (; k < cuts.size() && cuts[k].at == at; ++k) {
      if (cuts[k].opens)
        open.insert(cuts[k].section);
      else
        open.erase(cuts[k].section);
    }
    const Section* first = open.empty() ? nullptr : &sections[*open.begin()];
    if (!owners_.empty() && owners_.back() == first) continue;
    starts_.push_back(static_cast<std::uint32_t>(at));
    owners_.push_back(first);
  }
}

const Section* SectionsByAddress::find(std::uint32_t rva) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), rva);
  if (it == starts_.begin()) return nullptr;
  return owners_[static_cast<std::size_t>(it - starts_.begin()) - 1];
}

support::Bytes rvaToData(support::Bytes fileData, const SectionsByAddress& sections,
                         std::uint32_t rva, std::uint32_t size) {
  return runFrom(fileData, sections.find(rva), rva, size);
}

std::uint64_t countExports(support::Bytes data, const File& peFile) {
  if (!hasDataDirectory(peFile, kDirectoryExport)) return 0;
  const DataDirectory dd = peFile.directory(kDirectoryExport);
  const Bytes exportData = rvaToData(data, peFile, dd.virtualAddress, dd.size);
  if (exportData.size() < kExportDirectory.recordSize) return 0;
  return decodeExportDirectory(exportData).numberOfFunctions;
}

std::uint64_t countImportedSymbols(const File& peFile) {
  const auto& oh = peFile.optionalHeader();
  if (!oh || oh->numberOfRvaAndSizes <= kDirectoryImport) return 0;
  const std::uint32_t rva = peFile.directory(kDirectoryImport).virtualAddress;
  const Section* section = nullptr;
  for (const Section& s : peFile.sections()) {
    if (s.pointerToRawData != 0 && s.virtualAddress <= rva && rva - s.virtualAddress < s.virtualSize) {
      section = &s;
      break;
    }
  }
  if (!section) return 0;
  const auto raw = peFile.content(*section);
  if (!raw) return 0;
  const Bytes d = raw->input;

  // Every descriptor up to the terminating one (lookup table address 0); only
  // tables that start inside the section's data can add anything.
  std::vector<std::uint32_t> starts;
  for (std::uint64_t off = rva - section->virtualAddress; off + kImportDescriptor.recordSize <= d.size();
       off += kImportDescriptor.recordSize) {
    const std::uint32_t lookup = decodeImportDescriptor(d, off).originalFirstThunk;
    if (lookup == 0) break;
    const std::uint32_t tableOffset = lookup - section->virtualAddress;
    if (tableOffset < d.size()) starts.push_back(tableOffset);
  }
  if (starts.empty()) return 0;
  return sumLookupTables(d, starts, oh->is64());
}

std::array<double, 10> extractGeneralInfo(support::Bytes data, const File& peFile) {
  namespace at = layout::pe::general;
  std::array<double, 10> info{};
  const auto& oh = peFile.optionalHeader();
  info[at::kFileSize] = static_cast<double>(data.size());
  info[at::kImageSize] = oh ? static_cast<double>(oh->sizeOfImage) : 0.0;
  info[at::kHasDebug] = boolToFloat(hasDataDirectory(peFile, kDirectoryDebug));
  info[at::kExports] = static_cast<double>(countExports(data, peFile));
  info[at::kImports] = static_cast<double>(countImportedSymbols(peFile));
  info[at::kHasRelocations] = boolToFloat(hasDataDirectory(peFile, kDirectoryBaseRelocation));
  info[at::kHasResources] = boolToFloat(hasDataDirectory(peFile, kDirectoryResource));
  info[at::kHasSignature] = boolToFloat(hasDataDirectory(peFile, kDirectoryCertificate));
  info[at::kHasTLS] = boolToFloat(hasDataDirectory(peFile, kDirectoryTLS));
  info[at::kSymbols] = static_cast<double>(peFile.fileHeader().numberOfSymbols);
  return info;
}

}  // namespace brastow::extractor::pe
