#pragma once
// The rule every flag word of the PE headers is hashed by: the names of the
// set bits, in table order. A table lists only the bits with a name, so a bit
// outside it contributes nothing.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brastow::extractor::pe {

struct FlagName {
  std::uint32_t mask;
  std::string_view name;
};

inline std::vector<std::string_view> setFlagNames(std::span<const FlagName> table, std::uint32_t value) {
  std::vector<std::string_view> names;
  for (const FlagName& f : table)
    if (value & f.mask) names.push_back(f.name);
  return names;
}

}  // namespace brastow::extractor::pe
