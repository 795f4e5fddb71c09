#include "extractor/legacy_hashing.hpp"

#include "support/utf8.hpp"

namespace brastow::extractor {

std::uint32_t simpleHash(std::string_view s) {
  std::uint32_t h = 5381;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {  // ASCII is its own code point: the common case, kept cheap
      h = h * 33 + b;
      ++i;
      continue;
    }
    support::Utf8Char c = support::decodeUtf8(s, i);
    h = h * 33 + static_cast<std::uint32_t>(c.codePoint);
    i += c.length;
  }
  return h;
}

void legacyHashInto(std::string_view s, std::span<double> bins) {
  if (bins.empty()) return;  // no bins: nothing to count into, not a division by zero
  bins[simpleHash(s) % bins.size()] += 1;
}

std::vector<double> HashImportsLegacy(const std::vector<std::string>& imports, std::size_t size) {
  std::vector<double> buckets(size, 0.0);
  for (const auto& s : imports) legacyHashInto(s, buckets);
  return buckets;
}

std::vector<double> HashExportsLegacy(const std::vector<std::string>& exports, std::size_t size) {
  return HashImportsLegacy(exports, size);
}

}  // namespace brastow::extractor
