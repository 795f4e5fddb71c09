// The texts a scanning service controls: the answer body, the Retry-After
// value, the excerpt of an error body kept in a row, and (through the
// settings) the base URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/excerpt.hpp"
#include "client/scan_client.hpp"
#include "client/wire.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resp = brastow::client::unmarshalScanResponse(text);
  if (!resp && resp.error().text().empty()) __builtin_trap();  // every failure names its cause
  const std::int64_t wait = brastow::client::serviceWaitSeconds(brastow::client::retryAfterSeconds(text));
  if (wait < brastow::client::kMinServiceWaitSeconds || wait > brastow::client::kMaxServiceWaitSeconds)
    __builtin_trap();
  (void)brastow::client::checkServiceURL(text);

  // The excerpt is valid UTF-8, holds no control character, and is no longer than
  // the bound and its mark.
  const std::string e = brastow::client::excerpt(text);
  if (!brastow::support::isValidUtf8(e)) __builtin_trap();
  for (std::size_t i = 0; i < e.size();) {
    const char32_t c = brastow::support::decodeUtf8(e, i).codePoint;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x202E || c == 0x2028) __builtin_trap();
    i += brastow::support::decodeUtf8(e, i).length;
  }
  if (e.size() > brastow::client::kExcerptBytes + 32) __builtin_trap();
  if (!e.empty() && (e.front() == ' ' || e.back() == ' ')) __builtin_trap();
  return 0;
}
