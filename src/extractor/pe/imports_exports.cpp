// The import, export and data-directory groups. The import table is walked
// over the raw data of the one section that holds the import directory; the
// export table is read through rvaToData over the whole file.
#include "extractor/pe/imports_exports.hpp"

#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <span>

#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/pe/lowercase_name.hpp"
#include "extractor/pe/pe_features.hpp"

namespace brastow::extractor::pe {

namespace {

std::string_view asText(support::Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The signed-bin rule of the feature hashing, for a hash worked out in pieces.
void addHash(std::int32_t h, std::span<double> bins) {
  const SignedBin b = signedBin(h, bins.size());
  bins[b.index] += b.negative ? -1.0 : 1.0;
}

// The bytes from `offset` up to the first zero byte, the end of `data`, or
// `maxLen` bytes, whichever comes first. Precondition: offset <= data.size().
std::string_view getString(support::Bytes data, std::size_t offset,
                           std::size_t maxLen = std::numeric_limits<std::size_t>::max()) {
  BRASTOW_EXPECTS(offset <= data.size());
  const std::size_t n = std::min(data.size() - offset, maxLen);
  const auto* p = data.data() + offset;
  const void* zero = std::memchr(p, 0, n);
  const std::size_t len = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p) : n;
  return {reinterpret_cast<const char*>(p), len};
}

// Receives the import table's function texts as the walk finds them.
class ImportSink {
 public:
  virtual ~ImportSink() = default;
  // One function text of the library whose non-empty name starts at
  // `libraryOffset` in `section` (the holding section's raw data). Returning
  // false ends the walk.
  virtual bool function(support::Bytes section, std::size_t libraryOffset,
                        std::string_view text) = 0;
};

// Hashes the function texts as the walk finds them: the bins do not depend on
// order, so nothing but the set of lower-cased library names is kept.
class ImportHasher final : public ImportSink {
 public:
  ImportHasher(std::span<double> libraryBins, std::span<double> functionBins)
      : libraryBins_(libraryBins), functionBins_(functionBins) {}

  bool function(support::Bytes section, std::size_t libraryOffset,
                std::string_view text) override {
    if (texts_ >= kMaxImportTexts) return false;
    const Library* lib = library(section, libraryOffset, text.size());
    if (lib == nullptr) return false;
    if (lib->prefixLength + text.size() > kMaxHashedNameBytes - bytes_) return false;
    Murmur3Stream h = lib->prefix;
    h.update(text);
    addHash(h.finish(), functionBins_);
    bytes_ += lib->prefixLength + text.size();
    ++texts_;
    return true;
  }

 private:
  struct Library {
    Murmur3Stream prefix;        // after the lower-cased name and ":"
    std::uint64_t prefixLength;  // bytes of that prefix
  };

  // The library whose name starts at `offset`; it joins the library bins with
  // its first function text. Nothing when that text would not fit the
  // budget. Lower-casing a name costs no more than the text it is charged
  // with, so the cache of names by place only saves repeated work for files
  // that name one library from many descriptors; it is capped so that a file
  // with millions of descriptors cannot grow it without end.
  const Library* library(support::Bytes section, std::size_t offset, std::size_t textLength) {
    if (hasLast_ && lastOffset_ == offset) return &last_;
    if (auto it = byOffset_.find(offset); it != byOffset_.end()) {
      remember(offset, it->second);
      return &last_;
    }
    const std::uint64_t room = kMaxHashedNameBytes - bytes_;
    if (room < 1 + textLength) return nullptr;
    // The lower-cased name is hashed as it is made and never kept: a library
    // name can run for most of a 100 MiB section.
    const std::size_t limit = static_cast<std::size_t>(room - 1 - textLength);
    const std::string_view raw = lowercaseSpan(asText(section.subspan(offset)), limit);
    Murmur3Stream name;
    std::uint64_t length = 0;
    if (!lowercasePieces(raw, limit, [&](std::string_view piece) {
          name.update(piece);
          length += piece.size();
        }))
      return nullptr;
    Library lib{name, length + 1};
    lib.prefix.update(":");
    // The libraries seen so far are known by the hash and length of their
    // lower-cased names, with their raw names (views into the section) to
    // tell a match from a collision. A comparison costs up to the name's
    // length, charged to the text budget like the name itself, so crafted
    // collisions cannot stall the walk.
    const std::int32_t hash = name.finish();
    auto& same = libraries_[{hash, length}];
    bool known = false;
    for (std::string_view other : same) {
      if (length > kMaxHashedNameBytes - bytes_) return nullptr;
      bytes_ += length;
      if ((known = sameLowercase(raw, other))) break;
    }
    if (!known) {
      if (libraryCount_ >= kMaxLibraries) return nullptr;
      ++libraryCount_;
      same.push_back(raw);
      addHash(hash, libraryBins_);
    }
    if (byOffset_.size() < kMaxCachedLibraryPlaces) byOffset_.emplace(offset, lib);
    remember(offset, lib);
    return &last_;
  }

  void remember(std::size_t offset, const Library& lib) {
    last_ = lib;
    lastOffset_ = offset;
    hasLast_ = true;
  }

  std::span<double> libraryBins_;
  std::span<double> functionBins_;
  std::map<std::pair<std::int32_t, std::uint64_t>, std::vector<std::string_view>> libraries_;
  std::size_t libraryCount_ = 0;
  std::map<std::size_t, Library> byOffset_;
  Library last_{};
  std::size_t lastOffset_ = 0;
  bool hasLast_ = false;
  std::uint64_t bytes_ = 0;
  std::uint64_t texts_ = 0;
};


// Walks the import directory over the raw data of the one section that holds
// it and hands every function text (by-name texts cut to kMaxFunctionName,
// "ordinal<n>" texts) to `sink`, in table order.
void parseImports(const File& peFile, ImportSink& sink) {
  const auto& oh = peFile.optionalHeader();
  if (!oh || oh->numberOfRvaAndSizes <= kDirectoryImport) return;
  const std::uint32_t importRva = peFile.directory(kDirectoryImport).virtualAddress;
  const Section* holder = nullptr;
  for (const auto& s : peFile.sections()) {
    if (s.pointerToRawData != 0 && importRva >= s.virtualAddress &&
        importRva - s.virtualAddress < s.virtualSize) {
      holder = &s;
      break;
    }
  }
  if (holder == nullptr) return;
  const auto raw = peFile.content(*holder);
  if (!raw) return;
  const support::Bytes d = raw->input;
  const std::uint64_t size = d.size();
  const std::uint32_t va = holder->virtualAddress;
  // Every address of the walk becomes an offset into this one section's data,
  // modulo 2^32, also when the thing it names lies in another section.
  const auto offsetOf = [va](std::uint32_t rva) -> std::uint64_t { return rva - va; };

  const std::uint64_t directory = offsetOf(importRva);
  if (directory >= size) return;
  const bool wide = oh->is64();
  const std::uint64_t width = lookupEntryWidth(wide);
  std::uint64_t entriesRead = 0;
  char ordinal[16] = "ordinal";
  constexpr std::size_t kOrdinalPrefix = 7;

  for (std::uint64_t pos = directory; size - pos >= kImportDescriptor.recordSize;
       pos += kImportDescriptor.recordSize) {
    const ImportDescriptor desc = decodeImportDescriptor(d, pos);
    if (desc.originalFirstThunk == 0) break;
    const std::uint64_t name = offsetOf(desc.name);
    if (name >= size || d[static_cast<std::size_t>(name)] == 0) continue;
    const std::uint64_t table = offsetOf(desc.originalFirstThunk);
    if (table >= size) continue;

    for (std::uint64_t t = table; size - t >= width; t += width) {
      if (++entriesRead > kMaxLookupEntriesRead) return;
      const std::uint64_t entry = decodeLookupEntry(d, t, wide);
      if (entry == 0) break;
      std::string_view text;
      if (isOrdinalEntry(entry, wide)) {
        const auto r = std::to_chars(ordinal + kOrdinalPrefix, ordinal + sizeof ordinal,
                                     static_cast<unsigned>(entry & kOrdinalMask));
        text = std::string_view(ordinal, static_cast<std::size_t>(r.ptr - ordinal));
      } else {
        const std::uint64_t hint = offsetOf(static_cast<std::uint32_t>(entry) + kHintSize);
        if (hint >= size) continue;
        text = getString(d, static_cast<std::size_t>(hint), kMaxFunctionName);
      }
      if (!sink.function(d, static_cast<std::size_t>(name), text)) return;
    }
  }
}

}  // namespace

std::array<double, 1280> extractImportsInfo(const File& peFile) {
  namespace at = layout::pe::imports;
  std::array<double, 1280> info{};
  std::span<double> all(info);
  ImportHasher hasher(all.subspan(at::kLibraries, at::kLibraryBins),
                      all.subspan(at::kFunctions, at::kFunctionBins));
  parseImports(peFile, hasher);
  return info;
}

std::vector<std::string_view> parseExportNames(support::Bytes data, const File& peFile) {
  std::vector<std::string_view> names;
  if (!hasDataDirectory(peFile, kDirectoryExport)) return names;
  const DataDirectory dir = peFile.directory(kDirectoryExport);
  const SectionsByAddress sections(peFile);
  const support::Bytes directory = rvaToData(data, sections, dir.virtualAddress, dir.size);
  if (directory.size() < kExportDirectory.recordSize) return names;
  const ExportDirectory exports = decodeExportDirectory(directory);
  const std::uint32_t n = exports.numberOfNames;
  // A count above the limit gives no names at all, not the first 10000.
  if (n == 0 || n > kMaxExportNames) return names;
  const std::size_t tableSize = std::size_t{n} * kExportNamePointerSize;
  const support::Bytes table =
      rvaToData(data, sections, exports.addressOfNames, static_cast<std::uint32_t>(tableSize));
  if (table.size() < tableSize) return names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto nameRva = *support::load<std::uint32_t>(table, i * kExportNamePointerSize);
    const support::Bytes nameData = rvaToData(data, sections, nameRva, kMaxExportNameBytes);
    if (nameData.empty()) continue;
    names.push_back(getString(nameData, 0));
  }
  return names;
}

std::array<double, 128> extractExportsInfo(support::Bytes data, const File& peFile) {
  namespace at = layout::pe::exports;
  std::array<double, 128> info{};
  const std::span<double> bins = std::span<double>(info).subspan(at::kNames, at::kNameBins);
  for (std::string_view name : parseExportNames(data, peFile)) hashStringInto(name, bins);
  return info;
}

std::array<double, 30> extractDataDirectories(const File& peFile) {
  namespace at = layout::pe::directories;
  std::array<double, 30> info{};
  if (!peFile.optionalHeader()) return info;
  // The last entry is reserved by the format and not reported.
  for (std::size_t i = 0; i < at::kEntries; ++i) {
    const DataDirectory d = peFile.directory(i);
    info[at::size(i)] = static_cast<double>(d.size);
    info[at::address(i)] = static_cast<double>(d.virtualAddress);
  }
  return info;
}

}  // namespace brastow::extractor::pe
