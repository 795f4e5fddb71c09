// The settings file as any bytes: reading never fails, and what is read is
// saved in a form that reads back to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brastow::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config c = defaultConfig();
  applyConfigJson(c, text);
  Config back{"", ""};
  applyConfigJson(back, configFileText(c));
  // Strings come out of the parser as valid UTF-8, so the round trip is exact.
  if (back.ServerURL != c.ServerURL || back.APIKey != c.APIKey) std::abort();
  return 0;
}
