/*
 * Header fields are set by chainable setters, each command is appended to one byte buffer by its
 * own method, and build assembles the file at the end, so calls may come in any order and build
 * may be called more than once. Every command except raw goes through finish, which pads it and
 * writes its final cmdsize at byte 4. Unless set explicitly, the header's ncmds and sizeofcmds
 * follow the count and length of that buffer. addData returns a file offset at once, so a command
 * can name an offset before build places the data there.
 */
#pragma once
// Small Mach-O files built in code: a 28- or 32-byte header, load commands,
// then data placed from kDataStart on. Either width, either byte order;
// commands can be malformed on purpose. The records are written field by
// field here, independently of the reader's decoders, so that a wrong field
// offset in either shows up as a failing test.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extractor/macho/macho_reader.hpp"
#include "support/byte_reader.hpp"

namespace brastow::test {

inline support::Bytes bytes(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

class MachOBuilder {
 public:
  // The header and all load commands must end at or before this offset once any data is added, or
  // build throws.
  static constexpr std::uint32_t kDataStart = 0x1000;

  struct Section {
    std::string name;
    std::string segname = "__TEXT";
    std::uint64_t addr = 0;
    std::uint64_t size = 0;
    std::uint32_t offset = 0;
    std::uint32_t flags = 0;
    std::uint32_t reloff = 0;
    std::uint32_t nreloc = 0;
  };

  // is64 picks the 32- or 28-byte header and 8- or 4-byte command padding; e sets the byte order
  // of every multi-byte field.
  MachOBuilder(bool is64, support::Endian e) : is64_(is64), e_(e) {}

  MachOBuilder& cputype(std::uint32_t v) { cputype_ = v; return *this; }
  MachOBuilder& filetype(std::uint32_t v) { filetype_ = v; return *this; }
  // Without these overrides, build writes the number of commands added and their total length.
  MachOBuilder& ncmds(std::uint32_t v) { ncmds_ = v; return *this; }
  MachOBuilder& sizeofcmds(std::uint32_t v) { sizeofcmds_ = v; return *this; }

  // Appends bytes to the data area; returns their file offset.
  std::uint32_t addData(const std::vector<std::uint8_t>& bytes) {
    // The offset follows from the data already added: the first call returns 0x1000, and a second
    // call after 16 bytes returns 0x1010.
    auto off = static_cast<std::uint32_t>(kDataStart + data_.size());
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return off;
  }
  std::uint32_t addData(const std::string& s) { return addData(std::vector<std::uint8_t>(s.begin(), s.end())); }

  // LC_SEGMENT_64 when seg64 (default: the file's width), else LC_SEGMENT.
  MachOBuilder& segment(const std::vector<Section>& sects, std::optional<bool> seg64 = {},
                        std::uint64_t fileoff = 0, std::uint64_t filesize = 0,
                        std::optional<std::uint32_t> nsects = {}) {
    // seg64 may differ from the file's width, giving a 32-bit segment in a 64-bit file or the
    // reverse.
    const bool w = seg64.value_or(is64_);
    std::vector<std::uint8_t> c;
    put32(c, w ? extractor::macho::LC_SEGMENT_64 : extractor::macho::LC_SEGMENT);
    put32(c, 0);  // cmdsize, patched below
    putName(c, "__SEG");
    if (w) {
      // vmaddr and vmsize are zero; only fileoff and filesize come from the arguments.
      put64(c, 0); put64(c, 0); put64(c, fileoff); put64(c, filesize);
    } else {
      put32(c, 0); put32(c, 0);
      // A 32-bit segment truncates them: 0x100000001 becomes 1.
      put32(c, static_cast<std::uint32_t>(fileoff)); put32(c, static_cast<std::uint32_t>(filesize));
    }
    put32(c, 7); put32(c, 7);
    // nsects may disagree with the section records written after it.
    put32(c, nsects.value_or(static_cast<std::uint32_t>(sects.size())));
    put32(c, 0);
    for (const auto& s : sects) {
      putName(c, s.name);
      putName(c, s.segname);
      if (w) { put64(c, s.addr); put64(c, s.size); }
      else { put32(c, static_cast<std::uint32_t>(s.addr)); put32(c, static_cast<std::uint32_t>(s.size)); }
      // offset, align 0, reloff, nreloc, flags, then two reserved words; a 64-bit section adds a
      // third, making its record 80 bytes against 68.
      put32(c, s.offset); put32(c, 0); put32(c, s.reloff); put32(c, s.nreloc); put32(c, s.flags);
      put32(c, 0); put32(c, 0);
      if (w) put32(c, 0);
    }
    return finish(std::move(c));
  }

  // A dylib command (LC_LOAD_DYLIB by default) with the name at offset 24.
  MachOBuilder& dylib(const std::string& name, std::uint32_t cmd = extractor::macho::LC_LOAD_DYLIB,
                      std::optional<std::uint32_t> nameOffset = {}, bool nul = true) {
    std::vector<std::uint8_t> c;
    put32(c, cmd); put32(c, 0);
    // The offset defaults to 24, just past cmd, cmdsize, the offset itself, the timestamp and the
    // two versions.
    put32(c, nameOffset.value_or(24)); put32(c, 2); put32(c, 0x10000); put32(c, 0x10000);
    c.insert(c.end(), name.begin(), name.end());
    // Without nul, the name is neither terminated nor padded, so the command ends at the name's
    // last byte.
    if (nul) c.push_back(0);
    return finish(std::move(c), nul);
  }

  MachOBuilder& rpath(const std::string& path, std::optional<std::uint32_t> pathOffset = {}) {
    std::vector<std::uint8_t> c;
    // The offset defaults to 12, right after cmd, cmdsize and the offset itself.
    put32(c, extractor::macho::LC_RPATH); put32(c, 0); put32(c, pathOffset.value_or(12));
    c.insert(c.end(), path.begin(), path.end());
    c.push_back(0);
    return finish(std::move(c));
  }

  MachOBuilder& symtab(std::uint32_t symoff, std::uint32_t nsyms, std::uint32_t stroff,
                       std::uint32_t strsize) {
    std::vector<std::uint8_t> c;
    put32(c, extractor::macho::LC_SYMTAB); put32(c, 24);
    put32(c, symoff); put32(c, nsyms); put32(c, stroff); put32(c, strsize);
    return finish(std::move(c));
  }

  // Places a string table ("\0" then each name with its NUL, so an empty name
  // is n_strx 0) and one undefined symbol entry per name, then an LC_SYMTAB.
  MachOBuilder& symbols(const std::vector<std::string>& names) {
    std::vector<std::uint8_t> strtab{0};
    std::vector<std::uint32_t> strx;
    for (const auto& n : names) {
      // Empty names share index 0, the table's leading NUL: for {"a", "", "bc"}, the table is \0 a
      // \0 b c \0 and the indexes are 1, 0 and 3.
      strx.push_back(n.empty() ? 0 : static_cast<std::uint32_t>(strtab.size()));
      if (!n.empty()) { strtab.insert(strtab.end(), n.begin(), n.end()); strtab.push_back(0); }
    }
    // The string table is placed first, so stroff lies below symoff.
    const std::uint32_t stroff = addData(strtab);
    std::vector<std::uint8_t> entries;
    for (auto x : strx) putSymbol(entries, x);
    const std::uint32_t symoff = addData(entries);
    return symtab(symoff, static_cast<std::uint32_t>(names.size()), stroff,
                  static_cast<std::uint32_t>(strtab.size()));
  }

  // One nlist entry of this file's width (undefined external, value 0).
  void putSymbol(std::vector<std::uint8_t>& out, std::uint32_t strx) const {
    // n_strx, n_type, n_sect and n_desc, then an n_value of the file's width: 12 bytes per entry
    // in a 32-bit file, 16 in a 64-bit one.
    put32(out, strx);
    out.push_back(0x01);  // N_EXT | N_UNDF
    out.push_back(0);
    put16(out, 0);
    if (is64_) put64(out, 0); else put32(out, 0);
  }

  MachOBuilder& dysymtab(std::uint32_t iundefsym, std::uint32_t nundefsym,
                         std::uint32_t indirectsymoff = 0, std::uint32_t nindirectsyms = 0) {
    std::vector<std::uint8_t> c;
    // 18 words follow cmd and cmdsize; only the undefined-symbol range and the indirect table are
    // set.
    put32(c, extractor::macho::LC_DYSYMTAB); put32(c, 80);
    for (int i = 0; i < 4; ++i) put32(c, 0);
    put32(c, iundefsym); put32(c, nundefsym);
    for (int i = 0; i < 6; ++i) put32(c, 0);
    put32(c, indirectsymoff); put32(c, nindirectsyms);
    for (int i = 0; i < 4; ++i) put32(c, 0);
    return finish(std::move(c));
  }

  // Any command: the fields after cmd and cmdsize; cmdsize defaults to the length.
  MachOBuilder& raw(std::uint32_t cmd, const std::vector<std::uint32_t>& fields,
                    std::optional<std::uint32_t> cmdsize = {}) {
    std::vector<std::uint8_t> c;
    put32(c, cmd);
    // raw bypasses finish: nothing is padded, and the stated cmdsize can disagree with the bytes
    // appended.
    put32(c, cmdsize.value_or(static_cast<std::uint32_t>(8 + 4 * fields.size())));
    for (auto f : fields) put32(c, f);
    cmds_.insert(cmds_.end(), c.begin(), c.end());
    ++count_;
    return *this;
  }

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> f;
    // The magic goes through put32, so a big-endian file starts with its bytes in reverse order.
    put32(f, is64_ ? extractor::macho::MH_MAGIC_64 : extractor::macho::MH_MAGIC);
    put32(f, cputype_); put32(f, 3); put32(f, filetype_);
    put32(f, ncmds_.value_or(count_));
    put32(f, sizeofcmds_.value_or(static_cast<std::uint32_t>(cmds_.size())));
    put32(f, 0);
    if (is64_) put32(f, 0);
    f.insert(f.end(), cmds_.begin(), cmds_.end());
    // Without data, the file ends right after the commands, with no padding up to kDataStart.
    if (!data_.empty()) {
      // Moving the data instead would invalidate offsets that addData has already returned.
      if (f.size() > kDataStart) throw std::logic_error("load commands overlap the data area");
      f.resize(kDataStart, 0);
      f.insert(f.end(), data_.begin(), data_.end());
    }
    return f;
  }

 private:
  MachOBuilder& finish(std::vector<std::uint8_t> c, bool pad = true) {
    // A 52-byte command in a 64-bit file grows to 56, and its cmdsize then says 56.
    if (pad) while (c.size() % (is64_ ? 8 : 4)) c.push_back(0);
    const auto size = static_cast<std::uint32_t>(c.size());
    std::vector<std::uint8_t> sz;
    put32(sz, size);
    // cmdsize sits at byte 4 of every command, right after cmd, in the file's byte order.
    std::copy(sz.begin(), sz.end(), c.begin() + 4);
    cmds_.insert(cmds_.end(), c.begin(), c.end());
    ++count_;
    return *this;
  }
  void putName(std::vector<std::uint8_t>& c, const std::string& n) const {
    // Longer names are cut at 16 bytes; shorter ones are NUL-filled, and a name of exactly 16
    // bytes has no terminator.
    for (std::size_t i = 0; i < 16; ++i) c.push_back(i < n.size() ? static_cast<std::uint8_t>(n[i]) : 0);
  }
  void put16(std::vector<std::uint8_t>& c, std::uint16_t v) const { putN(c, v, 2); }
  void put32(std::vector<std::uint8_t>& c, std::uint32_t v) const { putN(c, v, 4); }
  void put64(std::vector<std::uint8_t>& c, std::uint64_t v) const { putN(c, v, 8); }
  void putN(std::vector<std::uint8_t>& c, std::uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) {
      // 0x01020304 is written as 04 03 02 01 in little-endian order and as 01 02 03 04 in
      // big-endian order.
      int shift = e_ == support::Endian::Little ? 8 * i : 8 * (n - 1 - i);
      c.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }

  bool is64_;
  support::Endian e_;
  std::uint32_t cputype_ = extractor::macho::CPU_TYPE_X86_64;
  std::uint32_t filetype_ = extractor::macho::MH_EXECUTE;
  // When empty, build takes the value from count_ or from cmds_.size().
  std::optional<std::uint32_t> ncmds_, sizeofcmds_;
  std::vector<std::uint8_t> cmds_;
  std::vector<std::uint8_t> data_;
  // Counts the commands added through finish or raw.
  std::uint32_t count_ = 0;
};

}  // namespace brastow::test
