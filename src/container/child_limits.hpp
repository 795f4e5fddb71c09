#pragma once
// The limits the unpacking child puts on itself before it reads a byte of
// its input: address space and processor time (Linux: setrlimit; on Windows
// the parent's job object sets them), no file may be written, no core dump.

#include <cstdint>

namespace brastow::container {

// False when a limit could not be set; the child then reads nothing.
bool limitThisProcess(std::uint64_t memoryBytes, std::uint32_t cpuSeconds);

// Standard input and output as raw bytes (Windows' text mode would turn
// the records' bytes into something else).
void useBinaryStandardStreams();

}  // namespace brastow::container
