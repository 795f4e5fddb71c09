#include "extractor/feature_hashing.hpp"

#include <bit>

#include "support/byte_reader.hpp"

namespace brastow::extractor {

std::int32_t murmurhash3X86_32(std::string_view key, std::uint32_t seed) {
  constexpr std::uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  const auto* p = reinterpret_cast<const std::uint8_t*>(key.data());
  const std::size_t len = key.size();
  const std::size_t blocks = len / 4;
  std::uint32_t h1 = seed;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint32_t k1 = support::loadUnchecked<std::uint32_t>(p + 4 * i, support::Endian::Little);
    k1 *= c1;
    k1 = std::rotl(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = std::rotl(h1, 13);
    h1 = h1 * 5 + 0xe6546b64;
  }
  const std::uint8_t* tail = p + blocks * 4;
  std::uint32_t k1 = 0;
  switch (len & 3) {
    case 3: k1 ^= static_cast<std::uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= static_cast<std::uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = std::rotl(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }
  h1 ^= static_cast<std::uint32_t>(len);
  h1 ^= h1 >> 16;
  h1 *= 0x85ebca6b;
  h1 ^= h1 >> 13;
  h1 *= 0xc2b2ae35;
  h1 ^= h1 >> 16;
  return static_cast<std::int32_t>(h1);
}

SignedBin signedBin(std::int32_t h, std::size_t bins) {
  std::int64_t h64 = h;
  if (h64 < 0) h64 = -h64;
  return {static_cast<std::size_t>(static_cast<std::uint64_t>(h64) % bins), h < 0};
}

// No bins (no caller asks for none) leaves nothing to add to, rather than a
// division by zero.
void hashStringInto(std::string_view s, std::span<double> bins) {
  if (bins.empty()) return;
  const SignedBin b = signedBinOf(s, bins.size());
  bins[b.index] += b.negative ? -1.0 : 1.0;
}

void hashPairInto(std::string_view name, double value, std::span<double> bins) {
  if (bins.empty()) return;
  const SignedBin b = signedBinOf(name, bins.size());
  if (b.negative)
    bins[b.index] -= value;
  else
    bins[b.index] += value;
}

std::vector<double> HashStrings(const std::vector<std::string>& strings, std::size_t nFeatures) {
  std::vector<double> result(nFeatures, 0.0);
  for (const auto& s : strings) hashStringInto(s, result);
  return result;
}

std::vector<double> HashPairs(const std::vector<NameValue>& pairs, std::size_t nFeatures) {
  std::vector<double> result(nFeatures, 0.0);
  for (const auto& p : pairs) hashPairInto(p.Name, p.Value, result);
  return result;
}

}  // namespace brastow::extractor
