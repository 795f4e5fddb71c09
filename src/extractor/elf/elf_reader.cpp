/*
 * Parses an ELF image held in memory and serves its sections, section names, contents and dynamic
 * symbols without copying the file. parse() runs the Parser steps in order (identification and
 * header, program-header check, section-header table, section-name table), and each step reads
 * what the previous one stored in the File. Afterwards section(i) re-decodes entry i from the kept
 * header bytes on each call. content() picks the codec and input for a section, and deliver()
 * streams it while charging compressed output to the file's decompression budget. loadTable() and
 * dynamicSymbols() build on these two to hold whole tables in memory.
 */
#include "extractor/elf/elf_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "extractor/elf/elf_records.hpp"
#include "support/expects.hpp"
#include "support/number_text.hpp"

namespace brastow::extractor::elf {

using support::Bytes;
using support::dec;
using support::Endian;
using support::Error;
using support::hex;
using support::Result;

namespace {

// Prefixes the section index so that every per-section error reads "section <i>: ...".
Error sectionError(std::uint64_t i, const std::string& what) {
  return Error("section " + dec(i) + ": " + what);
}

// A signed 64-bit reading of an offset or size: negative means the field is garbage.
bool negative(std::uint64_t v) { return static_cast<std::int64_t>(v) < 0; }

// One past the last NUL of `b`, 0 when it has none: a name at offset o is a
// NUL-terminated text of the table exactly when o is below this bound, which
// lets every name be checked in constant time.
std::uint64_t nulBound(Bytes b) {
  // Scans from the end, so the cost is the length of the table's trailing non-NUL run. Example:
  // "\0abc\0de" has its last NUL at index 4, so the bound is 5; offset 1 ("abc") passes and offset
  // 5 ("de", unterminated) fails.
  for (std::size_t i = b.size(); i > 0; --i)
    if (b[i - 1] == 0) return i;
  return 0;
}

// The text at `offset` up to its NUL, searched no further than `bound` (one
// past the table's last NUL, found when the file was parsed). The bound, not
// the NUL seen then, ends the search: the bytes of a mapped file that another
// process rewrites can change between the two looks, and must never lead a
// read past the table.
std::string_view textBefore(Bytes table, std::uint64_t offset, std::uint64_t bound) {
  // Both callers hold this: hasName() or parse() already checked the offset against the same
  // bound.
  BRASTOW_EXPECTS(offset < bound && bound <= table.size());
  const char* p = reinterpret_cast<const char*>(table.data()) + offset;
  const auto n = static_cast<std::size_t>(bound - offset);
  // memchr may find no NUL if the bytes changed after parsing; the text then ends at the bound
  // instead of running on.
  const void* nul = std::memchr(p, 0, n);
  return {p, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : n};
}

}  // namespace

// --- The dynamic symbol table ------------------------------------------------

SymbolTable::SymbolTable(Table symbols, Table strings, Form form)
    : symbols_(std::move(symbols)),
      strings_(std::move(strings)),
      form_(form),
      entrySize_(symbolLayout(form).recordSize),
      count_(symbols_.bytes.size() / entrySize_ - 1),
      nulBound_(nulBound(strings_.bytes)) {}

Symbol SymbolTable::at(std::uint64_t i) const {
  // dynamicSymbols() checked that the table holds count_ + 1 whole entries.
  BRASTOW_EXPECTS(i < count_);
  // Entry 0 is skipped, so symbol i sits at (i + 1) * entrySize_; with 24-byte 64-bit entries,
  // at(0) decodes bytes 24..47.
  return decodeSymbol(symbols_.bytes.subspan(static_cast<std::size_t>((i + 1) * entrySize_)), form_);
}

// The bound check makes the byte read in range, and a zero byte at the offset means an empty name,
// which counts as no name.
bool SymbolTable::hasName(std::uint32_t offset) const {
  return offset < nulBound_ && strings_.bytes[offset] != 0;
}

// Offsets that fail hasName() return empty without scanning, so only real names cost a memchr.
std::string_view SymbolTable::name(std::uint32_t offset) const {
  if (!hasName(offset)) return {};
  return textBefore(strings_.bytes, offset, nulBound_);
}

// --- Header and tables ----------------------------------------------------------

// The steps of parse(): the identification and header, the program-header
// table (checked, not kept), the section-header table and its name table.
// Each step fills in file_ and returns why the file cannot be read.
class Parser {
 public:
  // A fresh budget per File: the bytes it may inflate depend only on this file's size, whatever
  // other files have spent.
  explicit Parser(Bytes data) {
    file_.data_ = data;
    file_.inflateLeft_ = inflateBudget(data.size());
  }

  Result<File> run();

 private:
  Result<void> header();
  Result<void> programHeaders() const;
  Result<void> sections();
  Result<void> sectionNames(std::uint64_t nameIndex);

  File file_;
  FileHeader header_{};
};

Result<File> parse(Bytes data) { return Parser(data).run(); }

// Order matters: header() fills header_ and file_.form_, which both later steps read to locate and
// decode their tables.
Result<File> Parser::run() {
  if (auto r = header(); !r) return r.error();
  if (auto r = programHeaders(); !r) return r.error();
  if (auto r = sections(); !r) return r.error();
  return std::move(file_);
}

// Each check guards the next read: the 16 identification bytes before the class and encoding, and
// the class and encoding before the full header size they select.
Result<void> Parser::header() {
  const Bytes data = file_.data_;
  if (data.size() < kIdent.recordSize)
    return Error("file of " + dec(data.size()) + " bytes is shorter than the 16-byte identification");
  if (data[0] != 0x7f || data[1] != 'E' || data[2] != 'L' || data[3] != 'F') return Error("bad magic");
  const std::uint8_t elfClass = data[kIdent.elfClass];
  if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64) return Error("unknown class " + dec(elfClass));
  const std::uint8_t encoding = data[kIdent.data];
  if (encoding != ELFDATA2LSB && encoding != ELFDATA2MSB)
    return Error("unknown data encoding " + dec(encoding));
  // The form is stored before the version check, so the later steps decode every record with this
  // class and byte order.
  const Form form{elfClass == ELFCLASS64, encoding == ELFDATA2LSB ? Endian::Little : Endian::Big};
  file_.form_ = form;
  const std::uint8_t identVersion = data[kIdent.version];
  if (identVersion != EV_CURRENT) return Error("unknown identification version " + dec(identVersion));

  const std::uint64_t headerSize = fileHeaderLayout(form).recordSize;
  if (data.size() < headerSize)
    return Error("file of " + dec(data.size()) + " bytes is shorter than the " + dec(headerSize) +
                 "-byte header");
  header_ = decodeFileHeader(data, form);
  file_.type_ = header_.type;
  file_.machine_ = header_.machine;
  file_.entry_ = header_.entry;
  // The header copy of the version must match the identification byte, which was already held to
  // EV_CURRENT.
  if (header_.version != identVersion)
    return Error("header version " + dec(header_.version) + " differs from identification version " +
                 dec(identVersion));
  return {};
}

Result<void> Parser::programHeaders() const {
  const Bytes data = file_.data_;
  const Form form = file_.form_;
  const std::uint64_t phoff = header_.phoff;
  const std::uint16_t phentsize = header_.phentsize, phnum = header_.phnum;
  // With no entries, phoff and phentsize are not looked at, so a file without program headers
  // passes whatever those fields hold.
  if (phnum == 0) return {};
  const std::uint64_t need = programHeaderLayout(form).recordSize;
  if (phoff == 0) return Error(dec(phnum) + " program headers at offset 0");
  if (negative(phoff)) return Error("program header table offset " + hex(phoff) + " is negative");
  // Entries may be larger than the record; each is read at i * phentsize, and its extra bytes are
  // ignored.
  if (phentsize < need)
    return Error("program header entry size " + dec(phentsize) + " is below " + dec(need));
  // Both factors are 16 bits, so the product fits easily and cannot wrap before slice() checks it
  // against the file.
  const std::uint64_t length = std::uint64_t{phnum} * phentsize;
  const auto table = support::slice(data, phoff, length);
  if (!table)
    return Error("program header table at " + hex(phoff) + " of " + dec(phnum) + " x " + dec(phentsize) +
                 " bytes runs past the end of the file (" + hex(data.size()) + ")");
  // At most 65535 entries (e_phnum is 16 bits), all inside the file.
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const ProgramHeader p = decodeProgramHeader(table->subspan(static_cast<std::size_t>(i * phentsize)), form);
    if (negative(p.offset))
      return Error("program header " + dec(i) + ": offset " + hex(p.offset) + " is negative");
    if (negative(p.filesz))
      return Error("program header " + dec(i) + ": file size " + hex(p.filesz) + " is negative");
  }
  return {};
}

// Sets count_, entrySize_ and headers_, then decodes every entry once so that later section(i)
// calls cannot fail.
Result<void> Parser::sections() {
  File& f = file_;
  const Bytes data = f.data_;
  const std::uint64_t shoff = header_.shoff;
  const std::uint16_t shentsize = header_.shentsize, shnum = header_.shnum;
  // A zero offset counts as "no table" only when the count agrees; a nonzero count there is
  // rejected.
  if (shoff == 0) {
    if (shnum != 0) return Error(dec(shnum) + " section headers at offset 0");
    // Without a section header table e_shstrndx names nothing: loaders never
    // read it, and a runnable program whose field holds junk (such as 0xffff)
    // is read like one with 0, with no sections and so no names.
    f.count_ = 0;
    f.hasNames_ = false;
    return {};
  }
  const std::uint64_t need = sectionHeaderLayout(f.form_).recordSize;
  if (negative(shoff)) return Error("section header table offset " + hex(shoff) + " is negative");
  if (shentsize < need)
    return Error("section header entry size " + dec(shentsize) + " is below " + dec(need));
  // Entries are stepped by the stored entry size, which may be larger than the record the decoder
  // reads.
  f.entrySize_ = shentsize;
  // Entry 0 must be readable before extended numbering can be taken from it.
  const auto first = support::slice(data, shoff, need);
  if (!first)
    return Error("section header table at " + hex(shoff) + " runs past the end of the file (" +
                 hex(data.size()) + ")");

  // Entry 0 carries the real count and name-table index when they do not fit
  // in the 16-bit header fields.
  std::uint64_t count = shnum;
  std::uint64_t nameIndex = header_.shstrndx;
  const bool extendedCount = shnum == 0, extendedIndex = header_.shstrndx == SHN_XINDEX;
  if (extendedCount || extendedIndex) {
    const SectionHeader zero = decodeSectionHeader(*first, f.form_);
    if (zero.type != SHT_NULL)
      return Error("extended numbering: section 0 has type " + dec(zero.type) + ", not SHT_NULL");
    if (extendedCount) {
      count = zero.size;
      // A count below 0xff00 would have fitted in e_shnum, so finding one in entry 0 is treated as
      // malformed.
      if (count < SHN_LORESERVE) return Error("extended section count " + dec(count) + " is below 0xff00");
    }
    if (extendedIndex) {
      nameIndex = zero.link;
      if (nameIndex < SHN_LORESERVE)
        return Error("extended section-name table index " + dec(nameIndex) + " is below 0xff00");
    }
  }
  // Dividing the remaining length avoids overflow in count * entrySize_. Example: a 4096-byte file
  // with shoff 1024 and 64-byte entries holds at most 48 entries.
  if (count > (data.size() - shoff) / f.entrySize_)
    return Error("section header table at " + hex(shoff) + " of " + dec(count) + " x " + dec(f.entrySize_) +
                 " bytes runs past the end of the file (" + hex(data.size()) + ")");
  f.count_ = count;
  f.headers_ = data.subspan(static_cast<std::size_t>(shoff), static_cast<std::size_t>(count * f.entrySize_));

  // Linear in the count, which fits the file: one decode per entry here and
  // one constant-time check of each name offset below.
  for (std::uint64_t i = 0; i < f.count_; ++i)
    if (auto s = f.decodeSection(i); !s) return s.error();

  // Index 0 (SHN_UNDEF) means there is no name table; then sectionName() returns empty for every
  // section.
  f.hasNames_ = nameIndex != 0;
  if (!f.hasNames_) return {};
  return sectionNames(nameIndex);
}

// Checks the index, the table type and each entry's sh_name, so sectionName() only has to assert
// later.
Result<void> Parser::sectionNames(std::uint64_t nameIndex) {
  File& f = file_;
  if (nameIndex >= f.count_)
    return Error("section-name table index " + dec(nameIndex) + " is not below the section count " +
                 dec(f.count_));
  const Section strtab = f.section(nameIndex);
  if (strtab.type != SHT_STRTAB)
    return Error("section-name table " + dec(nameIndex) + " has type " + dec(strtab.type) +
                 ", not SHT_STRTAB");
  // A compressed name table is inflated here, which already takes from the file's decompression
  // budget during parsing.
  auto names = f.loadTable(strtab);
  if (!names) return Error("section-name table " + dec(nameIndex), names.error());
  f.names_ = std::move(*names);
  f.nameBound_ = nulBound(f.names_.bytes);
  for (std::uint64_t i = 0; i < f.count_; ++i) {
    const std::uint32_t off = decodeSectionHeader(f.headerRecord(i), f.form_).name;
    // Testing against the bound proves that a NUL follows the offset, so one comparison per
    // section covers all names.
    if (off >= f.nameBound_)
      return sectionError(i, "name offset " + hex(off) + " is not a NUL-terminated text of the " +
                                 dec(f.names_.bytes.size()) + "-byte section-name table");
  }
  return {};
}

Bytes File::headerRecord(std::uint64_t i) const {
  // parseSections() cut headers_ to count_ entries of entrySize_ bytes each.
  BRASTOW_EXPECTS(i < count_);
  return headers_.subspan(static_cast<std::size_t>(i * entrySize_),
                          static_cast<std::size_t>(entrySize_));
}

// For SHF_COMPRESSED sections, `size` is replaced by the compression header's uncompressed size,
// while `fileSize` keeps the stored length.
Result<Section> File::decodeSection(std::uint64_t i) const {
  const SectionHeader h = decodeSectionHeader(headerRecord(i), form_);
  Section s;
  s.index = i;
  s.nameOffset = h.name;
  s.type = h.type;
  s.flags = h.flags;
  s.addr = h.addr;
  s.offset = h.offset;
  s.fileSize = h.size;
  s.link = h.link;
  if (negative(s.offset)) return sectionError(i, "offset " + hex(s.offset) + " is negative");
  if (negative(s.fileSize)) return sectionError(i, "size " + hex(s.fileSize) + " is negative");
  s.size = s.fileSize;
  if (s.flags & SHF_COMPRESSED) {
    const std::uint64_t chdr = compressionHeaderLayout(form_).recordSize;
    // The stored size must hold the whole compression header, so content() may later skip that
    // many bytes of the slice.
    auto head = s.fileSize >= chdr ? support::slice(data_, s.offset, chdr) : std::nullopt;
    if (!head)
      return sectionError(i, "compression header at " + hex(s.offset) + " (section size " +
                                 hex(s.fileSize) + ") cannot be read");
    const CompressionHeader c = decodeCompressionHeader(*head, form_);
    s.compressionType = c.type;
    s.size = c.size;
  }
  return s;
}

// Dereferencing the result is safe here because run() returned an error for any entry that failed
// to decode.
Section File::section(std::uint64_t i) const {
  // parse() decoded every entry successfully, so only an index out of range can fail.
  BRASTOW_EXPECTS(i < count_);
  return *decodeSection(i);
}

std::string_view File::sectionName(const Section& s) const {
  if (!hasNames_) return {};
  // parse() checked that a NUL follows every name offset inside the table.
  BRASTOW_EXPECTS(s.nameOffset < nameBound_);
  return textBefore(names_.bytes, s.nameOffset, nameBound_);
}

// --- Content ---------------------------------------------------------------------

Result<ContentSource> File::content(const Section& s) const {
  // NOBITS sections occupy no file bytes, so their offset and size are never checked against the
  // file.
  if (s.type == SHT_NOBITS) return ContentSource{};
  const auto where = [&] {
    return "content at " + hex(s.offset) + " of " + hex(s.fileSize) +
           " bytes runs past the end of the file (" + hex(data_.size()) + ")";
  };
  // Checks the output size and slices the whole stored region, then skips the header;
  // decodeSection() or the caller's size test already made the skip fit.
  const auto inflated = [&](Codec codec, std::uint64_t skip,
                            std::uint64_t size) -> Result<ContentSource> {
    // An empty uncompressed size yields an empty source and never reads the stored bytes.
    if (size == 0) return ContentSource{};
    if (size > kMaxInflatedSize)
      return sectionError(s.index, "uncompressed size " + dec(size) + " exceeds the limit of " +
                                       dec(kMaxInflatedSize) + " bytes");
    auto in = support::slice(data_, s.offset, s.fileSize);
    if (!in) return sectionError(s.index, where());
    return ContentSource{codec, in->subspan(static_cast<std::size_t>(skip)), size};
  };

  if (s.flags & SHF_COMPRESSED) {
    // Sections with both SHF_COMPRESSED and SHF_ALLOC are rejected here, before the codec is
    // looked at.
    if (s.flags & SHF_ALLOC) return sectionError(s.index, "compressed section has SHF_ALLOC");
    Codec codec;
    if (s.compressionType == ELFCOMPRESS_ZLIB) codec = Codec::Zlib;
    else if (s.compressionType == ELFCOMPRESS_ZSTD) codec = Codec::Zstd;
    else return sectionError(s.index, "unknown compression type " + dec(s.compressionType));
    return inflated(codec, compressionHeaderLayout(form_).recordSize, s.size);
  }

  static constexpr std::string_view kZdebug = ".zdebug";
  // The name is compared as a ".zdebug" prefix on the raw table bytes, with the length checks
  // keeping the memcmp inside the table; so ".zdebug_info" matches too.
  if (hasNames_ && s.fileSize >= kZdebugHeader.recordSize && s.nameOffset < names_.bytes.size() &&
      names_.bytes.size() - s.nameOffset >= kZdebug.size() &&
      std::memcmp(names_.bytes.data() + s.nameOffset, kZdebug.data(), kZdebug.size()) == 0) {
    auto head = support::slice(data_, s.offset, kZdebugHeader.recordSize);
    // A ".zdebug" section that lacks the "ZLIB" magic, or cannot be sliced, falls through and is
    // delivered as stored bytes.
    if (head && std::memcmp(head->data() + kZdebugHeader.magic, "ZLIB", 4) == 0)
      return inflated(Codec::Zlib, kZdebugHeader.recordSize, u64At(*head, kZdebugHeader.size, Endian::Big));
  }

  // Empty uncompressed content is returned before slicing, so a zero-size section at any offset is
  // accepted.
  if (s.size == 0) return ContentSource{};
  auto in = support::slice(data_, s.offset, s.size);
  if (!in) return sectionError(s.index, where());
  return ContentSource{Codec::None, *in, s.size};
}

// Uncompressed sources cost no budget; compressed ones are charged in full before any byte reaches
// the sink.
Result<void> File::deliver(const Section& s, const ContentSource& src, const ByteSink& sink) const {
  if (src.codec != Codec::None) {
    if (src.size > inflateLeft_)
      return sectionError(s.index, "uncompressed size " + dec(src.size) + " exceeds the " +
                                       dec(inflateLeft_) + " bytes left of the file's " +
                                       dec(inflateBudget(data_.size())) +
                                       "-byte decompression budget");
    // The budget is taken even if inflation then fails; the bytes are not given back.
    inflateLeft_ -= src.size;
  }
  return deliverContent(src, sink);
}

// Uncompressed tables stay views into the file with no owner; compressed ones are inflated into a
// shared buffer that the Table keeps alive.
Result<Table> File::loadTable(const Section& s) const {
  auto src = content(s);
  if (!src) return src.error();
  if (src->codec == Codec::None) return Table{src->input, nullptr};
  if (src->size > kMaxInflatedTable)
    return sectionError(s.index, "compressed table of " + dec(src->size) +
                                     " bytes exceeds the limit of " + dec(kMaxInflatedTable));
  // Reserving the declared size lets the sink append each chunk without reallocating when the
  // stream matches its header.
  auto buf = std::make_shared<std::vector<std::uint8_t>>();
  buf->reserve(static_cast<std::size_t>(src->size));
  if (auto r = deliver(s, *src, [&](Bytes b) { buf->insert(buf->end(), b.begin(), b.end()); }); !r)
    return Error("section " + dec(s.index) + ": content", r.error());
  Bytes view(buf->data(), buf->size());
  return Table{view, std::move(buf)};
}

Result<SymbolTable> File::dynamicSymbols() const {
  std::uint64_t i = 0;
  while (i < count_ && decodeSectionHeader(headerRecord(i), form_).type != SHT_DYNSYM) ++i;
  if (i == count_) return Error("no SHT_DYNSYM section");
  const Section sym = section(i);
  auto symbols = loadTable(sym);
  if (!symbols) return Error("dynamic symbol table", symbols.error());
  // The size checks below run on the loaded (possibly inflated) bytes, which is what SymbolTable
  // divides by the entry size.
  const std::uint64_t entry = symbolLayout(form_).recordSize;
  const std::uint64_t len = symbols->bytes.size();
  if (len < entry)
    return sectionError(i, "dynamic symbol table of " + dec(len) + " bytes is shorter than one " +
                               dec(entry) + "-byte entry");
  if (len % entry != 0)
    return sectionError(i, "dynamic symbol table of " + dec(len) +
                               " bytes is not a whole number of " + dec(entry) + "-byte entries");
  // Link 0 would name the null section, and a link at or past the count is outside the table, so
  // both are rejected.
  if (sym.link == 0 || sym.link >= count_)
    return sectionError(i, "dynamic symbol table links to string table " + dec(sym.link) +
                               " of " + dec(count_) + " sections");
  auto strings = loadTable(section(sym.link));
  if (!strings) return Error("dynamic string table", strings.error());
  // Example: a 72-byte 64-bit table passes the checks above and gives count() == 2, entries 1 and
  // 2.
  return SymbolTable(std::move(*symbols), std::move(*strings), form_);
}

}  // namespace brastow::extractor::elf
