#pragma once
// What reading one file's containers may cost. A top-level file is one file
// of the walk; everything below it (members, containers inside containers)
// shares its budget. Each limit names a way an archive can make the scan do
// unbounded work, and what stopping there costs the user.

#include <chrono>
#include <cstdint>

namespace brastow::container {

struct UnpackLimits {
  // Containers in one chain, the top-level file counted: the usual scanner
  // default. A self-including archive stops here at the latest.
  std::uint32_t maxDepth = 17;
  // Entries listed per top-level file, directories and other non-files
  // included, at every level: a flood of empty entries costs parsing only,
  // but parsing is what a header bomb makes expensive.
  std::uint64_t maxMembers = 10000;
  // A member is examined as a file of the same bytes would be: its real size
  // is counted as it is decompressed, never taken from a header, and it stops
  // one byte past the size rule of a file (104857600).
  std::uint64_t maxMemberBytes = 104857600;
  // Bytes decompressed per top-level file, every level and every member
  // counted, also those read only to be passed over: a bomb's real cost.
  std::uint64_t maxTotalBytes = std::uint64_t{400} << 20;
  // Nested containers are held whole while they are read (they are opened
  // from memory, never written to disk); what a chain of them holds at once.
  // With one member of the size limit held beside them, the reading process
  // stays within 100 MiB + 64 MiB (the decoders' own state included).
  std::uint64_t maxHeldBytes = std::uint64_t{48} << 20;
  // Executables per top-level file whose content still costs a request (one
  // already answered in the run or by the verdict cache costs none). At 55
  // requests per window, 200 keep the budget for about four windows; a zip of
  // 5,000 tiny executables would hold it for an hour and a half.
  std::uint64_t maxExecutablesSent = 200;

  // The reading process: address space (a member held whole, nested
  // containers held, the decoders' dictionaries), processor time, and time
  // on the clock while the scan waits for it (time the scan spends on a
  // member it was sent is not counted).
  std::uint64_t memoryBytes = std::uint64_t{1} << 30;
  std::uint32_t cpuSeconds = 120;
  std::chrono::milliseconds wallClock{120000};
};

}  // namespace brastow::container
