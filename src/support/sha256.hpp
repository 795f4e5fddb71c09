#pragma once
// SHA-256 of a whole buffer, as 64 lower-case hexadecimal digits. The system's
// own implementation is used on each platform (OpenSSL's EVP on POSIX, CNG on
// Windows), both of which use the processor's SHA instructions when present.

#include <string>

#include "support/byte_reader.hpp"

namespace brastow::support {

std::string Sha256Hex(Bytes data);

}  // namespace brastow::support
