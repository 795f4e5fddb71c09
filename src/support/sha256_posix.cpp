#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "support/sha256.hpp"

namespace brastow::support {

std::string Sha256Hex(Bytes data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // EVP_Digest cannot fail for SHA-256 on an in-memory buffer short of memory
  // exhaustion; treat that as fatal rather than send a wrong digest.
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

}  // namespace brastow::support
