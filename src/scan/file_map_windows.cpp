#include "scan/file_map.hpp"

namespace brastow::scan {

// Windows reads files instead of mapping them. A mapped view whose page
// cannot be read in (a network drive gone, a bad sector) raises an in-page
// error in whichever thread touches it, the digest thread included; unlike a
// POSIX mapping, a view cannot have other pages put over part of it from a
// handler, and the compilers used here offer no structured exception handling
// to catch the error around the extraction. A read reports the same failure
// as an error.
std::unique_ptr<FileMapping> FileMapping::map(std::intptr_t, std::uint64_t, std::uint64_t,
                                              const std::string&) { return nullptr; }

FileMapping::~FileMapping() = default;

bool FileMapping::changed() const { return false; }

}  // namespace brastow::scan
