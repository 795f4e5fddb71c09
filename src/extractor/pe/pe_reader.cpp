#include "extractor/pe/pe_reader.hpp"

#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include "extractor/pe/pe_records.hpp"
#include "support/number_text.hpp"

namespace brastow::extractor::pe {

// The texts of parse()'s errors are frozen, words, spacing and grammar
// included ("EOF", "unexpected EOF", "fail to read string table length",
// "optional header size(%u) is less minimum size (%u) ...", "unrecognized PE
// machine: %#x"): they reach every row of a file that fails here, after "PE
// parse error: ", and stored rows and the callers that read them rely on the
// wording (tests/pe/pe_reader_test.cpp pins them). Change no word of
// them; a new check gets a text of its own. The texts of File::content() are
// the reader's own and follow the usual rule (name the field and the value).

namespace {

using support::Bytes;
using support::dec;
using support::Error;
using support::hex;
using support::Result;

// A structure of `size` bytes at `offset` that does not fit is reported the way
// a stream reader would: "EOF" when not one of its bytes exists, "unexpected
// EOF" when it starts inside the file but is cut short.
Error truncated(Bytes data, std::uint64_t offset) {
  return Error(offset >= data.size() ? "EOF" : "unexpected EOF");
}

bool fits(Bytes data, std::uint64_t offset, std::uint64_t size) {
  return support::inRange(offset, size, data.size());
}

// Precondition: fits(data, offset, size).
Bytes record(Bytes data, std::uint64_t offset, std::uint64_t size) {
  BRASTOW_EXPECTS(fits(data, offset, size));
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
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
  Result<std::size_t> start(std::uint32_t offset) const {
    if (offset < kStringTableLengthSize)
      return Error("offset " + dec(offset) + " is before the start of string table");
    const std::uint64_t start = offset - kStringTableLengthSize;
    if (start > content.size()) return Error("offset " + dec(start) + " is beyond the end of string table");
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
        text += "\\x" + support::hexDigits(u, 2);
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

// The steps of parse(), in the order of their checks: the signature, the
// file header, the string table and the symbols, the optional header, the
// section table, the relocations. Each step fills in file_ and returns why
// the file cannot be read.
class Parser {
 public:
  explicit Parser(Bytes data) { file_.data_ = data; }

  Result<File> run();

 private:
  Result<void> signature();
  Result<void> fileHeader();
  Result<void> stringTable();
  Result<void> symbols() const;
  Result<void> optionalHeader();
  Result<void> sections();
  Result<void> relocations() const;

  File file_;
  std::uint64_t fileHeaderOffset_ = 0;
  StringTable strings_;
};

Result<File> Parser::run() {
  if (auto r = signature(); !r) return r.error();
  if (auto r = fileHeader(); !r) return r.error();
  if (auto r = stringTable(); !r) return r.error();
  if (auto r = symbols(); !r) return r.error();
  if (auto r = optionalHeader(); !r) return r.error();
  if (auto r = sections(); !r) return r.error();
  if (auto r = relocations(); !r) return r.error();
  return std::move(file_);
}

Result<void> Parser::signature() {
  const Bytes data = file_.data_;
  if (data.size() < kDosHeader.recordSize) return Error("EOF");
  const std::uint64_t sigOffset = u32At(data, kDosHeader.lfanew, kLE);
  // Bytes of the signature past the end of the file read as zero.
  std::uint8_t sig[kSignatureSize] = {0, 0, 0, 0};
  for (std::uint64_t i = 0; i < kSignatureSize; ++i)
    if (sigOffset + i < data.size()) sig[i] = data[static_cast<std::size_t>(sigOffset + i)];
  if (sig[0] != 'P' || sig[1] != 'E' || sig[2] != 0 || sig[3] != 0)
    return Error("invalid PE file signature: " + support::hexDigits(sig[0], 2) + " " +
                 support::hexDigits(sig[1], 2) + " " + support::hexDigits(sig[2], 2) + " " +
                 support::hexDigits(sig[3], 2));
  fileHeaderOffset_ = sigOffset + kSignatureSize;
  return {};
}

Result<void> Parser::fileHeader() {
  const Bytes data = file_.data_;
  if (!fits(data, fileHeaderOffset_, kFileHeader.recordSize)) return truncated(data, fileHeaderOffset_);
  const FileHeader& fh = file_.fileHeader_ =
      decodeFileHeader(record(data, fileHeaderOffset_, kFileHeader.recordSize));
  // Machine 0 is known, so hex() spells what "%#x" did for every value that gets here.
  if (!knownMachine(fh.machine)) return Error("unrecognized PE machine: " + hex(fh.machine));
  return {};
}

Result<void> Parser::stringTable() {
  const Bytes data = file_.data_;
  const FileHeader& fh = file_.fileHeader_;
  if (fh.pointerToSymbolTable == 0) return {};
  // The table follows the symbols; the format computes its place in 32 bits.
  const std::uint32_t offset =
      fh.pointerToSymbolTable + static_cast<std::uint32_t>(kSymbol.recordSize) * fh.numberOfSymbols;
  const auto length = support::load<std::uint32_t>(data, offset);
  if (!length) return Error("fail to read string table length", truncated(data, offset));
  if (*length <= kStringTableLengthSize) return {};
  const std::uint64_t contentOffset = std::uint64_t{offset} + kStringTableLengthSize;
  const auto content = support::slice(data, contentOffset, *length - kStringTableLengthSize);
  if (!content) return Error("fail to read string table", truncated(data, contentOffset));
  strings_.content = *content;
  return {};
}

// Walks the symbol records without keeping them: each primary record is
// followed by the number of auxiliary records it announces, and a
// primary record whose name starts with four zero bytes names a string-table
// offset that must lie inside the table. A table whose last record promises
// more auxiliary records than remain is reported before any bad name.
Result<void> Parser::symbols() const {
  const Bytes data = file_.data_;
  const FileHeader& fh = file_.fileHeader_;
  if (fh.pointerToSymbolTable == 0 || fh.numberOfSymbols == 0) return {};
  const std::uint64_t count = fh.numberOfSymbols;
  const auto table = support::slice(data, fh.pointerToSymbolTable, count * kSymbol.recordSize);
  if (!table) return Error("fail to read symbol table", truncated(data, fh.pointerToSymbolTable));
  Result<void> names;
  std::uint64_t i = 0;
  // Linear in NumberOfSymbols, whose records were checked to lie in the file:
  // each record is visited once and no name's text is read.
  while (i < count) {
    const Symbol sym = decodeSymbol(record(*table, i * kSymbol.recordSize, kSymbol.recordSize));
    const std::uint64_t aux = sym.numberOfAuxSymbols;
    if (names && sym.longName) {
      if (auto start = strings_.start(sym.offset); !start) names = start.error();
    }
    const std::uint64_t remaining = count - i - 1;
    if (aux > remaining)
      return Error("fail to read symbol table: " + dec(aux - remaining) + " aux symbols unread");
    i += 1 + aux;
  }
  return names;
}

Result<void> Parser::optionalHeader() {
  const Bytes data = file_.data_;
  const std::uint16_t size = file_.fileHeader_.sizeOfOptionalHeader;
  if (size == 0) return {};
  const std::uint64_t offset = fileHeaderOffset_ + kFileHeader.recordSize;
  if (size < kOptionalMagicSize) return Error("optional header size is less than optional header magic size");
  const auto magic = support::load<std::uint16_t>(data, offset);
  if (!magic) return Error("failure to read optional header magic", truncated(data, offset));
  if (*magic != kMagicPE32 && *magic != kMagicPE32Plus)
    return Error("optional header has unexpected Magic of " + hex(*magic));

  const bool is64 = *magic == kMagicPE32Plus;
  const OptionalHeaderLayout& layout = is64 ? kOptionalHeader64 : kOptionalHeader32;
  const std::uint64_t fixedSize = layout.recordSize;
  if (size < fixedSize)
    return Error("optional header size(" + dec(size) + ") is less minimum size (" + dec(fixedSize) +
                 (is64 ? ") for PE32+ optional header" : ") of PE32 optional header"));

  // The magic has been read; the rest of the fixed fields is the next structure.
  if (!fits(data, offset + kOptionalMagicSize, fixedSize - kOptionalMagicSize))
    return Error(is64 ? "failure to read PE32+ optional header" : "failure to read PE32 optional header",
                 truncated(data, offset + kOptionalMagicSize));
  OptionalHeader oh = decodeOptionalHeader(record(data, offset, fixedSize), layout);

  const std::uint64_t dirBytes = size - fixedSize;
  const std::uint64_t announced = std::uint64_t{oh.numberOfRvaAndSizes} * kDataDirectory.recordSize;
  if (dirBytes != announced)
    return Error("size of data directories(" + dec(dirBytes) +
                 ") is inconsistent with number of data directories(" + dec(oh.numberOfRvaAndSizes) + ")");

  const std::uint64_t dirOffset = offset + fixedSize;
  if (!fits(data, dirOffset, announced)) return Error("failure to read data directories", truncated(data, dirOffset));
  const std::uint32_t kept = oh.numberOfRvaAndSizes < kDirectoryCount ? oh.numberOfRvaAndSizes
                                                                       : static_cast<std::uint32_t>(kDirectoryCount);
  for (std::uint32_t i = 0; i < kept; ++i)
    oh.dataDirectories[i] =
        decodeDataDirectory(record(data, dirOffset + i * kDataDirectory.recordSize, kDataDirectory.recordSize));
  file_.optionalHeader_ = oh;
  return {};
}

Result<void> Parser::sections() {
  const Bytes data = file_.data_;
  const FileHeader& fh = file_.fileHeader_;
  const std::uint64_t tableOffset = fileHeaderOffset_ + kFileHeader.recordSize + fh.sizeOfOptionalHeader;
  const std::uint64_t entrySize = kSectionHeader.recordSize;
  // Reserve only what the file can hold; a truncated table fails below anyway.
  const std::uint64_t available = tableOffset < data.size() ? (data.size() - tableOffset) / entrySize : 0;
  file_.sections_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(available, fh.numberOfSections)));
  TextEnds ends(strings_.content);
  for (std::uint64_t i = 0; i < fh.numberOfSections; ++i) {
    const std::uint64_t offset = tableOffset + i * entrySize;
    if (!fits(data, offset, entrySize)) return truncated(data, offset);
    const Bytes entry = record(data, offset, entrySize);
    Section s = decodeSectionHeader(entry);
    auto name = sectionName(entry.data() + kSectionHeader.name, strings_, ends);
    if (!name) return name.error();
    s.name = *name;
    file_.sections_.push_back(s);
  }
  return {};
}

// One range check per section: the relocations themselves are not read.
Result<void> Parser::relocations() const {
  const Bytes data = file_.data_;
  for (const Section& s : file_.sections_) {
    if (s.numberOfRelocations == 0) continue;
    if (!fits(data, s.pointerToRelocations, kRelocationSize * s.numberOfRelocations))
      return Error("fail to read section relocations", truncated(data, s.pointerToRelocations));
  }
  return {};
}

Result<File> parse(Bytes data) { return Parser(data).run(); }

Result<ContentSource> File::content(const Section& s) const {
  if (s.pointerToRawData == 0 && s.sizeOfRawData != 0)
    return Error("section raw data: PointerToRawData is 0 while SizeOfRawData is " + hex(s.sizeOfRawData));
  if (s.sizeOfRawData == 0) return ContentSource{};
  const auto raw = support::slice(data_, s.pointerToRawData, s.sizeOfRawData);
  if (!raw)
    return Error("section raw data: offset " + hex(s.pointerToRawData) + " + size " + hex(s.sizeOfRawData) +
                 " is past the end of the file (" + hex(data_.size()) + ")");
  return ContentSource{Codec::None, *raw, raw->size()};
}

}  // namespace brastow::extractor::pe
