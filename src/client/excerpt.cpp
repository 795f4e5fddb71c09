/*
 * Walks the text one decoded UTF-8 character at a time, holding back each run of blanks as one
 * pending space and copying every other kept character until the next one would pass
 * kExcerptBytes.
 */
#include "client/excerpt.hpp"

#include "support/utf8.hpp"

namespace brastow::client {
namespace {

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool isInvisibleFormat(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string excerpt(std::string_view text) {
  std::string out;
  out.reserve(text.size() < kExcerptBytes ? text.size() : kExcerptBytes);
  bool spacePending = false;
  for (std::size_t i = 0; i < text.size();) {
    const support::Utf8Char ch = support::decodeUtf8(text, i);
    i += ch.length;
    if (isControl(ch.codePoint) || ch.codePoint == ' ') {
      // Setting the flag only when something is already kept drops leading blanks, and a trailing
      // run is never written, because the space goes out only ahead of a visible character.
      spacePending = !out.empty();
      continue;
    }
    if (isInvisibleFormat(ch.codePoint)) continue;
    // A valid sequence is copied as it stands; anything else is U+FFFD.
    const std::string_view bytes =
        ch.valid ? text.substr(i - ch.length, ch.length) : support::kReplacementUtf8;
    // The pending space counts toward the limit: with 1023 bytes kept, a pending space and a
    // 1-byte character, 1025 exceeds 1024 and the text is cut there.
    if (out.size() + (spacePending ? 1 : 0) + bytes.size() > kExcerptBytes) {
      out += "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
      return out;
    }
    if (spacePending) out.push_back(' ');
    spacePending = false;
    out.append(bytes);
  }
  return out;
}

}  // namespace brastow::client
