/*
 * Converts between WTF-8 and UTF-16. widen decodes byte sequences and splits code points above
 * U+FFFF into surrogate pairs. toWtf8 joins pairs back and writes each code point through
 * appendUtf8, keeping or replacing lone surrogates.
 */
#include "support/wide_windows.hpp"

#include "support/utf8.hpp"

namespace brastow::support {

std::wstring widen(std::string_view s) {
  std::wstring w;
  // The result never has more units than s has bytes: each decoded sequence or failed part gives
  // one unit, or two only for a four-byte sequence, so this reserve is enough.
  w.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      w.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    // len stays 0 for bytes that begin no sequence: 80..C1 and F5..FF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    char32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // ED A0..BF, the surrogates, are kept: that is what WTF-8 adds.
      len = 3, c = b & 0x0F, lo = b == 0xE0 ? 0xA0 : 0x80;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    }
    std::size_t k = 1;
    // k counts the bytes taken, lead included. The loop stops at the first byte outside its range
    // or at the end of s.
    for (; len != 0 && k < len && i + k < s.size(); ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
      c = (c << 6) | (t & 0x3F);
    }
    // For E2 82 41, the 41 is out of range at k = 2. One U+FFFD covers E2 82, i advances by 2, and
    // then A is read.
    if (len == 0 || k < len) {
      w.push_back(L'\xFFFD');
      i += k;
      continue;
    }
    i += len;
    if (c >= 0x10000) {
      // For U+1F600, 0xF600 >> 10 = 0x3D and 0xF600 & 0x3FF = 0x200, which gives D83D DE00.
      w.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      w.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      w.push_back(static_cast<wchar_t>(c));
    }
  }
  return w;
}

std::string toWtf8(std::wstring_view w, bool lossy) {
  std::string s;
  s.reserve(w.size() + w.size() / 2);
  for (std::size_t i = 0; i < w.size(); ++i) {
    // The cast through char16_t keeps each unit in 0..FFFF whatever the width of wchar_t.
    char32_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      // D83D DE00 rebuilds 0x10000 + 0xF400 + 0x200 = U+1F600. Without lossy, a lone surrogate
      // goes to appendUtf8 unchanged.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
    } else if (lossy && c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(s, c);
  }
  return s;
}

}  // namespace brastow::support
