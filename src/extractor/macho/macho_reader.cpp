#include "extractor/macho/macho_reader.hpp"

#include <algorithm>
#include <string>

#include "extractor/macho/macho_records.hpp"
#include "extractor/macho/macho_strx_checks.hpp"
#include "extractor/record_fields.hpp"
#include "support/expects.hpp"
#include "support/number_text.hpp"

namespace brastow::extractor::macho {

using support::Bytes;
using support::dec;
using support::Endian;
using support::Error;
using support::hex;
using support::Result;

namespace {

// A run of zero bytes can always be read, wherever it is said to start.
bool readable(Bytes data, std::uint64_t offset, std::uint64_t size) {
  return size == 0 || support::inRange(offset, size, data.size());
}

// Precondition: readable(data, offset, size).
Bytes spanOrEmpty(Bytes data, std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return {};
  BRASTOW_EXPECTS(support::inRange(offset, size, data.size()));
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

std::string commandName(std::uint32_t cmd) {
  switch (cmd) {
    case LC_SEGMENT: return "LC_SEGMENT";
    case LC_SYMTAB: return "LC_SYMTAB";
    case LC_DYSYMTAB: return "LC_DYSYMTAB";
    case LC_LOAD_DYLIB: return "LC_LOAD_DYLIB";
    case LC_SEGMENT_64: return "LC_SEGMENT_64";
    case LC_RPATH: return "LC_RPATH";
    default: return "command " + hex(cmd);
  }
}

// One load command that fits the area: its number, its index and its bytes.
struct Command {
  std::uint32_t index;
  std::uint32_t cmd;
  Bytes body;  // cmdsize bytes, from cmd on

  std::uint64_t size() const { return body.size(); }
  // Error texts are built only on failure: a hostile area holds millions of commands.
  std::string what() const { return commandName(cmd) + " (load command " + dec(index) + ")"; }
  Error tooShort(std::uint64_t need) const {
    return Error(what() + ": cmdsize " + dec(size()) + " is too short for its " + dec(need) +
                 "-byte structure");
  }
};

}  // namespace

// The steps of parse(): the header, then one walk over the load commands.
// Each step fills in file_ and returns why the file cannot be read.
class Parser {
 public:
  explicit Parser(Bytes data) { file_.data_ = data; }

  Result<File> run();

 private:
  Result<void> header();
  Result<void> loadCommands();
  Result<void> command(const Command& c);
  Result<void> segment(const Command& c);
  Result<void> symtab(const Command& c);
  Result<void> dysymtab(const Command& c);
  Result<void> nameOffset(const Command& c);
  std::uint32_t entrySize() const {
    return file_.is64() ? records::kNlist64.recordSize : records::kNlist32.recordSize;
  }

  File file_;
  std::uint64_t headerSize_ = 0;
  std::uint32_t sizeofcmds_ = 0;
  std::optional<StrxChecks> strx_;
};

Result<void> Parser::header() {
  const Bytes data = file_.data_;
  // The magic decides the byte order: FE ED FA CE/CF read big-endian, CE/CF FA
  // ED FE little-endian.
  if (data.size() < 4) return Error("file of " + dec(data.size()) + " bytes has no magic number");
  const auto be = u32At(data, records::kHeader32.magic, Endian::Big);
  const auto le = u32At(data, records::kHeader32.magic, Endian::Little);
  if ((be & ~1u) == MH_MAGIC) {
    file_.endian_ = Endian::Big;
    file_.magic_ = be;
  } else if ((le & ~1u) == MH_MAGIC) {
    file_.endian_ = Endian::Little;
    file_.magic_ = le;
  } else {
    return Error("magic number " + hex(be) + " (big-endian reading) matches neither byte order");
  }
  const records::HeaderLayout& layout = file_.is64() ? records::kHeader64 : records::kHeader32;
  headerSize_ = layout.recordSize;
  if (data.size() < headerSize_)
    return Error("file of " + dec(data.size()) + " bytes is shorter than the " + dec(headerSize_) +
                 "-byte header");
  const records::Header h = records::decodeHeader(data, layout, file_.endian_);
  file_.cputype_ = h.cputype;
  file_.filetype_ = h.filetype;
  sizeofcmds_ = h.sizeofcmds;
  auto area = support::slice(data, headerSize_, h.sizeofcmds);
  if (!area)
    return Error("sizeofcmds " + hex(h.sizeofcmds) + ": the load commands run past the end of the file (" +
                 hex(data.size()) + ")");
  file_.loadCommands_ = *area;
  file_.commandCount_ = h.ncmds;
  return {};
}

Result<File> Parser::run() {
  if (auto r = header(); !r) return r.error();
  if (auto r = loadCommands(); !r) return r.error();
  return std::move(file_);
}

Result<void> Parser::loadCommands() {
  const Bytes area = file_.loadCommands_;
  const std::uint32_t ncmds = file_.commandCount_;
  // Each section header takes at least 68 bytes of the area: reserving for
  // that many at once keeps the list from growing by copies.
  file_.sections_.reserve(std::min<std::size_t>(
      static_cast<std::size_t>(area.size() / records::kSection32.recordSize), kMaxListedSections));
  strx_.emplace(file_.data_, file_.endian_, entrySize());

  // Every command takes at least 8 bytes of the area, so the walk is linear
  // in sizeofcmds, section headers included (each lies in its command);
  // LC_SYMTAB checks go through the batches of StrxChecks.
  std::uint64_t pos = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    const std::uint64_t left = area.size() - pos;
    auto at = [&] { return "load command " + dec(i) + " at offset " + hex(headerSize_ + pos); };
    if (left < records::kLoadCommand.recordSize)
      return Error(at() + ": only " + dec(left) + " bytes left of sizeofcmds " + hex(sizeofcmds_) +
                   ", " + dec(ncmds) + " commands announced");
    const Bytes rest = area.subspan(static_cast<std::size_t>(pos));
    const records::LoadCommandHeader h = records::decodeLoadCommandHeader(rest, file_.endian_);
    if (h.cmdsize < records::kLoadCommand.recordSize)
      return Error(at() + ": cmdsize " + dec(h.cmdsize) + " is below 8");
    if (h.cmdsize > left)
      return Error(at() + ": cmdsize " + hex(h.cmdsize) + " runs past the load-command area (" +
                   hex(left) + " bytes left)");
    if (auto r = command({i, h.cmd, rest.first(h.cmdsize)}); !r) return r;
    pos += h.cmdsize;
  }

  // A bad n_strx is reported after every fault of the command walk, as if all
  // tables were checked at its end.
  return strx_->finish();
}

Result<void> Parser::command(const Command& c) {
  switch (c.cmd) {
    case LC_SEGMENT:
    case LC_SEGMENT_64: return segment(c);
    case LC_SYMTAB: return symtab(c);
    case LC_DYSYMTAB: return dysymtab(c);
    case LC_LOAD_DYLIB:
    case LC_RPATH: return nameOffset(c);
    default: return {};
  }
}

Result<void> Parser::segment(const Command& c) {
  const bool seg64 = c.cmd == LC_SEGMENT_64;
  const records::SegmentLayout& segLayout = seg64 ? records::kSegment64 : records::kSegment32;
  const records::SectionLayout& sectLayout = seg64 ? records::kSection64 : records::kSection32;
  if (c.size() < segLayout.recordSize) return c.tooShort(segLayout.recordSize);
  const records::SegmentCommand seg = records::decodeSegment(c.body, segLayout, file_.endian_);
  if (static_cast<std::int64_t>(seg.fileoff) < 0)
    return Error(c.what() + ": fileoff " + hex(seg.fileoff) + " is negative");
  if (static_cast<std::int64_t>(seg.filesize) < 0)
    return Error(c.what() + ": filesize " + hex(seg.filesize) + " is negative");
  if (std::uint64_t{seg.nsects} * sectLayout.recordSize > c.size() - segLayout.recordSize)
    return Error(c.what() + ": cmdsize " + dec(c.size()) + " is too short for " + dec(seg.nsects) +
                 " section headers of " + dec(sectLayout.recordSize) + " bytes");
  const Bytes data = file_.data_;
  for (std::uint32_t k = 0; k < seg.nsects; ++k) {
    const Bytes record =
        c.body.subspan(static_cast<std::size_t>(segLayout.recordSize + k * sectLayout.recordSize),
                       static_cast<std::size_t>(sectLayout.recordSize));
    const records::SectionHeader h = records::decodeSectionHeader(record, sectLayout, file_.endian_);
    const Section s{textUpToNul(h.sectname), h.addr, h.size, h.offset, h.flags};
    if (!readable(data, h.reloff, std::uint64_t{h.nreloc} * records::kRelocationSize))
      return Error(c.what() + ", section " + dec(k) + " (" + std::string(s.name) + "): " +
                   dec(h.nreloc) + " relocation entries at reloff " + hex(h.reloff) +
                   " run past the end of the file (" + hex(data.size()) + ")");
    ++file_.sectionCount_;
    file_.sectionSizeSum_ += s.size;
    if (file_.sections_.size() < kMaxListedSections) file_.sections_.push_back(s);
  }
  return {};
}

Result<void> Parser::symtab(const Command& c) {
  if (c.size() < records::kSymtabCommand.recordSize) return c.tooShort(records::kSymtabCommand.recordSize);
  const records::SymtabCommand t = records::decodeSymtabCommand(c.body, file_.endian_);
  const Bytes data = file_.data_;
  const std::uint32_t entrySize = this->entrySize();
  const std::uint64_t symBytes = std::uint64_t{t.nsyms} * entrySize;
  if (!readable(data, t.symoff, symBytes))
    return Error(c.what() + ": " + dec(t.nsyms) + " symbols of " + dec(entrySize) + " bytes at symoff " +
                 hex(t.symoff) + " run past the end of the file (" + hex(data.size()) + ")");
  if (!readable(data, t.stroff, t.strsize))
    return Error(c.what() + ": strsize " + hex(t.strsize) + " at stroff " + hex(t.stroff) +
                 " runs past the end of the file (" + hex(data.size()) + ")");
  file_.symtab_ = Symtab(spanOrEmpty(data, t.symoff, symBytes), spanOrEmpty(data, t.stroff, t.strsize),
                         t.nsyms, entrySize, file_.endian_);
  strx_->add(t.symoff, t.nsyms, t.strsize, c.index);
  return {};
}

Result<void> Parser::dysymtab(const Command& c) {
  if (c.size() < records::kDysymtabCommand.recordSize)
    return c.tooShort(records::kDysymtabCommand.recordSize);
  if (!file_.symtab_) return Error(c.what() + " comes before any LC_SYMTAB");
  const records::DysymtabCommand d = records::decodeDysymtabCommand(c.body, file_.endian_);
  const std::uint32_t count = file_.symtab_->count();
  // In 64 bits: a 32-bit sum would wrap and let a huge range pass.
  if (d.iundefsym > count || std::uint64_t{d.iundefsym} + d.nundefsym > count)
    return Error(c.what() + ": undefined symbols " + dec(d.iundefsym) + " + " + dec(d.nundefsym) +
                 " do not fit the " + dec(count) + " symbols of the symbol table");
  if (!readable(file_.data_, d.indirectsymoff, std::uint64_t{d.nindirectsyms} * records::kIndirectEntrySize))
    return Error(c.what() + ": " + dec(d.nindirectsyms) + " indirect symbols at indirectsymoff " +
                 hex(d.indirectsymoff) + " run past the end of the file (" + hex(file_.data_.size()) + ")");
  file_.dysymtab_ = Dysymtab{d.iundefsym, d.nundefsym};
  return {};
}

// LC_LOAD_DYLIB and LC_RPATH: the text their lc_str points at must begin
// inside the command (forEachLoadDylib relies on it for the names).
Result<void> Parser::nameOffset(const Command& c) {
  const bool dylib = c.cmd == LC_LOAD_DYLIB;
  const std::uint64_t need = (dylib ? records::kDylibCommand : records::kRpathCommand).recordSize;
  if (c.size() < need) return c.tooShort(need);
  const std::uint32_t offset = records::decodeNameOffset(c.body, file_.endian_);
  if (offset >= c.size())
    return Error(c.what() + ": " + (dylib ? "name" : "path") + " offset " + dec(offset) +
                 " is not below cmdsize " + dec(c.size()));
  return {};
}

Result<File> parse(Bytes data) { return Parser(data).run(); }

std::uint32_t Symtab::strx(std::uint32_t i) const {
  BRASTOW_EXPECTS(i < count_);
  return records::decodeStrx(entries_, std::uint64_t{i} * entrySize_, endian_);
}

std::string_view Symtab::rawName(std::uint32_t i) const {
  const std::uint32_t x = strx(i);
  // parse() checked every n_strx to lie below strsize.
  BRASTOW_EXPECTS(x < strings_.size());
  return textUpToNul(strings_.subspan(x));
}

std::string_view symbolName(std::string_view raw) {
  if (!raw.empty() && raw[0] == '_' && raw.find('.') != std::string_view::npos) raw.remove_prefix(1);
  return raw;
}

Result<ContentSource> File::content(const Section& s) const {
  if (s.size == 0) return ContentSource{Codec::None, {}, 0};
  if (auto b = support::slice(data_, s.offset, s.size)) return ContentSource{Codec::None, *b, s.size};
  return Error("section " + std::string(s.name) + ": offset " + hex(s.offset) + " + size " + hex(s.size) +
               " is past the end of the file (" + hex(data_.size()) + ")");
}

void File::forEachLoadDylib(const std::function<void(std::string_view)>& f) const {
  // The area was validated by parse(): every command up to commandCount_ is
  // at least 8 bytes, fits the area, and an LC_LOAD_DYLIB holds its name
  // offset below its size. Names end inside their command, so the walk and
  // the names together read the area once.
  std::uint64_t pos = 0;
  for (std::uint32_t i = 0; i < commandCount_; ++i) {
    const Bytes rest = loadCommands_.subspan(static_cast<std::size_t>(pos));
    const records::LoadCommandHeader h = records::decodeLoadCommandHeader(rest, endian_);
    BRASTOW_EXPECTS(h.cmdsize >= records::kLoadCommand.recordSize && h.cmdsize <= rest.size());
    const Bytes cmd = rest.first(h.cmdsize);
    if (h.cmd == LC_LOAD_DYLIB) {
      const std::uint32_t nameOffset = records::decodeNameOffset(cmd, endian_);
      BRASTOW_EXPECTS(nameOffset < cmd.size());
      f(textUpToNul(cmd.subspan(nameOffset)));
    }
    pos += h.cmdsize;
  }
}

}  // namespace brastow::extractor::macho
