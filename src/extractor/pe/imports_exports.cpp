// The import, export and data-directory groups. The import table is walked
// over the raw data of the one section that holds the import directory; the
// export table is read through rvaToData over the whole file.
#include "extractor/pe/imports_exports.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <span>

#include "extractor/feature_hashing.hpp"
#include "extractor/pe/lowercase_table.hpp"
#include "extractor/pe/pe_features.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace brastow::extractor::pe {

namespace {

constexpr std::size_t kMaxCachedLibraryPlaces = 4096;
constexpr std::size_t kLibraryBins = 256;
constexpr std::size_t kFunctionBins = 1024;
constexpr std::size_t kExportBins = 128;
constexpr std::uint32_t kMaxExportNames = 10000;
constexpr std::uint32_t kMaxExportNameBytes = 256;
constexpr std::size_t kExportDirectorySize = 40;
constexpr std::size_t kImportDescriptorSize = 20;

std::string_view asText(support::Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The signed-bin rule of the feature hashing, for a hash worked out in pieces.
void addHash(std::int32_t h, std::span<double> bins) {
  std::int64_t h64 = h;
  if (h64 < 0) h64 = -h64;
  const auto idx = static_cast<std::size_t>(static_cast<std::uint64_t>(h64) % bins.size());
  bins[idx] += h < 0 ? -1.0 : 1.0;
}

constexpr std::uint32_t mixBlock(std::uint32_t k1) {
  k1 *= 0xcc9e2d51;
  k1 = std::rotl(k1, 15);
  k1 *= 0x1b873593;
  return k1;
}

constexpr std::uint32_t mixBody(std::uint32_t h1, std::uint32_t k1) {
  h1 ^= mixBlock(k1);
  h1 = std::rotl(h1, 13);
  return h1 * 5 + 0xe6546b64;
}

// The part of `name` that lower-casing reads: up to its first zero byte, and
// no further than 3 × (limit + 1) bytes, as no character lower-cases to less
// than a third of its bytes (U+212A, three bytes, becomes "k"), so input past
// that cannot fit.
std::string_view lowercaseSpan(std::string_view name, std::size_t limit) {
  if (limit < (std::numeric_limits<std::size_t>::max() - 3) / 3)
    name = name.substr(0, std::min(name.size(), 3 * limit + 3));
  return name.substr(0, std::min(name.size(), name.find('\0')));
}

// The next character of the lower-cased form of `name` from `pos`, which it
// moves past the bytes read.
char32_t nextLowercase(std::string_view name, std::size_t& pos) {
  const auto b = static_cast<std::uint8_t>(name[pos]);
  if (b < 0x80) {
    ++pos;
    return support::lowerAscii(static_cast<char32_t>(b));
  }
  const support::Utf8Char c = support::decodeUtf8(name, pos);
  pos += c.length;
  return c.valid ? simpleLowercase(c.codePoint) : support::kReplacementChar;
}

// Lower-cases `name` (see lowercaseName) and hands the result to `emit` in
// pieces of a few KiB, so that a name of many megabytes is never held whole.
// False as soon as the result would exceed `limit` bytes.
template <class Emit>
bool lowercasePieces(std::string_view name, std::size_t limit, Emit&& emit) {
  name = lowercaseSpan(name, limit);
  char buf[4096 + 4];
  std::size_t used = 0, total = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto b = static_cast<std::uint8_t>(name[pos]);
    if (b < 0x80) {
      if (total == limit) return false;
      buf[used++] = support::lowerAscii(static_cast<char>(b));
      ++total;
      ++pos;
    } else {
      std::string one;
      support::appendUtf8(one, nextLowercase(name, pos));
      if (one.size() > limit - total) return false;
      std::memcpy(buf + used, one.data(), one.size());
      used += one.size();
      total += one.size();
    }
    if (used >= 4096) {
      emit(std::string_view(buf, used));
      used = 0;
    }
  }
  if (used > 0) emit(std::string_view(buf, used));
  return true;
}

// Whether two names lower-case to the same text. The lower-cased form is the
// UTF-8 of one character per step, so comparing the characters compares it.
bool sameLowercase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (nextLowercase(a, i) != nextLowercase(b, j)) return false;
  return i == a.size() && j == b.size();
}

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
    if (lib->prefixLength + text.size() > kMaxImportTextBytes - bytes_) return false;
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
    const std::uint64_t room = kMaxImportTextBytes - bytes_;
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
      if (length > kMaxImportTextBytes - bytes_) return nullptr;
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

}  // namespace

void Murmur3Stream::update(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t n = s.size(), i = 0;
  length_ += n;
  while (tailLen_ != 0 && i < n) {
    tail_ |= static_cast<std::uint32_t>(p[i++]) << (8 * tailLen_);
    if (++tailLen_ == 4) {
      h1_ = mixBody(h1_, tail_);
      tail_ = 0;
      tailLen_ = 0;
    }
  }
  for (; n - i >= 4; i += 4)
    h1_ = mixBody(h1_, support::loadUnchecked<std::uint32_t>(p + i, support::Endian::Little));
  for (; i < n; ++i) tail_ |= static_cast<std::uint32_t>(p[i]) << (8 * tailLen_++);
}

std::int32_t Murmur3Stream::finish() const {
  std::uint32_t h1 = h1_;
  if (tailLen_ != 0) h1 ^= mixBlock(tail_);
  h1 ^= static_cast<std::uint32_t>(length_);
  h1 ^= h1 >> 16;
  h1 *= 0x85ebca6b;
  h1 ^= h1 >> 13;
  h1 *= 0xc2b2ae35;
  h1 ^= h1 >> 16;
  return static_cast<std::int32_t>(h1);
}

std::string_view getString(support::Bytes data, std::size_t offset, std::size_t maxLen) {
  const std::size_t n = std::min(data.size() - offset, maxLen);
  const auto* p = data.data() + offset;
  const void* zero = std::memchr(p, 0, n);
  const std::size_t len = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p) : n;
  return {reinterpret_cast<const char*>(p), len};
}

bool lowercaseName(std::string_view name, std::size_t limit, std::string& out) {
  out.clear();
  return lowercasePieces(name, limit, [&out](std::string_view piece) { out.append(piece); });
}

void parseImports(const PEFile& peFile, ImportSink& sink) {
  if (!peFile.optionalHeader || peFile.optionalHeader->NumberOfRvaAndSizes < 2) return;
  const std::uint32_t importRva = peFile.optionalHeader->DataDirectories[1].VirtualAddress;
  const Section* holder = nullptr;
  for (const auto& s : peFile.sections) {
    if (s.PointerToRawData != 0 && importRva >= s.VirtualAddress &&
        importRva - s.VirtualAddress < s.VirtualSize) {
      holder = &s;
      break;
    }
  }
  if (holder == nullptr) return;
  const auto raw = peFile.sectionData(*holder);
  if (!raw) return;
  const support::Bytes d = *raw;
  const std::uint64_t size = d.size();
  const std::uint32_t va = holder->VirtualAddress;
  // Every address of the walk becomes an offset into this one section's data,
  // modulo 2^32, also when the thing it names lies in another section.
  const auto offsetOf = [va](std::uint32_t rva) -> std::uint64_t { return rva - va; };

  const std::uint64_t directory = offsetOf(importRva);
  if (directory >= size) return;
  const bool wide = peFile.optionalHeader->is64();
  const std::uint64_t width = wide ? 8 : 4;
  std::uint64_t entriesRead = 0;
  char ordinal[16] = "ordinal";
  constexpr std::size_t kOrdinalPrefix = 7;

  for (std::uint64_t pos = directory; size - pos >= kImportDescriptorSize;
       pos += kImportDescriptorSize) {
    const auto lookup = support::loadUnchecked<std::uint32_t>(d.data() + pos, support::Endian::Little);
    if (lookup == 0) break;
    const auto nameRva =
        support::loadUnchecked<std::uint32_t>(d.data() + pos + 12, support::Endian::Little);
    const std::uint64_t name = offsetOf(nameRva);
    if (name >= size || d[static_cast<std::size_t>(name)] == 0) continue;
    const std::uint64_t table = offsetOf(lookup);
    if (table >= size) continue;

    for (std::uint64_t t = table; size - t >= width; t += width) {
      if (++entriesRead > kMaxLookupEntriesRead) return;
      const std::uint8_t* p = d.data() + t;
      const std::uint64_t entry = wide ? support::loadUnchecked<std::uint64_t>(p, support::Endian::Little)
                                       : support::loadUnchecked<std::uint32_t>(p, support::Endian::Little);
      if (entry == 0) break;
      std::string_view text;
      if (entry >> (wide ? 63 : 31)) {
        const auto r = std::to_chars(ordinal + kOrdinalPrefix, ordinal + sizeof ordinal,
                                     static_cast<unsigned>(entry & 0xFFFF));
        text = std::string_view(ordinal, static_cast<std::size_t>(r.ptr - ordinal));
      } else {
        // Skip the two-byte hint in front of the name.
        const std::uint64_t hint = offsetOf(static_cast<std::uint32_t>(entry) + 2);
        if (hint >= size) continue;
        text = getString(d, static_cast<std::size_t>(hint), kMaxFunctionName);
      }
      if (!sink.function(d, static_cast<std::size_t>(name), text)) return;
    }
  }
}

std::array<double, 1280> extractImportsInfo(const PEFile& peFile) {
  std::array<double, 1280> info{};
  std::span<double> all(info);
  ImportHasher hasher(all.first(kLibraryBins), all.subspan(kLibraryBins, kFunctionBins));
  parseImports(peFile, hasher);
  return info;
}

std::vector<std::string_view> parseExportNames(support::Bytes data, const PEFile& peFile) {
  std::vector<std::string_view> names;
  if (!peFile.optionalHeader) return names;
  const DataDirectory dir = peFile.optionalHeader->DataDirectories[0];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return names;
  const SectionsByAddress sections(peFile);
  const support::Bytes directory = rvaToData(data, sections, dir.VirtualAddress, dir.Size);
  if (directory.size() < kExportDirectorySize) return names;
  const std::uint32_t n = *support::load<std::uint32_t>(directory, 24);
  // A count above the limit gives no names at all, not the first 10000.
  if (n == 0 || n > kMaxExportNames) return names;
  const std::uint32_t tableRva = *support::load<std::uint32_t>(directory, 32);
  const support::Bytes table = rvaToData(data, sections, tableRva, n * 4);
  if (table.size() < std::size_t{n} * 4) return names;
  names.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto nameRva =
        support::loadUnchecked<std::uint32_t>(table.data() + 4 * std::size_t{i}, support::Endian::Little);
    const support::Bytes nameData = rvaToData(data, sections, nameRva, kMaxExportNameBytes);
    if (nameData.empty()) continue;
    names.push_back(getString(nameData, 0));
  }
  return names;
}

std::array<double, 128> extractExportsInfo(support::Bytes data, const PEFile& peFile) {
  std::array<double, kExportBins> info{};
  std::span<double> bins(info);
  for (std::string_view name : parseExportNames(data, peFile)) hashStringInto(name, bins);
  return info;
}

std::array<double, 30> extractDataDirectories(const PEFile& peFile) {
  std::array<double, 30> info{};
  if (!peFile.optionalHeader) return info;
  // Entry 15 is reserved by the format and not reported.
  for (std::size_t i = 0; i < 15; ++i) {
    info[2 * i] = static_cast<double>(peFile.optionalHeader->DataDirectories[i].Size);
    info[2 * i + 1] = static_cast<double>(peFile.optionalHeader->DataDirectories[i].VirtualAddress);
  }
  return info;
}

}  // namespace brastow::extractor::pe
