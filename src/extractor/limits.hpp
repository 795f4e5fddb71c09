#pragma once
// What one hostile file may make the scan spend. A file can describe far
// more work than it holds (overlapping tables, one long string named from a
// million places, a compressed bomb), so every count, size or offset that the
// input controls and that a loop or an allocation follows is bounded here,
// by name, with the reason for its value. No real file comes near any of
// them: they only ever cut short the features, or refuse the content, of
// files built to stall the scan or exhaust its memory.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brastow::extractor {

// ---- Every format --------------------------------------------------------------

// Name text hashed into the feature bins per file, in each of the PE import,
// PE section-name, ELF symbol-name and Mach-O symbol-name steps. Distinct
// names may overlap (a million symbols pointing one byte apart into one long
// NUL-free run are a million long names sharing their tails; 65535 sections
// naming successive places of one 100 MiB string are terabytes of text), so
// hashing each would cost names times length. A large library holds a few
// megabytes of names. Past the budget, the step leaves the remaining names
// out (PE, ELF) or gives no values at all (Mach-O), as its header says.
inline constexpr std::uint64_t kMaxHashedNameBytes = std::uint64_t{256} << 20;

// A zstd frame names the window its decoder must keep, up to 2 GiB, whatever
// the size of the input: a 1 MiB file could make the decoder hold 128 MiB
// under the library's default limit. Toolchains compress debug sections at
// ordinary levels, which need windows of at most 8 MiB; a frame that asks for
// more than 32 MiB (2^25) is treated as a damaged content.
inline constexpr int kMaxZstdWindowLog = 25;

// ---- PE imports and exports -----------------------------------------------------

// A function text is cut to this many bytes, and no name is read further.
inline constexpr std::size_t kMaxFunctionName = 10000;

// The function texts a file can contribute are bounded only by its section
// data: overlapping lookup tables and megabyte library names can make one
// 100 MiB file describe terabytes of "library:function" text. The import
// walk ends at the first text that would pass kMaxHashedNameBytes of text in
// all or this many texts; later texts and libraries are left out.
inline constexpr std::uint64_t kMaxImportTexts = 10'000'000;

// The distinct lower-cased library names are the one thing the import step
// keeps; real executables import a few hundred libraries at most, and the cap
// keeps a table of millions of one-function libraries from turning into
// hundreds of megabytes of set.
inline constexpr std::size_t kMaxLibraries = 65536;

// The import walk remembers the lower-cased library name found at this many
// places of the section; a name at a further place is lower-cased and hashed
// again each time it is named, charged to kMaxHashedNameBytes, so the cache
// bounds memory and the budget bounds time.
inline constexpr std::size_t kMaxCachedLibraryPlaces = 4096;

// A walk of a hostile import table can revisit the same lookup entries once
// per descriptor (a million descriptors into one long table). A section of
// the largest file the scan passes (100 MiB) holds at most 26,214,400
// four-byte entries, so a walk that reads each entry once stays far below
// this; beyond it the walk ends.
inline constexpr std::uint64_t kMaxLookupEntriesRead = std::uint64_t{64} << 20;

// Exported names are read only when the directory announces at most this many
// (a larger count gives none), each cut at kMaxExportNameBytes: real DLLs
// export a few thousand, and each name is resolved through the section table.
inline constexpr std::uint32_t kMaxExportNames = 10000;
inline constexpr std::uint32_t kMaxExportNameBytes = 256;

// ---- ELF decompression -------------------------------------------------------------

// A compressed content is inflated only to be counted, never kept, but a
// declared size above this is refused outright: no real section comes near it,
// and it bounds the time a decompression bomb can take.
inline constexpr std::uint64_t kMaxInflatedSize = 256ull << 20;

// Every compressed content of one file, its tables included, inflates to at
// most this many bytes in all: the per-section limit alone lets a small file
// name one stream from many sections and have each inflate it again. The
// budget is a floor plus a multiple of the file's size, capped.
//
// Real files stay far from it. The compressed debug files and objects of a
// Debian system inflate all their compressed sections together to at most 16
// times the file's size, and that in a file of 112 KiB; single sections reach
// 184 times, also in small files; above 1 MiB no file passes 3 times. The
// floor covers every small file whatever its ratios (a file that is all
// twentyfold sections up to 6 MiB), and the multiple is three times the
// highest ratio of the larger files.
//
// The cost is zlib's: about 5.5 ns per inflated byte for the streams of short
// matches that inflate the slowest (a fourfold stream of two random letters),
// 3 ns for zeros. The floor then costs at most 0.35 s, the multiple 0.55 s per
// 10 MiB of file, and the cap (the budget of a 96 MiB file) 6 s: each file
// within a second plus a second per 10 MiB of it, with room for a slower
// machine.
inline constexpr std::uint64_t kInflateBudgetFloor = 64ull << 20;
inline constexpr std::uint64_t kInflateBudgetPerFileByte = 10;
inline constexpr std::uint64_t kMaxInflateBudget = 1ull << 30;

// The decompression budget of a file of `fileSize` bytes.
constexpr std::uint64_t inflateBudget(std::uint64_t fileSize) {
  return fileSize >= (kMaxInflateBudget - kInflateBudgetFloor) / kInflateBudgetPerFileByte
             ? kMaxInflateBudget
             : kInflateBudgetFloor + kInflateBudgetPerFileByte * fileSize;
}

// Symbol and name tables must be held whole to be read at random. When such a
// table is compressed (no linker does this; SHF_ALLOC tables cannot be), it is
// inflated into memory only up to this size, so a bomb cannot exhaust memory.
// A symbol table and its names are held at once: two of these, with the
// process itself, stay inside the 32 MiB an extraction may use beyond the
// file.
inline constexpr std::uint64_t kMaxInflatedTable = 8ull << 20;
// The section-name table is inflated while parsing, before anything else: it
// always fits the budget, so only a fault of its own makes a file unreadable.
static_assert(kMaxInflatedTable <= kInflateBudgetFloor);

// ---- Mach-O load commands ----------------------------------------------------------

// Every segment's sections are counted, only the first this many listed: a
// 100 MiB file can announce 1.3 million section headers, 50 MiB of listing,
// while the features read ten.
inline constexpr std::size_t kMaxListedSections = 4096;

// LC_SYMTAB commands are 24 bytes, so a 100 MiB file can hold four million
// of them, and every one has its n_strx values checked. The checks wait in a
// list of at most this many distinct tables (1.5 MiB), which is checked and
// emptied whenever it fills: each batch costs one sweep over the entries its
// tables cover, and a file makes at most a few dozen batches.
inline constexpr std::size_t kMaxPendingStrxChecks = std::size_t{1} << 16;

}  // namespace brastow::extractor

namespace brastow::container {

// ---- Containers (archives, compressed files, disk images) ----------------------------
//
// What reading one file's containers may cost. A top-level file is one file
// of the walk; everything below it (members, containers inside containers)
// shares its budget. Each limit names a way an archive can make the scan do
// unbounded work, and what stopping there costs the user. The defaults are
// the product's; tests and the unpacking child pass smaller ones.
struct UnpackLimits {
  // Containers in one chain, the top-level file counted: the usual scanner
  // default. A self-including archive stops here at the latest.
  std::uint32_t maxDepth = 17;
  // Entries listed per top-level file, directories and other non-files
  // included, at every level: a flood of empty entries costs parsing only,
  // but parsing is what a header bomb makes expensive. A development
  // package's static libraries hold tens of thousands of object files, so
  // real packages stay well inside; the costliest headers to list (a zip's,
  // a seek and a read each) take about 8 us apiece, so a bomb of empty
  // entries ends here within about two seconds. Every entry also costs its
  // header's bytes: in a compressed stream those count as decompressed, so
  // a tar of empty entries meets the byte limit first.
  std::uint64_t maxMembers = 250000;
  // A member is examined as a file of the same bytes would be: its real size
  // is counted as it is decompressed, never taken from a header, and it stops
  // one byte past the size rule of a file (104857600).
  std::uint64_t maxMemberBytes = 104857600;
  // Bytes decompressed per top-level file, every level and every member
  // counted, also those read only to be passed over: a bomb's real cost.
  // Only bytes really produced count: the holes of a sparse member are not
  // decompressed (they count only where they are written out as zeros),
  // and a member whose head is neither an executable nor a container is
  // passed over unread where that costs a seek.
  std::uint64_t maxTotalBytes = std::uint64_t{400} << 20;
  // Nested containers that need to seek (zip, 7z, RAR, cab, xar read their
  // directories at the end) are held whole while they are read (opened from
  // memory, never written to disk); what a chain of them holds at once. Every
  // other nested container is read as a stream from its parent, whatever its
  // size, holding only its head. With one member of the size limit held
  // beside them, the reading process stays within 100 MiB + 64 MiB (the
  // decoders' own state included).
  std::uint64_t maxHeldBytes = std::uint64_t{48} << 20;
  // Executables per top-level file whose content still costs a request (one
  // already answered in the run or by the verdict cache costs none). At 55
  // requests per window, 200 keep the budget for about four windows; a zip of
  // 5,000 tiny executables would hold it for an hour and a half.
  std::uint64_t maxExecutablesSent = 200;

  // The reading process's address space: a member held whole (100 MiB),
  // the nested containers held (48 MiB) and the decoders' windows, the
  // largest common ones among them: zstd --ultra -22 (128 MiB), 7z's and
  // xz's -9 (64 MiB), RAR5's largest that libarchive accepts (64 MiB). That
  // is about 280 MiB at the worst common case; the rest is room for a
  // decoder at each level of a nest. A dictionary declared larger fails to
  // be allocated and the archive is an error, never a crash of the scan.
  std::uint64_t memoryBytes = std::uint64_t{512} << 20;

  // The reading process's time grows with the work it is given: a floor
  // that any small file is far inside (reading one takes milliseconds), and
  // more for each MiB it takes in (the file) and puts out (the members it
  // sends), up to a ceiling. So a 400-byte file that spins is stopped after
  // a few seconds, and a 100 MB package still gets the time its
  // decompression takes (1 s of processor time per MiB in is ten times what
  // xz, bzip2 or PPMd need for it). The clock is what the scan waits for it
  // (time the scan spends on a member it was sent is not counted), twice
  // the processor time, so a busy machine does not stop honest work.
  std::uint32_t cpuSeconds = 3;               // the floors
  std::chrono::milliseconds wallClock{5000};
  std::chrono::milliseconds cpuPerMiBIn{1000};  // per MiB taken in
  std::chrono::milliseconds cpuPerMiBOut{250};  // per MiB put out
  std::uint32_t maxCpuSeconds = 120;            // the ceiling; the clock's is twice this

  // The processor time for `in` bytes taken in and `out` put out, and the
  // time on the clock.
  std::chrono::milliseconds cpuAfter(std::uint64_t in, std::uint64_t out) const {
    return grown(std::chrono::seconds(cpuSeconds), in, out, 1, std::chrono::seconds(maxCpuSeconds));
  }
  std::chrono::milliseconds wallClockAfter(std::uint64_t in, std::uint64_t out) const {
    return grown(wallClock, in, out, 2, std::chrono::seconds(2 * std::uint64_t{maxCpuSeconds}));
  }

 private:
  std::chrono::milliseconds grown(std::chrono::milliseconds floor, std::uint64_t in, std::uint64_t out,
                                  std::int64_t times, std::chrono::milliseconds ceiling) const {
    // In KiB, so that neither the product nor the sum can overflow for any
    // file size.
    const std::int64_t kib = 1024;
    const auto more = times * (cpuPerMiBIn.count() * static_cast<std::int64_t>(std::min<std::uint64_t>(in >> 10, 1u << 30)) +
                               cpuPerMiBOut.count() * static_cast<std::int64_t>(std::min<std::uint64_t>(out >> 10, 1u << 30))) /
                      kib;
    return std::max(floor, std::min(ceiling, floor + std::chrono::milliseconds(more)));
  }
};

}  // namespace brastow::container
