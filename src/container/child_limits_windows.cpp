#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "container/child_limits.hpp"

namespace brastow::container {

// The job object the parent starts this process in holds its memory and
// processor-time limits; a process cannot set them on itself.
bool limitThisProcess(std::uint64_t, std::uint32_t, std::uint32_t) { return true; }

std::uint64_t standardInputSize() {
  LARGE_INTEGER size{};
  return GetFileSizeEx(GetStdHandle(STD_INPUT_HANDLE), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

// The parent's restricted token, job object, empty environment block and
// list of inherited handles are the confinement.
bool confineThisProcess() { return true; }

void useBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace brastow::container
