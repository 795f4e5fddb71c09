#include "extractor/formats.hpp"

#include <cstdint>
#include <cstring>

namespace brastow::extractor {
namespace {

bool startsWith(support::Bytes b, std::size_t at, const char* magic, std::size_t n) {
  return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
}

// The executables need four bytes at least: a shorter content is "too
// small" before any of them is asked.
bool isPE(support::Bytes b) { return b.size() >= 4 && b[0] == 0x4D && b[1] == 0x5A; }
bool isELF(support::Bytes b) { return b.size() >= 4 && startsWith(b, 0, "\x7F" "ELF", 4); }
// Both byte orders; the fourth byte (32 or 64 bit) is not examined.
bool isMachO(support::Bytes b) {
  return b.size() >= 4 && (startsWith(b, 0, "\xFE\xED\xFA", 3) || startsWith(b, 0, "\xCE\xFA\xED", 3) ||
                           startsWith(b, 0, "\xCF\xFA\xED", 3));
}

// A local file header, the end record of an empty archive, or the marker a
// split archive begins with.
bool isZip(support::Bytes b) {
  return startsWith(b, 0, "PK\x03\x04", 4) || startsWith(b, 0, "PK\x05\x06", 4) || startsWith(b, 0, "PK\x07\x08", 4);
}
bool is7z(support::Bytes b) { return startsWith(b, 0, "7z\xBC\xAF\x27\x1C", 6); }
bool isRar(support::Bytes b) {
  return startsWith(b, 0, "Rar!\x1A\x07\x00", 7) || startsWith(b, 0, "Rar!\x1A\x07\x01\x00", 8);
}
bool isCab(support::Bytes b) { return startsWith(b, 0, "MSCF\0\0\0\0", 8); }
bool isXar(support::Bytes b) { return startsWith(b, 0, "xar!", 4); }
bool isAr(support::Bytes b) { return startsWith(b, 0, "!<arch>\n", 8); }
// POSIX ("ustar\0") and GNU ("ustar  \0") headers both have "ustar" here.
bool isTar(support::Bytes b) { return startsWith(b, 257, "ustar", 5); }
// The three text forms and the old binary form in either byte order.
bool isCpio(support::Bytes b) {
  return startsWith(b, 0, "070701", 6) || startsWith(b, 0, "070702", 6) || startsWith(b, 0, "070707", 6) ||
         startsWith(b, 0, "\xC7\x71", 2) || startsWith(b, 0, "\x71\xC7", 2);
}
bool isIso9660(support::Bytes b) { return startsWith(b, 0x8001, "CD001", 5); }
// Deflate is the only method gzip defines.
bool isGzip(support::Bytes b) { return startsWith(b, 0, "\x1F\x8B\x08", 3); }
bool isBzip2(support::Bytes b) { return startsWith(b, 0, "BZh", 3) && b.size() > 3 && b[3] >= '1' && b[3] <= '9'; }
bool isXz(support::Bytes b) { return startsWith(b, 0, "\xFD" "7zXZ\0", 6); }
bool isZstd(support::Bytes b) { return startsWith(b, 0, "\x28\xB5\x2F\xFD", 4); }
bool isLz4(support::Bytes b) { return startsWith(b, 0, "\x04\x22\x4D\x18", 4); }

using Plain = PEResult (*)(support::Bytes);
using WithDigest = PEResult (*)(support::Bytes, DigestTask&);

constexpr ContentFormat kFormats[] = {
    {"PE", ContentKind::Executable, isPE, static_cast<Plain>(ExtractPE), static_cast<WithDigest>(ExtractPE)},
    {"ELF", ContentKind::Executable, isELF, static_cast<Plain>(ExtractELF), static_cast<WithDigest>(ExtractELF)},
    {"Mach-O", ContentKind::Executable, isMachO, static_cast<Plain>(ExtractMachO), static_cast<WithDigest>(ExtractMachO)},
    {"zip", ContentKind::Container, isZip, nullptr, nullptr},
    {"7z", ContentKind::Container, is7z, nullptr, nullptr},
    {"RAR", ContentKind::Container, isRar, nullptr, nullptr},
    {"cab", ContentKind::Container, isCab, nullptr, nullptr},
    {"xar", ContentKind::Container, isXar, nullptr, nullptr},
    {"ar", ContentKind::Container, isAr, nullptr, nullptr},
    {"tar", ContentKind::Container, isTar, nullptr, nullptr},
    {"cpio", ContentKind::Container, isCpio, nullptr, nullptr},
    {"ISO 9660", ContentKind::Container, isIso9660, nullptr, nullptr},
    {"gzip", ContentKind::Container, isGzip, nullptr, nullptr},
    {"bzip2", ContentKind::Container, isBzip2, nullptr, nullptr},
    {"xz", ContentKind::Container, isXz, nullptr, nullptr},
    {"zstd", ContentKind::Container, isZstd, nullptr, nullptr},
    {"lz4", ContentKind::Container, isLz4, nullptr, nullptr},
};

}  // namespace

std::span<const ContentFormat> contentFormats() { return kFormats; }

const ContentFormat* recogniseContent(support::Bytes head) {
  for (const ContentFormat& f : kFormats)
    if (f.matches(head)) return &f;
  return nullptr;
}

}  // namespace brastow::extractor
