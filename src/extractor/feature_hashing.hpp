#pragma once
// Signed feature hashing: texts are folded into a fixed number of bins by the
// x86 32-bit MurmurHash3 (seed 0). A text adds +1 (or its value) to bin
// |h| mod n when h >= 0 and subtracts it when h < 0; |h| is taken after
// widening to 64 bits, so h = INT32_MIN lands in bin 2147483648 mod n.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/feature_vector.hpp"

namespace brastow::extractor {

// MurmurHash3 (x86, 32-bit) over text fed in pieces: the value of the
// pieces joined. A copy of the state after a common prefix continues with
// different suffixes, which lets a long prefix be hashed once.
class Murmur3Stream {
 public:
  Murmur3Stream() = default;  // seed 0
  explicit Murmur3Stream(std::uint32_t seed) : h1_(seed) {}
  void update(std::string_view s);
  std::int32_t finish() const;
  std::uint64_t length() const { return length_; }

 private:
  std::uint32_t h1_ = 0;
  std::uint32_t tail_ = 0;  // pending bytes, the first in the lowest bits
  unsigned tailLen_ = 0;
  std::uint64_t length_ = 0;
};

// The one-shot form: Murmur3Stream(seed) fed `key` at once.
std::int32_t murmurhash3X86_32(std::string_view key, std::uint32_t seed);

// Where a hash value falls among `bins` (>= 1) bins, and with which sign.
struct SignedBin {
  std::size_t index = 0;
  bool negative = false;
};
SignedBin signedBin(std::int32_t h, std::size_t bins);
inline SignedBin signedBinOf(std::string_view text, std::size_t bins) {
  return signedBin(murmurhash3X86_32(text, 0), bins);
}

// Adds one text (+1 or -1) into `bins`; the building block of HashStrings for
// callers that hash texts as they produce them instead of collecting a list.
void hashStringInto(std::string_view s, std::span<double> bins);
// Adds one pair (+value or -value) into `bins`.
void hashPairInto(std::string_view name, double value, std::span<double> bins);

// nFeatures is at least 1 at every call; 0 gives an empty list.
std::vector<double> HashStrings(const std::vector<std::string>& strings, std::size_t nFeatures);
std::vector<double> HashPairs(const std::vector<NameValue>& pairs, std::size_t nFeatures);

}  // namespace brastow::extractor
