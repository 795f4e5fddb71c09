// The scan route's body as any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/web.hpp"
#include "support/utf8.hpp"

// Passes any bytes as the scan route's body to scanRequestPath and aborts whenever the path it
// returns is not valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = brastow::app::scanRequestPath(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!brastow::support::isValidUtf8(path)) std::abort();
  return 0;
}
