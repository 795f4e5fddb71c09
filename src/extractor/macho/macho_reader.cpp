#include "extractor/macho/macho_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>

namespace brastow::extractor {

using support::Bytes;
using support::ByteReader;
using support::Endian;
using support::Error;
using support::Result;

namespace {

// Sizes of the fixed structures of the format.
constexpr std::uint64_t kHeader32Size = 28;
constexpr std::uint64_t kHeader64Size = 32;
constexpr std::uint64_t kSegment32Size = 56;
constexpr std::uint64_t kSegment64Size = 72;
constexpr std::uint64_t kSection32Size = 68;
constexpr std::uint64_t kSection64Size = 80;
constexpr std::uint64_t kSymtabCommandSize = 24;
constexpr std::uint64_t kDysymtabCommandSize = 80;
constexpr std::uint64_t kDylibCommandSize = 24;
constexpr std::uint64_t kRpathCommandSize = 12;
constexpr std::uint64_t kRelocationSize = 8;
constexpr std::uint64_t kIndirectEntrySize = 4;

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string dec(std::uint64_t v) { return std::to_string(v); }

// A run of zero bytes can always be read, wherever it is said to start.
bool readable(Bytes data, std::uint64_t offset, std::uint64_t size) {
  return size == 0 || support::inRange(offset, size, data.size());
}

Bytes spanOrEmpty(Bytes data, std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return {};
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

std::string_view textUpToNul(Bytes b) {
  const auto* p = reinterpret_cast<const char*>(b.data());
  const void* nul = b.empty() ? nullptr : std::memchr(p, 0, b.size());
  return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : b.size()};
}

std::string commandName(std::uint32_t cmd) {
  switch (cmd) {
    case kLcSegment: return "LC_SEGMENT";
    case kLcSymtab: return "LC_SYMTAB";
    case kLcDysymtab: return "LC_DYSYMTAB";
    case kLcLoadDylib: return "LC_LOAD_DYLIB";
    case kLcSegment64: return "LC_SEGMENT_64";
    case kLcRpath: return "LC_RPATH";
    default: return "command " + hex(cmd);
  }
}

// One LC_SYMTAB whose every n_strx must lie below its strsize.
struct StrxCheck {
  std::uint64_t symoff;
  std::uint32_t nsyms;
  std::uint32_t strsize;
  std::uint32_t command;  // load-command index, for the error text
};

Error strxError(const StrxCheck& c, std::uint64_t symbol, std::uint32_t strx) {
  return Error("LC_SYMTAB (load command " + dec(c.command) + "): symbol " + dec(symbol) +
               " has n_strx " + hex(strx) + ", not below strsize " + hex(c.strsize));
}

constexpr std::uint64_t kStrxBlock = 64;

// Checks n_strx of every symbol of every LC_SYMTAB. One table is checked
// directly. A hostile file may instead hold many LC_SYMTAB commands (24 bytes
// each) over the same huge table, which checked one by one would cost commands
// times symbols. So tables whose entries lie on the same stride are checked
// together, in one sweep over the entries with a stack of running maxima that
// answers "largest n_strx of a range" for each table as the sweep passes its
// end. The stack holds the maxima of blocks of kStrxBlock entries, not of
// single entries: a table of strictly falling n_strx would otherwise keep one
// index per entry (35 MiB for a 100 MiB file); the partial blocks at a
// range's two ends are read directly. Time: the entries covered plus
// 2 x kStrxBlock per table; memory: one record per block.
std::optional<Error> checkStrx(Bytes data, Endian e, std::uint32_t entrySize,
                               std::vector<StrxCheck>& checks) {
  auto value = [&](std::uint64_t pos) {
    return support::loadUnchecked<std::uint32_t>(data.data() + pos, e);
  };
  auto direct = [&](const StrxCheck& c) -> std::optional<Error> {
    for (std::uint32_t k = 0; k < c.nsyms; ++k) {
      std::uint32_t v = value(c.symoff + std::uint64_t{k} * entrySize);
      if (v >= c.strsize) return strxError(c, k, v);
    }
    return std::nullopt;
  };
  // Commands over the same table need one check; the first of them is the
  // one an error names.
  std::sort(checks.begin(), checks.end(), [](const StrxCheck& a, const StrxCheck& b) {
    return std::tie(a.symoff, a.nsyms, a.strsize, a.command) <
           std::tie(b.symoff, b.nsyms, b.strsize, b.command);
  });
  checks.erase(std::unique(checks.begin(), checks.end(),
                           [](const StrxCheck& a, const StrxCheck& b) {
                             return a.symoff == b.symoff && a.nsyms == b.nsyms &&
                                    a.strsize == b.strsize;
                           }),
               checks.end());
  if (checks.size() == 1) return direct(checks[0]);

  // Entry j of residue class r lies at r + j * entrySize.
  auto residue = [&](const StrxCheck& c) { return c.symoff % entrySize; };
  auto first = [&](const StrxCheck& c) { return c.symoff / entrySize; };
  auto end = [&](const StrxCheck& c) { return first(c) + c.nsyms; };
  std::sort(checks.begin(), checks.end(), [&](const StrxCheck& a, const StrxCheck& b) {
    return residue(a) != residue(b) ? residue(a) < residue(b) : end(a) < end(b);
  });

  // The largest value of a run of entries, at its last place when it occurs
  // more than once (the symbol an error names).
  struct Peak {
    std::uint64_t at;  // entry index relative to lo
    std::uint32_t value;
  };
  std::vector<Peak> stack;  // one per completed block still a maximum: values strictly falling
  for (std::size_t g = 0; g < checks.size();) {
    std::size_t gEnd = g;
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
    while (gEnd < checks.size() && residue(checks[gEnd]) == residue(checks[g])) {
      lo = std::min(lo, first(checks[gEnd]));
      hi = std::max(hi, end(checks[gEnd]));
      ++gEnd;
    }
    const std::uint64_t r = residue(checks[g]);
    if (gEnd - g == 1 || hi - lo > std::numeric_limits<std::uint32_t>::max()) {
      for (std::size_t i = g; i < gEnd; ++i)
        if (auto err = direct(checks[i])) return err;
      g = gEnd;
      continue;
    }
    // Every entry between lo and hi lies between two entries that were
    // checked to be inside the file, so the sweep reads inside it too.
    auto at = [&](std::uint64_t rel) { return value(r + (lo + rel) * entrySize); };
    auto peakOf = [&](std::uint64_t from, std::uint64_t to) {  // from < to
      Peak p{from, at(from)};
      for (std::uint64_t k = from + 1; k < to; ++k)
        if (const std::uint32_t v = at(k); v >= p.value) p = {k, v};
      return p;
    };
    stack.clear();
    Peak block{0, 0};
    std::size_t q = g;
    for (std::uint64_t j = 0; j < hi - lo && q < gEnd; ++j) {
      const std::uint32_t v = at(j);
      if (j % kStrxBlock == 0 || v >= block.value) block = {j, v};
      if ((j + 1) % kStrxBlock == 0) {
        while (!stack.empty() && stack.back().value <= block.value) stack.pop_back();
        stack.push_back(block);
      }
      for (; q < gEnd && end(checks[q]) - lo == j + 1; ++q) {
        const std::uint64_t a = first(checks[q]) - lo, last = j;
        const std::uint64_t headEnd = (a / kStrxBlock + 1) * kStrxBlock;
        Peak max;
        if (headEnd > last) {
          max = peakOf(a, last + 1);
        } else {
          // The head block's part, the completed blocks after it, then the
          // tail block's part: a later part wins a tie.
          max = peakOf(a, headEnd);
          auto it = std::lower_bound(stack.begin(), stack.end(), headEnd,
                                     [](const Peak& p, std::uint64_t x) { return p.at < x; });
          if (it != stack.end() && it->value >= max.value) max = *it;
          const Peak tail = peakOf(last / kStrxBlock * kStrxBlock, last + 1);
          if (tail.value >= max.value) max = tail;
        }
        if (max.value >= checks[q].strsize) return strxError(checks[q], max.at - a, max.value);
      }
    }
    g = gEnd;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t MachOSymtab::strx(std::uint32_t i) const {
  return support::loadUnchecked<std::uint32_t>(entries.data() + std::uint64_t{i} * entrySize,
                                               endian);
}

std::string_view MachOSymtab::rawName(std::uint32_t i) const {
  return textUpToNul(strings.subspan(strx(i)));
}

std::string_view MachOSymtab::name(std::uint32_t i) const { return machOSymbolName(rawName(i)); }

std::string_view machOSymbolName(std::string_view raw) {
  if (!raw.empty() && raw[0] == '_' && raw.find('.') != std::string_view::npos)
    raw.remove_prefix(1);
  return raw;
}

Result<Bytes> MachOFile::sectionData(const MachOSection& s) const {
  if (s.size == 0) return Bytes{};
  if (auto b = support::slice(data, s.offset, s.size)) return *b;
  return Error("section " + std::string(s.name) + ": offset " + hex(s.offset) + " + size " +
               hex(s.size) + " is past the end of the file (" + hex(data.size()) + ")");
}

void MachOFile::forEachLoadDylib(const std::function<void(std::string_view)>& f) const {
  // The area was validated by ParseMachO: every command up to commandCount is
  // at least 8 bytes, fits the area, and an LC_LOAD_DYLIB holds its name offset
  // below its size. Names end inside their command, so the walk and the names
  // together read the area once.
  std::uint64_t pos = 0;
  for (std::uint32_t i = 0; i < commandCount; ++i) {
    Bytes cmd = loadCommands.subspan(static_cast<std::size_t>(pos));
    const auto type = support::loadUnchecked<std::uint32_t>(cmd.data(), endian);
    const auto size = support::loadUnchecked<std::uint32_t>(cmd.data() + 4, endian);
    cmd = cmd.first(size);
    if (type == kLcLoadDylib) {
      const auto nameOffset = support::loadUnchecked<std::uint32_t>(cmd.data() + 8, endian);
      f(textUpToNul(cmd.subspan(nameOffset)));
    }
    pos += size;
  }
}

Result<MachOFile> ParseMachO(Bytes data) {
  MachOFile file;
  file.data = data;

  // The magic decides the byte order: FE ED FA CE/CF read big-endian, CE/CF FA
  // ED FE little-endian. The lowest bit marks the 64-bit form.
  if (data.size() < 4) return Error("file of " + dec(data.size()) + " bytes has no magic number");
  const auto be = support::loadUnchecked<std::uint32_t>(data.data(), Endian::Big);
  const auto le = support::loadUnchecked<std::uint32_t>(data.data(), Endian::Little);
  if ((be & ~1u) == kMachOMagic32) {
    file.endian = Endian::Big;
    file.magic = be;
  } else if ((le & ~1u) == kMachOMagic32) {
    file.endian = Endian::Little;
    file.magic = le;
  } else {
    return Error("magic number " + hex(be) + " (big-endian reading) matches neither byte order");
  }
  const bool is64 = file.is64();
  const std::uint64_t headerSize = is64 ? kHeader64Size : kHeader32Size;

  ByteReader hdr(data, 4, file.endian);
  file.cputype = hdr.u32();
  hdr.skip(4);  // cpusubtype
  file.filetype = hdr.u32();
  const std::uint32_t ncmds = hdr.u32();
  const std::uint32_t sizeofcmds = hdr.u32();
  if (!hdr.ok() || data.size() < headerSize)
    return Error("file of " + dec(data.size()) + " bytes is shorter than the " + dec(headerSize) +
                 "-byte header");
  auto area = support::slice(data, headerSize, sizeofcmds);
  if (!area)
    return Error("sizeofcmds " + hex(sizeofcmds) + ": the load commands run past the end of the file (" +
                 hex(data.size()) + ")");
  file.loadCommands = *area;
  file.commandCount = ncmds;

  // Each section header takes at least 68 bytes of the area: reserving for
  // that many at once keeps the list from growing by copies.
  file.sections.reserve(
      std::min<std::size_t>(static_cast<std::size_t>(area->size() / kSection32Size), kMaxListedSections));
  const std::uint32_t entrySize = is64 ? 16 : 12;
  std::vector<StrxCheck> strxChecks;
  std::optional<Error> strxFault;

  // Every command takes at least 8 bytes of the area, so the walk is linear
  // in sizeofcmds, section headers included (each lies in its command);
  // LC_SYMTAB checks go through the batches of checkStrx.
  std::uint64_t pos = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    const std::uint64_t left = area->size() - pos;
    // Error texts are built only on failure: a hostile area holds millions of commands.
    auto at = [&] { return "load command " + dec(i) + " at offset " + hex(headerSize + pos); };
    if (left < 8)
      return Error(at() + ": only " + dec(left) + " bytes left of sizeofcmds " + hex(sizeofcmds) +
                   ", " + dec(ncmds) + " commands announced");
    ByteReader c(*area, pos, file.endian);
    const std::uint32_t cmd = c.u32();
    const std::uint32_t cmdsize = c.u32();
    if (cmdsize < 8) return Error(at() + ": cmdsize " + dec(cmdsize) + " is below 8");
    if (cmdsize > left)
      return Error(at() + ": cmdsize " + hex(cmdsize) + " runs past the load-command area (" +
                   hex(left) + " bytes left)");
    const Bytes body = area->subspan(static_cast<std::size_t>(pos), cmdsize);
    auto what = [&] { return commandName(cmd) + " (load command " + dec(i) + ")"; };
    auto tooShort = [&](std::uint64_t need) {
      return Error(what() + ": cmdsize " + dec(cmdsize) + " is too short for its " + dec(need) +
                   "-byte structure");
    };
    ByteReader r(body, 8, file.endian);

    switch (cmd) {
      case kLcSegment:
      case kLcSegment64: {
        const bool seg64 = cmd == kLcSegment64;
        const std::uint64_t segSize = seg64 ? kSegment64Size : kSegment32Size;
        const std::uint64_t sectSize = seg64 ? kSection64Size : kSection32Size;
        if (cmdsize < segSize) return tooShort(segSize);
        r.skip(16);  // segname
        std::uint64_t fileoff = 0, filesize = 0;
        if (seg64) {
          r.skip(16);  // vmaddr, vmsize
          fileoff = r.u64();
          filesize = r.u64();
        } else {
          r.skip(8);
          fileoff = r.u32();
          filesize = r.u32();
        }
        r.skip(8);  // maxprot, initprot
        const std::uint32_t nsects = r.u32();
        r.skip(4);  // flags
        if (static_cast<std::int64_t>(fileoff) < 0)
          return Error(what() + ": fileoff " + hex(fileoff) + " is negative");
        if (static_cast<std::int64_t>(filesize) < 0)
          return Error(what() + ": filesize " + hex(filesize) + " is negative");
        if (std::uint64_t{nsects} * sectSize > cmdsize - segSize)
          return Error(what() + ": cmdsize " + dec(cmdsize) + " is too short for " + dec(nsects) +
                       " section headers of " + dec(sectSize) + " bytes");
        for (std::uint32_t k = 0; k < nsects; ++k) {
          MachOSection s;
          Bytes sectname = r.bytes(16);
          s.name = textUpToNul(sectname);
          r.skip(16);  // segname
          if (seg64) {
            s.addr = r.u64();
            s.size = r.u64();
          } else {
            s.addr = r.u32();
            s.size = r.u32();
          }
          s.offset = r.u32();
          r.skip(4);  // align
          const std::uint32_t reloff = r.u32();
          const std::uint32_t nreloc = r.u32();
          s.flags = r.u32();
          r.skip(seg64 ? 12 : 8);  // reserved fields
          if (!readable(data, reloff, std::uint64_t{nreloc} * kRelocationSize))
            return Error(what() + ", section " + dec(k) + " (" + std::string(s.name) + "): " +
                         dec(nreloc) + " relocation entries at reloff " + hex(reloff) +
                         " run past the end of the file (" + hex(data.size()) + ")");
          ++file.sectionCount;
          file.sectionSizeSum += s.size;
          if (file.sections.size() < kMaxListedSections) file.sections.push_back(s);
        }
        break;
      }
      case kLcSymtab: {
        if (cmdsize < kSymtabCommandSize) return tooShort(kSymtabCommandSize);
        const std::uint32_t symoff = r.u32();
        const std::uint32_t nsyms = r.u32();
        const std::uint32_t stroff = r.u32();
        const std::uint32_t strsize = r.u32();
        const std::uint64_t symBytes = std::uint64_t{nsyms} * entrySize;
        if (!readable(data, symoff, symBytes))
          return Error(what() + ": " + dec(nsyms) + " symbols of " + dec(entrySize) +
                       " bytes at symoff " + hex(symoff) + " run past the end of the file (" +
                       hex(data.size()) + ")");
        if (!readable(data, stroff, strsize))
          return Error(what() + ": strsize " + hex(strsize) + " at stroff " + hex(stroff) +
                       " runs past the end of the file (" + hex(data.size()) + ")");
        MachOSymtab t;
        t.entries = spanOrEmpty(data, symoff, symBytes);
        t.strings = spanOrEmpty(data, stroff, strsize);
        t.count = nsyms;
        t.entrySize = entrySize;
        t.endian = file.endian;
        file.symtab = t;
        if (nsyms > 0 && !strxFault) {
          const StrxCheck check{symoff, nsyms, strsize, i};
          const bool repeat = !strxChecks.empty() && strxChecks.back().symoff == symoff &&
                              strxChecks.back().nsyms == nsyms &&
                              strxChecks.back().strsize == strsize;
          if (!repeat) strxChecks.push_back(check);
          if (strxChecks.size() == kMaxPendingStrxChecks) {
            strxFault = checkStrx(data, file.endian, entrySize, strxChecks);
            strxChecks.clear();
          }
        }
        break;
      }
      case kLcDysymtab: {
        if (cmdsize < kDysymtabCommandSize) return tooShort(kDysymtabCommandSize);
        if (!file.symtab) return Error(what() + " comes before any LC_SYMTAB");
        r.skip(16);  // ilocalsym, nlocalsym, iextdefsym, nextdefsym
        MachODysymtab d;
        d.iundefsym = r.u32();
        d.nundefsym = r.u32();
        r.skip(24);  // tocoff .. nextrefsyms
        const std::uint32_t indirectsymoff = r.u32();
        const std::uint32_t nindirectsyms = r.u32();
        const std::uint32_t count = file.symtab->count;
        // In 64 bits: a 32-bit sum would wrap and let a huge range pass.
        if (d.iundefsym > count || std::uint64_t{d.iundefsym} + d.nundefsym > count)
          return Error(what() + ": undefined symbols " + dec(d.iundefsym) + " + " +
                       dec(d.nundefsym) + " do not fit the " + dec(count) +
                       " symbols of the symbol table");
        if (!readable(data, indirectsymoff, std::uint64_t{nindirectsyms} * kIndirectEntrySize))
          return Error(what() + ": " + dec(nindirectsyms) + " indirect symbols at indirectsymoff " +
                       hex(indirectsymoff) + " run past the end of the file (" +
                       hex(data.size()) + ")");
        file.dysymtab = d;
        break;
      }
      case kLcLoadDylib:
      case kLcRpath: {
        const std::uint64_t need = cmd == kLcLoadDylib ? kDylibCommandSize : kRpathCommandSize;
        if (cmdsize < need) return tooShort(need);
        const std::uint32_t nameOffset = r.u32();
        if (nameOffset >= cmdsize)
          return Error(what() + ": " + (cmd == kLcLoadDylib ? "name" : "path") + " offset " +
                       dec(nameOffset) + " is not below cmdsize " + dec(cmdsize));
        break;
      }
      default:
        break;
    }
    pos += cmdsize;
  }

  // A bad n_strx is reported after every fault of the command walk, as if all
  // tables were checked at its end.
  if (!strxFault && !strxChecks.empty())
    strxFault = checkStrx(data, file.endian, entrySize, strxChecks);
  if (strxFault) return *strxFault;
  return file;
}

}  // namespace brastow::extractor
