#include "scan/native_names_windows.hpp"

#include <string>

#include "support/utf8.hpp"

namespace brastow::scan::native {

namespace {

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// WTF-8 (and so any UTF-8) back to UTF-16. A byte that begins no valid
// sequence, or a sequence cut short, becomes one U+FFFD per maximal part.
std::wstring fromWtf8(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      w.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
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
    for (; len != 0 && k < len && i + k < s.size(); ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
      c = (c << 6) | (t & 0x3F);
    }
    if (len == 0 || k < len) {
      w.push_back(L'\xFFFD');
      i += k;
      continue;
    }
    i += len;
    if (c >= 0x10000) {
      w.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      w.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      w.push_back(static_cast<wchar_t>(c));
    }
  }
  return w;
}

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

bool startsWith(std::wstring_view s, std::wstring_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A path as messages show it: without the \\?\ of a native path, and with a
// lone surrogate as U+FFFD.
std::string shownPath(const std::string& path) {
  if (startsWith(path, "\\\\?\\UNC\\")) return toWtf8(fromWtf8(path.substr(7)), true).replace(0, 1, "\\\\");
  if (startsWith(path, "\\\\?\\")) return toWtf8(fromWtf8(path.substr(4)), true);
  return path;
}

}  // namespace

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string toWtf8(std::wstring_view w, bool lossy) {
  std::string s;
  s.reserve(w.size() + w.size() / 2);
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
    } else if (lossy && c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    support::appendUtf8(s, c);
  }
  return s;
}

std::wstring openName(const std::string& path) {
  std::wstring w = fromWtf8(path);
  if (w.empty() || startsWith(w, kLongPrefix) || startsWith(w, kDevicePrefix)) return w;
  std::wstring full;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  while (n > full.size()) {
    full.resize(n);
    n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  // Unresolvable: opened as given, so the open reports why.
  if (n == 0) return w;
  full.resize(n);
  // A reserved device name ("nul", "com1") resolves to \\.\ and stays there.
  if (startsWith(full, kLongPrefix) || startsWith(full, kDevicePrefix)) return full;
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
    return std::wstring(kLongUncPrefix) + full.substr(2);
  return std::wstring(kLongPrefix) + full;
}

support::Error osError(std::string_view op, const std::string& path, DWORD err) {
  wchar_t* msg = nullptr;
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string reason;
  if (len > 0 && msg != nullptr) {
    reason = narrow(std::wstring_view(msg, len));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
      reason.pop_back();
  } else {
    reason = "error " + std::to_string(err);
  }
  if (msg != nullptr) LocalFree(msg);
  return support::Error(std::string(op) + " " + shownPath(path) + ": " + reason);
}

}  // namespace brastow::scan::native
