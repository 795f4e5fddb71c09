/*
 * Computes the x86 32-bit MurmurHash3 piece by piece and uses it to spread texts or named values
 * over signed bins. Murmur3Stream keeps up to three pending bytes between update calls, so pieces
 * hash as their concatenation, and finish mixes those bytes and the length without changing the
 * stream. signedBin turns a hash into an index and a sign; hashStringInto and hashPairInto apply
 * them to a caller's span, and HashStrings and HashPairs to a new zeroed list.
 */
#include "extractor/feature_hashing.hpp"

#include <bit>

#include "support/byte_reader.hpp"

namespace brastow::extractor {

namespace {

constexpr std::uint32_t mixBlock(std::uint32_t k1) {
  k1 *= 0xcc9e2d51;
  k1 = std::rotl(k1, 15);
  k1 *= 0x1b873593;
  return k1;
}

constexpr std::uint32_t mixBody(std::uint32_t h1, std::uint32_t k1) {
  h1 ^= mixBlock(k1);
  h1 = std::rotl(h1, 13);
  return h1 * 5 + 0xe6546b64;
}

}  // namespace

void Murmur3Stream::update(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t n = s.size(), i = 0;
  length_ += n;
  // First completes a block left partial by an earlier update: with 3 bytes pending, one new byte
  // fills it and it is mixed before whole blocks are read.
  while (tailLen_ != 0 && i < n) {
    tail_ |= static_cast<std::uint32_t>(p[i++]) << (8 * tailLen_);
    if (++tailLen_ == 4) {
      h1_ = mixBody(h1_, tail_);
      tail_ = 0;
      tailLen_ = 0;
    }
  }
  // Blocks are read little-endian, matching the tail's first-byte-lowest order, so the result does
  // not depend on the host.
  for (; n - i >= 4; i += 4)
    h1_ = mixBody(h1_, support::loadUnchecked<std::uint32_t>(p + i, support::Endian::Little));
  for (; i < n; ++i) tail_ |= static_cast<std::uint32_t>(p[i]) << (8 * tailLen_++);
}

// The length is taken modulo 2^32, as the 32-bit algorithm defines it.
std::int32_t Murmur3Stream::finish() const {
  std::uint32_t h1 = h1_;
  // finish works on a copy of h1_, so a stream can keep taking updates after it.
  if (tailLen_ != 0) h1 ^= mixBlock(tail_);
  h1 ^= static_cast<std::uint32_t>(length_);
  h1 ^= h1 >> 16;
  h1 *= 0x85ebca6b;
  h1 ^= h1 >> 13;
  h1 *= 0xc2b2ae35;
  h1 ^= h1 >> 16;
  return static_cast<std::int32_t>(h1);
}

std::int32_t murmurhash3X86_32(std::string_view key, std::uint32_t seed) {
  Murmur3Stream h(seed);
  h.update(key);
  return h.finish();
}

SignedBin signedBin(std::int32_t h, std::size_t bins) {
  std::int64_t h64 = h;
  // Negated in 64 bits so that INT32_MIN has a magnitude; e.g. h = -7 with 5 bins gives index 2,
  // negative.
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
