#include "extractor/elf/elf_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace brastow::extractor::elf {

using support::Bytes;
using support::ByteReader;
using support::Endian;
using support::Error;
using support::Result;

namespace {

std::string hex(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}

std::string dec(std::uint64_t v) { return std::to_string(v); }

Error sectionError(std::uint64_t i, const std::string& what) {
  return Error("section " + dec(i) + ": " + what);
}

constexpr std::uint64_t kHeader32 = 52, kHeader64 = 64;
constexpr std::uint64_t kShdr32 = 40, kShdr64 = 64;
constexpr std::uint64_t kPhdr32 = 32, kPhdr64 = 56;
constexpr std::uint64_t kChdr32 = 12, kChdr64 = 24;
constexpr std::uint64_t kSym32 = 16, kSym64 = 24;
constexpr std::uint16_t SHN_LORESERVE = 0xff00;
constexpr std::uint16_t SHN_XINDEX = 0xffff;

// A signed 64-bit reading of an offset or size: negative means the field is garbage.
bool negative(std::uint64_t v) { return static_cast<std::int64_t>(v) < 0; }

// One past the last NUL of `b`, 0 when it has none: a name at offset o is a
// NUL-terminated text of the table exactly when o is below this bound, which
// lets every name be checked in constant time.
std::uint64_t nulBound(Bytes b) {
  for (std::size_t i = b.size(); i > 0; --i)
    if (b[i - 1] == 0) return i;
  return 0;
}

}  // namespace


// ---------------------------------------------------------------------------

SymbolTable::SymbolTable(Table symbols, Table strings, std::uint64_t entrySize, Endian endian,
                         bool is64)
    : symbols_(std::move(symbols)),
      strings_(std::move(strings)),
      entrySize_(entrySize),
      count_(symbols_.bytes.size() / entrySize - 1),
      nulBound_(nulBound(strings_.bytes)),
      endian_(endian),
      is64_(is64) {}

Symbol SymbolTable::at(std::uint64_t i) const {
  const std::uint8_t* p = symbols_.bytes.data() + (i + 1) * entrySize_;
  Symbol s;
  s.nameOffset = support::loadUnchecked<std::uint32_t>(p, endian_);
  if (is64_) {
    s.info = p[4];
    s.shndx = support::loadUnchecked<std::uint16_t>(p + 6, endian_);
  } else {
    s.info = p[12];
    s.shndx = support::loadUnchecked<std::uint16_t>(p + 14, endian_);
  }
  return s;
}

bool SymbolTable::hasName(std::uint32_t offset) const {
  return offset < nulBound_ && strings_.bytes[offset] != 0;
}

std::string_view SymbolTable::name(std::uint32_t offset) const {
  if (!hasName(offset)) return {};
  const char* p = reinterpret_cast<const char*>(strings_.bytes.data()) + offset;
  return std::string_view(p, std::strlen(p));  // a NUL lies before nulBound_
}

// ---------------------------------------------------------------------------

Result<ElfFile> ElfFile::Parse(Bytes data) {
  ElfFile f;
  f.data_ = data;
  if (auto r = f.parseHeader(); !r) return r.error();
  return f;
}

Result<void> ElfFile::parseHeader() {
  if (data_.size() < 16)
    return Error("file of " + dec(data_.size()) + " bytes is shorter than the 16-byte identification");
  if (data_[0] != 0x7f || data_[1] != 'E' || data_[2] != 'L' || data_[3] != 'F')
    return Error("bad magic");
  class_ = data_[4];
  if (class_ != 1 && class_ != 2) return Error("unknown class " + dec(class_));
  const std::uint8_t encoding = data_[5];
  if (encoding != 1 && encoding != 2) return Error("unknown data encoding " + dec(encoding));
  endian_ = encoding == 1 ? Endian::Little : Endian::Big;
  const std::uint8_t identVersion = data_[6];
  if (identVersion != 1) return Error("unknown identification version " + dec(identVersion));

  const std::uint64_t headerSize = is64() ? kHeader64 : kHeader32;
  if (data_.size() < headerSize)
    return Error("file of " + dec(data_.size()) + " bytes is shorter than the " +
                 dec(headerSize) + "-byte header");
  ByteReader r(data_, 16, endian_);
  type_ = r.u16();
  machine_ = r.u16();
  const std::uint32_t version = r.u32();
  std::uint64_t phoff, shoff;
  if (is64()) {
    entry_ = r.u64();
    phoff = r.u64();
    shoff = r.u64();
  } else {
    entry_ = r.u32();
    phoff = r.u32();
    shoff = r.u32();
  }
  r.skip(4);  // e_flags
  r.skip(2);  // e_ehsize
  const std::uint16_t phentsize = r.u16();
  const std::uint16_t phnum = r.u16();
  const std::uint16_t shentsize = r.u16();
  const std::uint16_t shnum = r.u16();
  const std::uint16_t shstrndx = r.u16();
  if (!r.ok()) return Error("header cannot be read");
  if (version != identVersion)
    return Error("header version " + dec(version) + " differs from identification version " +
                 dec(identVersion));
  if (auto p = parseProgramHeaders(phoff, phentsize, phnum); !p) return p;
  return parseSections(shoff, shentsize, shnum, shstrndx);
}

Result<void> ElfFile::parseProgramHeaders(std::uint64_t phoff, std::uint16_t phentsize,
                                          std::uint16_t phnum) {
  if (phnum == 0) return {};
  const std::uint64_t need = is64() ? kPhdr64 : kPhdr32;
  if (phoff == 0) return Error(dec(phnum) + " program headers at offset 0");
  if (negative(phoff)) return Error("program header table offset " + hex(phoff) + " is negative");
  if (phentsize < need)
    return Error("program header entry size " + dec(phentsize) + " is below " + dec(need));
  const std::uint64_t length = std::uint64_t{phnum} * phentsize;
  if (!support::inRange(phoff, length, data_.size()))
    return Error("program header table at " + hex(phoff) + " of " + dec(phnum) + " x " +
                 dec(phentsize) + " bytes runs past the end of the file (" + hex(data_.size()) +
                 ")");
  // At most 65535 entries (e_phnum is 16 bits), all inside the file.
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint8_t* p = data_.data() + phoff + i * phentsize;
    std::uint64_t off, filesz;
    if (is64()) {
      off = support::loadUnchecked<std::uint64_t>(p + 8, endian_);
      filesz = support::loadUnchecked<std::uint64_t>(p + 32, endian_);
    } else {
      off = support::loadUnchecked<std::uint32_t>(p + 4, endian_);
      filesz = support::loadUnchecked<std::uint32_t>(p + 16, endian_);
    }
    if (negative(off))
      return Error("program header " + dec(i) + ": offset " + hex(off) + " is negative");
    if (negative(filesz))
      return Error("program header " + dec(i) + ": file size " + hex(filesz) + " is negative");
  }
  return {};
}

Result<Section> ElfFile::decodeSection(std::uint64_t i) const {
  const std::uint8_t* p = headers_.data() + i * entrySize_;
  Section s;
  s.index = i;
  s.nameOffset = support::loadUnchecked<std::uint32_t>(p, endian_);
  s.type = support::loadUnchecked<std::uint32_t>(p + 4, endian_);
  if (is64()) {
    s.flags = support::loadUnchecked<std::uint64_t>(p + 8, endian_);
    s.addr = support::loadUnchecked<std::uint64_t>(p + 16, endian_);
    s.offset = support::loadUnchecked<std::uint64_t>(p + 24, endian_);
    s.fileSize = support::loadUnchecked<std::uint64_t>(p + 32, endian_);
    s.link = support::loadUnchecked<std::uint32_t>(p + 40, endian_);
  } else {
    s.flags = support::loadUnchecked<std::uint32_t>(p + 8, endian_);
    s.addr = support::loadUnchecked<std::uint32_t>(p + 12, endian_);
    s.offset = support::loadUnchecked<std::uint32_t>(p + 16, endian_);
    s.fileSize = support::loadUnchecked<std::uint32_t>(p + 20, endian_);
    s.link = support::loadUnchecked<std::uint32_t>(p + 24, endian_);
  }
  if (negative(s.offset)) return sectionError(i, "offset " + hex(s.offset) + " is negative");
  if (negative(s.fileSize)) return sectionError(i, "size " + hex(s.fileSize) + " is negative");
  s.size = s.fileSize;
  if (s.flags & SHF_COMPRESSED) {
    const std::uint64_t chdr = is64() ? kChdr64 : kChdr32;
    auto head = s.fileSize >= chdr ? support::slice(data_, s.offset, chdr) : std::nullopt;
    if (!head)
      return sectionError(i, "compression header at " + hex(s.offset) + " (section size " +
                                 hex(s.fileSize) + ") cannot be read");
    s.compressionType = support::loadUnchecked<std::uint32_t>(head->data(), endian_);
    s.size = is64() ? support::loadUnchecked<std::uint64_t>(head->data() + 8, endian_)
                    : support::loadUnchecked<std::uint32_t>(head->data() + 4, endian_);
  }
  return s;
}

Section ElfFile::section(std::uint64_t i) const {
  // Parse() decoded every entry successfully, so this cannot fail.
  return *decodeSection(i);
}

Result<void> ElfFile::parseSections(std::uint64_t shoff, std::uint16_t shentsize,
                                    std::uint16_t shnum, std::uint16_t shstrndx) {
  if (shoff == 0) {
    if (shnum != 0) return Error(dec(shnum) + " section headers at offset 0");
    // Without a section header table e_shstrndx names nothing: loaders never
    // read it, and a runnable program whose field holds junk (such as 0xffff)
    // is read like one with 0, with no sections and so no names.
    (void)shstrndx;
    count_ = 0;
    hasNames_ = false;
    return {};
  }
  const std::uint64_t need = is64() ? kShdr64 : kShdr32;
  if (negative(shoff)) return Error("section header table offset " + hex(shoff) + " is negative");
  if (shentsize < need)
    return Error("section header entry size " + dec(shentsize) + " is below " + dec(need));
  entrySize_ = shentsize;
  if (!support::inRange(shoff, need, data_.size()))
    return Error("section header table at " + hex(shoff) + " runs past the end of the file (" +
                 hex(data_.size()) + ")");
  headers_ = data_.subspan(static_cast<std::size_t>(shoff));

  // Entry 0 carries the real count and name-table index when they do not fit
  // in the 16-bit header fields.
  std::uint64_t count = shnum;
  std::uint64_t nameIndex = shstrndx;
  const bool extendedCount = shnum == 0, extendedIndex = shstrndx == SHN_XINDEX;
  if (extendedCount || extendedIndex) {
    const std::uint8_t* p = headers_.data();
    const std::uint32_t type0 = support::loadUnchecked<std::uint32_t>(p + 4, endian_);
    if (type0 != SHT_NULL)
      return Error("extended numbering: section 0 has type " + dec(type0) + ", not SHT_NULL");
    if (extendedCount) {
      count = is64() ? support::loadUnchecked<std::uint64_t>(p + 32, endian_)
                     : support::loadUnchecked<std::uint32_t>(p + 20, endian_);
      if (count < SHN_LORESERVE)
        return Error("extended section count " + dec(count) + " is below 0xff00");
    }
    if (extendedIndex) {
      nameIndex = support::loadUnchecked<std::uint32_t>(p + (is64() ? 40 : 24), endian_);
      if (nameIndex < SHN_LORESERVE)
        return Error("extended section-name table index " + dec(nameIndex) + " is below 0xff00");
    }
  }
  if (count > (data_.size() - shoff) / entrySize_)
    return Error("section header table at " + hex(shoff) + " of " + dec(count) + " x " +
                 dec(entrySize_) + " bytes runs past the end of the file (" + hex(data_.size()) +
                 ")");
  count_ = count;
  headers_ = headers_.first(static_cast<std::size_t>(count * entrySize_));

  // Linear in the count, which fits the file: one decode per entry here and
  // one constant-time check of each name offset below.
  for (std::uint64_t i = 0; i < count_; ++i)
    if (auto s = decodeSection(i); !s) return s.error();

  hasNames_ = nameIndex != 0;
  if (!hasNames_) return {};
  if (nameIndex >= count_)
    return Error("section-name table index " + dec(nameIndex) + " is not below the section count " +
                 dec(count_));
  const Section strtab = section(nameIndex);
  if (strtab.type != SHT_STRTAB)
    return Error("section-name table " + dec(nameIndex) + " has type " + dec(strtab.type) +
                 ", not SHT_STRTAB");
  auto names = loadTable(strtab);
  if (!names) return Error("section-name table " + dec(nameIndex), names.error());
  names_ = std::move(*names);
  const std::uint64_t bound = nulBound(names_.bytes);
  for (std::uint64_t i = 0; i < count_; ++i) {
    const std::uint32_t off = support::loadUnchecked<std::uint32_t>(headers_.data() + i * entrySize_, endian_);
    if (off >= bound)
      return sectionError(i, "name offset " + hex(off) + " is not a NUL-terminated text of the " +
                                 dec(names_.bytes.size()) + "-byte section-name table");
  }
  return {};
}

std::string_view ElfFile::sectionName(const Section& s) const {
  if (!hasNames_) return {};
  // Parse() checked that a NUL follows every name offset inside the table.
  const char* p = reinterpret_cast<const char*>(names_.bytes.data()) + s.nameOffset;
  return std::string_view(p, std::strlen(p));
}

Result<ContentSource> ElfFile::contentSource(const Section& s) const {
  if (s.type == SHT_NOBITS) return ContentSource{};
  const auto where = [&] {
    return "content at " + hex(s.offset) + " of " + hex(s.fileSize) +
           " bytes runs past the end of the file (" + hex(data_.size()) + ")";
  };
  const auto inflated = [&](Codec codec, std::uint64_t skip,
                            std::uint64_t size) -> Result<ContentSource> {
    if (size == 0) return ContentSource{};
    if (size > kMaxInflatedSize)
      return sectionError(s.index, "uncompressed size " + dec(size) + " exceeds the limit of " +
                                       dec(kMaxInflatedSize) + " bytes");
    auto in = support::slice(data_, s.offset, s.fileSize);
    if (!in) return sectionError(s.index, where());
    return ContentSource{codec, in->subspan(static_cast<std::size_t>(skip)), size};
  };

  if (s.flags & SHF_COMPRESSED) {
    if (s.flags & SHF_ALLOC) return sectionError(s.index, "compressed section has SHF_ALLOC");
    Codec codec;
    if (s.compressionType == ELFCOMPRESS_ZLIB) codec = Codec::Zlib;
    else if (s.compressionType == ELFCOMPRESS_ZSTD) codec = Codec::Zstd;
    else return sectionError(s.index, "unknown compression type " + dec(s.compressionType));
    return inflated(codec, is64() ? kChdr64 : kChdr32, s.size);
  }

  // The older GNU form: ".zdebug*" sections holding "ZLIB", a big-endian
  // 64-bit length and a zlib stream.
  static constexpr std::string_view kZdebug = ".zdebug";
  if (hasNames_ && s.fileSize >= 12 && s.nameOffset < names_.bytes.size() &&
      names_.bytes.size() - s.nameOffset >= kZdebug.size() &&
      std::memcmp(names_.bytes.data() + s.nameOffset, kZdebug.data(), kZdebug.size()) == 0) {
    auto head = support::slice(data_, s.offset, 12);
    if (head && std::memcmp(head->data(), "ZLIB", 4) == 0)
      return inflated(Codec::Zlib, 12, support::loadUnchecked<std::uint64_t>(head->data() + 4, Endian::Big));
  }

  if (s.size == 0) return ContentSource{};
  auto in = support::slice(data_, s.offset, s.size);
  if (!in) return sectionError(s.index, where());
  return ContentSource{Codec::None, *in, s.size};
}

Result<Table> ElfFile::loadTable(const Section& s) const {
  auto src = contentSource(s);
  if (!src) return src.error();
  if (src->codec == Codec::None) return Table{src->input, nullptr};
  if (src->size > kMaxInflatedTable)
    return sectionError(s.index, "compressed table of " + dec(src->size) +
                                     " bytes exceeds the limit of " + dec(kMaxInflatedTable));
  auto buf = std::make_shared<std::vector<std::uint8_t>>();
  buf->reserve(static_cast<std::size_t>(src->size));
  if (auto r = deliverContent(*src, [&](Bytes b) { buf->insert(buf->end(), b.begin(), b.end()); });
      !r)
    return Error("section " + dec(s.index) + ": content", r.error());
  Bytes view(buf->data(), buf->size());
  return Table{view, std::move(buf)};
}

Result<SymbolTable> ElfFile::DynamicSymbols() const {
  std::uint64_t i = 0;
  for (; i < count_; ++i)
    if (support::loadUnchecked<std::uint32_t>(headers_.data() + i * entrySize_ + 4, endian_) ==
        SHT_DYNSYM)
      break;
  if (i == count_) return Error("no SHT_DYNSYM section");
  const Section sym = section(i);
  auto symbols = loadTable(sym);
  if (!symbols) return Error("dynamic symbol table", symbols.error());
  const std::uint64_t entry = is64() ? kSym64 : kSym32;
  const std::uint64_t len = symbols->bytes.size();
  if (len < entry)
    return sectionError(i, "dynamic symbol table of " + dec(len) + " bytes is shorter than one " +
                               dec(entry) + "-byte entry");
  if (len % entry != 0)
    return sectionError(i, "dynamic symbol table of " + dec(len) +
                               " bytes is not a whole number of " + dec(entry) + "-byte entries");
  if (sym.link == 0 || sym.link >= count_)
    return sectionError(i, "dynamic symbol table links to string table " + dec(sym.link) +
                               " of " + dec(count_) + " sections");
  auto strings = loadTable(section(sym.link));
  if (!strings) return Error("dynamic string table", strings.error());
  return SymbolTable(std::move(*symbols), std::move(*strings), entry, endian_, is64());
}

}  // namespace brastow::extractor::elf
