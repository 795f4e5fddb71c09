#include "extractor/pe/pe_reader.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

namespace brastow::extractor::pe {

namespace {

using support::Bytes;
using support::Error;

// The reader wants this much of the file before it looks at anything; the
// signature's offset (e_lfanew) sits at kSignatureOffsetField.
constexpr std::uint64_t kDosHeaderSize = 96;
constexpr std::uint64_t kSignatureOffsetField = 0x3c;
constexpr std::uint64_t kSignatureSize = 4;
constexpr std::uint64_t kFileHeaderSize = 20;
constexpr std::uint64_t kSymbolSize = 18;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kSectionNameSize = 8;
constexpr std::uint64_t kRelocationSize = 10;
constexpr std::uint64_t kDataDirectorySize = 8;
constexpr std::uint64_t kPE32FixedSize = 96;
constexpr std::uint64_t kPE32PlusFixedSize = 112;
constexpr std::uint64_t kStringTableLengthSize = 4;
constexpr std::uint64_t kOptionalMagicSize = 2;

// A structure of `size` bytes at `offset` that does not fit is reported the way
// a stream reader would: "EOF" when not one of its bytes exists, "unexpected
// EOF" when it starts inside the file but is cut short.
Error truncated(Bytes data, std::uint64_t offset) {
  return Error(offset >= data.size() ? "EOF" : "unexpected EOF");
}

bool fits(Bytes data, std::uint64_t offset, std::uint64_t size) {
  return support::inRange(offset, size, data.size());
}

std::string format(const char* fmt, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

bool knownMachine(std::uint16_t m) {
  switch (m) {
    case kMachineUnknown: case kMachineI386: case kMachineARMNT: case kMachineRISCV32:
    case kMachineRISCV64: case kMachineRISCV128: case kMachineAMD64: case kMachineARM64:
      return true;
    default:
      return false;
  }
}

// The COFF string table's content (after its 4-byte length field).
struct StringTable {
  Bytes content;

  // Where the text `offset` bytes after the start of the table (length field
  // counted) begins in `content`; an error when that lies outside the table.
  // The text itself is not read.
  support::Result<std::size_t> start(std::uint32_t offset) const {
    if (offset < kStringTableLengthSize)
      return Error(format("offset %u is before the start of string table", offset));
    const std::uint64_t start = offset - kStringTableLengthSize;
    if (start > content.size())
      return Error(format("offset %llu is beyond the end of string table",
                          static_cast<unsigned long long>(start)));
    return static_cast<std::size_t>(start);
  }
};

// Where the texts of one string table end: the first zero byte at or after a
// start, or the end of the table. Every section may name a place in one long
// table without a zero byte, and scanning to the end once per section would
// cost sections times table length (65535 x 100 MiB). So every stretch
// scanned is remembered as a run [start, end] without a zero byte before end;
// a start inside a known run ends where the run does, and a scan stops at the
// next known run and joins it. Every byte of the table is scanned at most
// once, and the runs number at most the lookups.
class TextEnds {
 public:
  explicit TextEnds(Bytes content) : content_(content) {}

  std::size_t endOf(std::size_t start) {
    auto next = runs_.upper_bound(start);
    if (next != runs_.begin()) {
      const auto prev = std::prev(next);
      if (start <= prev->second) return prev->second;
    }
    const std::size_t limit = next == runs_.end() ? content_.size() : next->first;
    const void* zero =
        limit > start ? std::memchr(content_.data() + start, 0, limit - start) : nullptr;
    std::size_t end = content_.size();
    if (zero != nullptr) {
      end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - content_.data());
    } else if (next != runs_.end()) {
      end = next->second;
      next = runs_.erase(next);
    }
    runs_.emplace_hint(next, start, end);
    return end;
  }

  std::string_view text(std::size_t start) {
    const std::size_t end = endOf(start);
    return {reinterpret_cast<const char*>(content_.data()) + start, end - start};
  }

 private:
  Bytes content_;
  std::map<std::size_t, std::size_t> runs_;
};

// Precondition: the 20 bytes at `offset` lie in the file.
FileHeader decodeFileHeader(Bytes data, std::uint64_t offset) {
  BRASTOW_EXPECTS(fits(data, offset, kFileHeaderSize));
  support::ByteReader r(data, offset);
  FileHeader fh;
  fh.Machine = r.u16();
  fh.NumberOfSections = r.u16();
  fh.TimeDateStamp = r.u32();
  fh.PointerToSymbolTable = r.u32();
  fh.NumberOfSymbols = r.u32();
  fh.SizeOfOptionalHeader = r.u16();
  fh.Characteristics = r.u16();
  return fh;
}

// The parts of an 18-byte symbol record the reader checks: a name that
// starts with four zero bytes is a string-table offset, and byte 17 counts
// the auxiliary records that follow.
struct SymbolRecord {
  bool longName = false;
  std::uint32_t nameOffset = 0;  // meaningful when longName
  std::uint8_t auxCount = 0;
};

// Precondition: record `index` lies inside `table`.
SymbolRecord decodeSymbol(Bytes table, std::uint64_t index) {
  BRASTOW_EXPECTS(index < table.size() / kSymbolSize);
  constexpr std::size_t kNameOffsetField = 4, kAuxCountField = 17;
  const std::uint8_t* rec = table.data() + index * kSymbolSize;
  SymbolRecord s;
  s.longName = support::loadUnchecked<std::uint32_t>(rec, support::Endian::Little) == 0;
  s.nameOffset = support::loadUnchecked<std::uint32_t>(rec + kNameOffsetField, support::Endian::Little);
  s.auxCount = rec[kAuxCountField];
  return s;
}

// A 40-byte section-table entry: the raw 8-byte name field and the fields
// after it. Precondition: the entry lies in the file.
struct SectionHeader {
  const std::uint8_t* nameField = nullptr;
  Section fields;  // Name left empty: it needs the string table
};

SectionHeader decodeSectionHeader(Bytes data, std::uint64_t offset) {
  BRASTOW_EXPECTS(fits(data, offset, kSectionHeaderSize));
  SectionHeader h;
  h.nameField = data.data() + offset;
  Section& s = h.fields;
  support::ByteReader r(data, offset + kSectionNameSize);
  s.VirtualSize = r.u32();
  s.VirtualAddress = r.u32();
  s.SizeOfRawData = r.u32();
  s.PointerToRawData = r.u32();
  s.PointerToRelocations = r.u32();
  s.PointerToLinenumbers = r.u32();
  s.NumberOfRelocations = r.u16();
  s.NumberOfLinenumbers = r.u16();
  s.Characteristics = r.u32();
  return h;
}

support::Result<StringTable> readStringTable(Bytes data, const FileHeader& fh) {
  StringTable st;
  if (fh.PointerToSymbolTable == 0) return st;
  // The table follows the symbols; the format computes its place in 32 bits.
  const std::uint32_t offset =
      fh.PointerToSymbolTable + static_cast<std::uint32_t>(kSymbolSize) * fh.NumberOfSymbols;
  const auto length = support::load<std::uint32_t>(data, offset);
  if (!length) return Error("fail to read string table length", truncated(data, offset));
  if (*length <= kStringTableLengthSize) return st;
  const std::uint64_t contentOffset = std::uint64_t{offset} + kStringTableLengthSize;
  const auto content = support::slice(data, contentOffset, *length - kStringTableLengthSize);
  if (!content) return Error("fail to read string table", truncated(data, contentOffset));
  st.content = *content;
  return st;
}

// Walks the symbol records without keeping them: each primary record is
// followed by the number of auxiliary records it announces, and a
// primary record whose name starts with four zero bytes names a string-table
// offset that must lie inside the table. A table whose last record promises
// more auxiliary records than remain is reported before any bad name.
support::Result<void> checkSymbols(Bytes data, const FileHeader& fh, const StringTable& st) {
  if (fh.PointerToSymbolTable == 0 || fh.NumberOfSymbols == 0) return {};
  const std::uint64_t count = fh.NumberOfSymbols;
  const auto table = support::slice(data, fh.PointerToSymbolTable, count * kSymbolSize);
  if (!table)
    return Error("fail to read symbol table", truncated(data, fh.PointerToSymbolTable));
  std::optional<Error> nameError;
  std::uint64_t i = 0;
  // Linear in NumberOfSymbols, whose records were checked to lie in the file:
  // each record is visited once and no name's text is read.
  while (i < count) {
    const SymbolRecord rec = decodeSymbol(*table, i);
    const std::uint64_t aux = rec.auxCount;
    // Only the offset is checked: the name's text plays no part.
    if (!nameError && rec.longName) {
      if (auto start = st.start(rec.nameOffset); !start) nameError = start.error();
    }
    const std::uint64_t remaining = count - i - 1;
    if (aux > remaining)
      return Error(format("fail to read symbol table: %llu aux symbols unread",
                          static_cast<unsigned long long>(aux - remaining)));
    i += 1 + aux;
  }
  if (nameError) return *nameError;
  return {};
}

support::Result<OptionalHeader> readOptionalHeader(Bytes data, std::uint64_t offset,
                                                   std::uint16_t size) {
  if (size < kOptionalMagicSize) return Error("optional header size is less than optional header magic size");
  const auto magic = support::load<std::uint16_t>(data, offset);
  if (!magic) return Error("failure to read optional header magic", truncated(data, offset));
  if (*magic != kMagicPE32 && *magic != kMagicPE32Plus)
    return Error(format("optional header has unexpected Magic of 0x%x", unsigned{*magic}));

  const bool is64 = *magic == kMagicPE32Plus;
  const std::uint64_t fixedSize = is64 ? kPE32PlusFixedSize : kPE32FixedSize;
  if (size < fixedSize)
    return Error(format(is64 ? "optional header size(%u) is less minimum size (%u) for PE32+ "
                               "optional header"
                             : "optional header size(%u) is less minimum size (%u) of PE32 "
                               "optional header",
                        unsigned{size}, static_cast<unsigned>(fixedSize)));

  // The magic has been read; the rest of the fixed fields is the next structure.
  if (!fits(data, offset + kOptionalMagicSize, fixedSize - kOptionalMagicSize))
    return Error(is64 ? "failure to read PE32+ optional header" : "failure to read PE32 optional header",
                 truncated(data, offset + kOptionalMagicSize));

  OptionalHeader oh;
  support::ByteReader r(data, offset);
  oh.Magic = r.u16();
  oh.MajorLinkerVersion = r.u8();
  oh.MinorLinkerVersion = r.u8();
  oh.SizeOfCode = r.u32();
  oh.SizeOfInitializedData = r.u32();
  oh.SizeOfUninitializedData = r.u32();
  oh.AddressOfEntryPoint = r.u32();
  oh.BaseOfCode = r.u32();
  if (is64) {
    oh.ImageBase = r.u64();
  } else {
    oh.BaseOfData = r.u32();
    oh.ImageBase = r.u32();
  }
  oh.SectionAlignment = r.u32();
  oh.FileAlignment = r.u32();
  oh.MajorOperatingSystemVersion = r.u16();
  oh.MinorOperatingSystemVersion = r.u16();
  oh.MajorImageVersion = r.u16();
  oh.MinorImageVersion = r.u16();
  oh.MajorSubsystemVersion = r.u16();
  oh.MinorSubsystemVersion = r.u16();
  oh.Win32VersionValue = r.u32();
  oh.SizeOfImage = r.u32();
  oh.SizeOfHeaders = r.u32();
  oh.CheckSum = r.u32();
  oh.Subsystem = r.u16();
  oh.DllCharacteristics = r.u16();
  if (is64) {
    oh.SizeOfStackReserve = r.u64();
    oh.SizeOfStackCommit = r.u64();
    oh.SizeOfHeapReserve = r.u64();
    oh.SizeOfHeapCommit = r.u64();
  } else {
    oh.SizeOfStackReserve = r.u32();
    oh.SizeOfStackCommit = r.u32();
    oh.SizeOfHeapReserve = r.u32();
    oh.SizeOfHeapCommit = r.u32();
  }
  oh.LoaderFlags = r.u32();
  oh.NumberOfRvaAndSizes = r.u32();
  // r.ok() holds: the fixed block was checked above.

  const std::uint64_t dirBytes = size - fixedSize;
  const std::uint64_t announced = std::uint64_t{oh.NumberOfRvaAndSizes} * kDataDirectorySize;
  if (dirBytes != announced)
    return Error(format("size of data directories(%llu) is inconsistent with number of data "
                        "directories(%u)",
                        static_cast<unsigned long long>(dirBytes), oh.NumberOfRvaAndSizes));

  const std::uint64_t dirOffset = offset + fixedSize;
  if (!fits(data, dirOffset, announced))
    return Error("failure to read data directories", truncated(data, dirOffset));
  const std::uint32_t kept = oh.NumberOfRvaAndSizes < kDirectoryCount
                                 ? oh.NumberOfRvaAndSizes
                                 : static_cast<std::uint32_t>(kDirectoryCount);
  for (std::uint32_t i = 0; i < kept; ++i) {
    oh.DataDirectories[i].VirtualAddress = r.u32();
    oh.DataDirectories[i].Size = r.u32();
  }
  return oh;
}

// A name field starting with "/" holds the decimal string-table offset of a
// longer name (the form used by object files and by images with long section
// names).
support::Result<std::string_view> sectionName(const std::uint8_t* field, const StringTable& st,
                                              TextEnds& ends) {
  std::size_t len = 0;
  while (len < kSectionNameSize && field[len] != 0) ++len;
  std::string_view raw(reinterpret_cast<const char*>(field), len);
  if (raw.empty() || raw[0] != '/') return raw;
  const std::string_view digits = raw.substr(1);
  std::uint32_t offset = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    offset = offset * 10 + static_cast<std::uint32_t>(c - '0');  // at most 7 digits
  }
  if (!ok) {
    std::string text = "invalid section name offset \"";
    for (char c : digits) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
        text.push_back(c);
      } else {
        text += format("\\x%02x", unsigned{u});
      }
    }
    text += "\": not a decimal number";
    return Error(std::move(text));
  }
  auto start = st.start(offset);
  if (!start) return start.error();
  return ends.text(*start);
}

}  // namespace

support::Result<ContentSource> File::content(const Section& s) const {
  if (s.PointerToRawData == 0 && s.SizeOfRawData != 0)
    return Error(format("section raw data: PointerToRawData is 0 while SizeOfRawData is 0x%x",
                        s.SizeOfRawData));
  if (s.SizeOfRawData == 0) return ContentSource{};
  const auto raw = support::slice(data_, s.PointerToRawData, s.SizeOfRawData);
  if (!raw)
    return Error(format("section raw data: offset 0x%x + size 0x%x is past the end of the file (0x%llx)",
                        s.PointerToRawData, s.SizeOfRawData,
                        static_cast<unsigned long long>(data_.size())));
  return ContentSource{Codec::None, *raw, raw->size()};
}

support::Result<File> parse(support::Bytes data) {
  if (data.size() < kDosHeaderSize) return Error("EOF");

  File pe;
  pe.data_ = data;

  const std::uint64_t sigOffset = support::loadUnchecked<std::uint32_t>(
      data.data() + kSignatureOffsetField, support::Endian::Little);
  // Bytes of the signature past the end of the file read as zero.
  std::uint8_t sig[kSignatureSize] = {0, 0, 0, 0};
  for (std::uint64_t i = 0; i < kSignatureSize; ++i)
    if (sigOffset + i < data.size()) sig[i] = data[static_cast<std::size_t>(sigOffset + i)];
  if (sig[0] != 'P' || sig[1] != 'E' || sig[2] != 0 || sig[3] != 0)
    return Error(format("invalid PE file signature: %02x %02x %02x %02x", unsigned{sig[0]},
                        unsigned{sig[1]}, unsigned{sig[2]}, unsigned{sig[3]}));

  const std::uint64_t fhOffset = sigOffset + kSignatureSize;
  if (!fits(data, fhOffset, kFileHeaderSize)) return truncated(data, fhOffset);
  const FileHeader& fh = pe.fileHeader_ = decodeFileHeader(data, fhOffset);
  if (!knownMachine(fh.Machine))
    return Error(format("unrecognized PE machine: %#x", unsigned{fh.Machine}));

  auto strings = readStringTable(data, fh);
  if (!strings) return strings.error();
  if (auto symbols = checkSymbols(data, fh, *strings); !symbols) return symbols.error();

  const std::uint64_t ohOffset = fhOffset + kFileHeaderSize;
  if (fh.SizeOfOptionalHeader != 0) {
    auto oh = readOptionalHeader(data, ohOffset, fh.SizeOfOptionalHeader);
    if (!oh) return oh.error();
    pe.optionalHeader_ = *oh;
  }

  const std::uint64_t tableOffset = ohOffset + fh.SizeOfOptionalHeader;
  // Reserve only what the file can hold; a truncated table fails below anyway.
  const std::uint64_t available =
      tableOffset < data.size() ? (data.size() - tableOffset) / kSectionHeaderSize : 0;
  pe.sections_.reserve(static_cast<std::size_t>(
      available < fh.NumberOfSections ? available : fh.NumberOfSections));
  TextEnds ends(strings->content);
  for (std::uint64_t i = 0; i < fh.NumberOfSections; ++i) {
    const std::uint64_t offset = tableOffset + i * kSectionHeaderSize;
    if (!fits(data, offset, kSectionHeaderSize)) return truncated(data, offset);
    SectionHeader entry = decodeSectionHeader(data, offset);
    auto name = sectionName(entry.nameField, *strings, ends);
    if (!name) return name.error();
    entry.fields.Name = *name;
    pe.sections_.push_back(entry.fields);
  }

  // One range check per section: the relocations themselves are not read.
  for (const Section& s : pe.sections_) {
    if (s.NumberOfRelocations == 0) continue;
    if (!fits(data, s.PointerToRelocations, kRelocationSize * s.NumberOfRelocations))
      return Error("fail to read section relocations", truncated(data, s.PointerToRelocations));
  }
  return pe;
}

}  // namespace brastow::extractor::pe
