#include "scan/native_names_windows.hpp"

#include <string>

namespace brastow::scan::native {

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

bool startsWith(std::wstring_view s, std::wstring_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A path as messages show it: without the \\?\ of a native path, and with a
// lone surrogate as U+FFFD.
std::string shownPath(const std::string& path) {
  // substr(7) keeps the backslash before the server, and replace doubles it, so
  // "\\?\UNC\srv\share" shows as "\\srv\share".
  if (startsWith(path, "\\\\?\\UNC\\")) return toWtf8(widen(path.substr(7)), true).replace(0, 1, "\\\\");
  if (startsWith(path, "\\\\?\\")) return toWtf8(widen(path.substr(4)), true);
  return path;
}

}  // namespace

std::wstring openName(const std::string& path) {
  std::wstring w = widen(path);
  if (w.empty() || startsWith(w, kLongPrefix) || startsWith(w, kDevicePrefix)) return w;
  std::wstring full;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  // The sizing call returns the length counting the terminator, and a successful fill returns it
  // without, so the loop ends. If the needed length grows between calls, the loop resizes again. A
  // first result of 0 skips the loop.
  while (n > full.size()) {
    full.resize(n);
    n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  // Unresolvable: opened as given, so the open reports why.
  if (n == 0) return w;
  full.resize(n);
  // A reserved device name ("nul", "com1") resolves to \\.\ and stays there.
  if (startsWith(full, kLongPrefix) || startsWith(full, kDevicePrefix)) return full;
  // "\\srv\share\f" becomes "\\?\UNC\srv\share\f".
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
    reason = toWtf8(std::wstring_view(msg, len), true);
    // Trailing line breaks and spaces are trimmed so the reason ends the message.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
      reason.pop_back();
  } else {
    reason = "error " + std::to_string(err);
  }
  if (msg != nullptr) LocalFree(msg);
  return support::Error(std::string(op) + " " + shownPath(path) + ": " + reason);
}

}  // namespace brastow::scan::native
