#pragma once
// The limits the unpacking child puts on itself before it reads a byte of
// its input: address space and processor time (Linux: setrlimit; on Windows
// the parent's job object sets them), no file may be written, no core dump.

#include <cstdint>

namespace brastow::container {

// False when a limit could not be set; the child then reads nothing. The
// processor time is a soft limit the parent may raise as output arrives, up
// to the hard one; past the soft one the process ends.
bool limitThisProcess(std::uint64_t memoryBytes, std::uint32_t cpuSeconds, std::uint32_t maxCpuSeconds);

// The size of the file on standard input (0 when it is not one).
std::uint64_t standardInputSize();

// Confines this process for the rest of its life, before the first byte of
// its input is read: it keeps its standard streams and closes every other
// descriptor, empties its environment (an API key the scan was given among
// it), and from then on can only read its input, compute, write its output
// and exit. Linux: no new privileges, then a seccomp allow-list; every other
// call (open, exec, fork, socket, ptrace, raising its own limits, ...) fails
// with EPERM. On Windows the parent starts it confined (a restricted token
// at low integrity in a job object, an empty environment, its pipes only),
// and this checks nothing more. False: the child must read nothing.
bool confineThisProcess();

// Standard input and output as raw bytes (Windows' text mode would turn
// the records' bytes into something else).
void useBinaryStandardStreams();

}  // namespace brastow::container
