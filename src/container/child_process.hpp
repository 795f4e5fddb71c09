#pragma once
// Running the unpacking child: one process per top-level file, its standard
// input the file itself, its standard output read back as it comes. The
// platform's part (child_process_posix.cpp, child_process_windows.cpp) holds
// the process, its limits (on Windows a job object with memory and
// processor-time limits; on POSIX the child sets rlimits on itself) and the
// clock: a child that keeps the scan waiting longer than its time is killed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::container {

// The limits grow with the work: each is a function of the bytes the child
// has taken in (the input file's size) and put out so far.
using TimeBudget = std::function<std::chrono::milliseconds(std::uint64_t in, std::uint64_t out)>;

struct ChildLimits {
  std::uint64_t memoryBytes = 0;
  // Processor time. The child sets the limit for what it takes in on itself
  // before it reads (on Windows the job holds it); the limit is raised here
  // as its output arrives.
  TimeBudget cpu;
  // Time the parent spends waiting for output; the time spent in onOutput
  // is not counted.
  TimeBudget wallClock;
};

struct ChildEnd {
  enum class Kind {
    Exited,     // `code` is its exit status
    Killed,     // ended by a signal (`code`) or, on Windows, a limit of its job
    OverTime,   // ended for reaching its processor-time limit
    TimedOut,   // killed for keeping the scan waiting
    Stopped,    // killed because onOutput said so
  };
  Kind kind = Kind::Exited;
  int code = 0;
  // The limits as they stood at the end, for the texts that name them.
  std::chrono::milliseconds cpuLimit{0}, wallClockLimit{0};
};

// The file a child reads: its native path and, when known (fileId not 0),
// which file it must be (device and file ID, as the scan found it).
struct ChildInput {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;
};

// Runs `program` with `args`, its standard input the file `input` (opened
// here, read only, a link there not followed), its standard error
// discarded. onOutput gets the output in order; false from it ends the
// child. An error when the file cannot be opened or the child cannot be
// started; when another file or a link is where `input` was found, the
// error says so and `replaced` (when given) is set.
support::Result<ChildEnd> runChild(const std::string& program, const std::vector<std::string>& args,
                                   const ChildInput& input, const ChildLimits& limits,
                                   const std::function<bool(support::Bytes)>& onOutput, bool* replaced = nullptr);

// The path of program `name` in the folder of the running executable
// (".exe" added on Windows).
std::string besideThisProgram(const std::string& name);

}  // namespace brastow::container
