#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdlib>

#include "support/sha256.hpp"

namespace brastow::support {

namespace {

// One algorithm provider for the process; CNG providers are thread-safe and
// opening one is far more expensive than hashing a small file.
BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) std::abort();
    return alg;
  }();
  return h;
}

}  // namespace

std::string Sha256Hex(Bytes data) {
  std::array<unsigned char, 32> md{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
  // BCryptHashData takes a 32-bit length: feed large buffers in pieces.
  const unsigned char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ULONG n = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
    if (BCryptHashData(hash, const_cast<PUCHAR>(p), n, 0) != 0) std::abort();
    p += n;
    left -= n;
  }
  if (BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0) != 0) std::abort();
  BCryptDestroyHash(hash);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace brastow::support
