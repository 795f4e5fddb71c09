// The texts a scanning service controls: the answer body, the Retry-After
// value, and (through the settings) the base URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/scan_client.hpp"
#include "client/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resp = brastow::client::unmarshalScanResponse(text);
  if (!resp && resp.error().text().empty()) __builtin_trap();  // every failure names its cause
  (void)brastow::client::retryAfterSeconds(text);
  (void)brastow::client::checkServiceURL(text);
  return 0;
}
