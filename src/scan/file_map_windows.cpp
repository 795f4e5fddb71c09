#include <windows.h>

#include "scan/file_map.hpp"

namespace brastow::scan {

// Windows reads files instead of mapping them. A mapped view whose page
// cannot be read in (a network drive gone, a bad sector) raises an in-page
// error in whichever thread touches it, the digest thread included; unlike a
// POSIX mapping, a view cannot have other pages put over part of it from a
// handler, and the compilers used here offer no structured exception handling
// to catch the error around the extraction. A read reports the same failure
// as an error.
std::unique_ptr<FileMapping> FileMapping::map(std::intptr_t, const FileStamp&, std::uint64_t, std::uint64_t,
                                              const std::string&) { return nullptr; }

std::optional<FileStamp> stampOf(std::intptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  FILE_BASIC_INFO basic;
  LARGE_INTEGER size;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) || !GetFileSizeEx(h, &size) ||
      size.QuadPart < 0)
    return std::nullopt;
  // FILETIME counts 100 ns steps; only equality matters here.
  return FileStamp{static_cast<std::uint64_t>(size.QuadPart), basic.LastWriteTime.QuadPart * 100,
                   basic.ChangeTime.QuadPart * 100};
}

FileMapping::~FileMapping() = default;

bool FileMapping::changed() const { return false; }

}  // namespace brastow::scan
