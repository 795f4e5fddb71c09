/*
 * Looks up response headers by name with an ASCII-only case fold.
 */
#include "client/http_transport.hpp"

namespace brastow::client {

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = name[i];
      // Adding 32 lowers only A-Z, so other bytes must match exactly; the first matching pair in
      // received order wins.
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    if (same) return v;
  }
  return {};
}

}  // namespace brastow::client
