/*
 * Checks that recogniseContent names a format from a buffer's leading bytes alone, returns nullptr
 * when nothing matches or the input ends before a magic is complete, and that a recognised format
 * has an extract function exactly when its kind is Executable.
 */
#include "extractor/formats.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brastow::extractor {
namespace {

// Reinterprets the string's chars as uint8_t over size() bytes, so embedded NUL bytes in the magic
// strings reach the recogniser.
support::Bytes bytesOf(const std::string& s) {
  return support::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(FormatsTest, EachKindIsKnownByItsLeadingBytesAlone) {
  // A 512-byte zero block with "ustar" and its NUL at offset 257; the explicit length 6 keeps that
  // NUL, which a plain C string would drop.
  std::string tar(512, '\0');
  tar.replace(257, 6, std::string("ustar\0", 6));
  // Sized to end exactly after the five magic bytes at 0x8001, so the copy cut by one byte further
  // down lacks the last byte of the magic.
  std::string iso(0x8001 + 5, '\0');
  iso.replace(0x8001, 5, "CD001");
  const struct {
    std::string head;
    const char* name;  // nullptr: none
  } cases[] = {
      {std::string("MZ\0\0", 4), "PE"},
      {"MZPK\x03\x04", "PE"},  // a self-extracting archive is an executable
      {"\x7F" "ELF", "ELF"},
      {"\xCF\xFA\xED\xFE", "Mach-O"},
      {"\xCA\xFE\xBA\xBE", nullptr},
      {"PK\x03\x04....", "zip"},
      {"PK\x05\x06....", "zip"},
      {"7z\xBC\xAF\x27\x1C..", "7z"},
      {std::string("Rar!\x1A\x07\x00", 7), "RAR"},
      {std::string("Rar!\x1A\x07\x01\x00", 8), "RAR"},
      {std::string("MSCF\0\0\0\0", 8), "cab"},
      {"xar!....", "xar"},
      {"!<arch>\ndebian", "ar"},
      {tar, "tar"},
      {std::string(300, 'x'), nullptr},
      {"070701000", "cpio"},
      {iso, "ISO 9660"},
      {iso.substr(0, iso.size() - 1), nullptr},  // cut before its magic ends
      {std::string("\x1F\x8B\x08\x00", 4), "gzip"},
      {std::string("\x1F\x8B\x07\x00", 4), nullptr},
      {"BZh9", "bzip2"},
      {"BZhx", nullptr},
      {std::string("\xFD" "7zXZ\0", 6), "xz"},
      {"\x28\xB5\x2F\xFD", "zstd"},
      {"\x04\x22\x4D\x18", "lz4"},
      {"", nullptr},
  };
  // Streaming c.head on failure shows the offending bytes, since unrecognised cases have no name
  // to print.
  for (const auto& c : cases) {
    const ContentFormat* f = recogniseContent(bytesOf(c.head));
    if (c.name == nullptr) {
      EXPECT_EQ(f, nullptr) << c.head;
    } else {
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_STREQ(f->name, c.name);
      // Ties the two fields together: only executables carry an extractor, and every executable
      // does.
      EXPECT_EQ(f->kind == ContentKind::Executable, f->extract != nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace brastow::extractor
