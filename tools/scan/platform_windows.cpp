/*
 * The Windows side of the platform layer: arguments come from the wide command line and
 * environment values from the wide API, both turned into UTF-8. Console tests and the width come
 * from the console handles. installStopHandlers creates a manual-reset event and registers
 * onConsoleEvent, which bumps the shared stopSignals counter and sets the event. waitForStop waits
 * on that event so a stop ends the wait at once, and falls back to plain sleeps when no event
 * could be made.
 */
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>

#include "platform.hpp"

namespace brastow::scantool {
namespace {

std::atomic<int> stopSignals{0};
HANDLE stopEvent = nullptr;

std::string toUtf8(const wchar_t* w, int len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  // A failed conversion yields an empty text, like an empty input.
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring toWide(const char* s) {
  // Length -1 counts the terminating null, which pop_back later removes.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.pop_back();
  return out;
}

// Runs on a thread of its own that the console starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  // FALSE passes close, logoff and shutdown events on to the next handler.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (stopSignals.fetch_add(1) >= 1) _exit(kInterruptedStatus);
  if (stopEvent != nullptr) SetEvent(stopEvent);
  return TRUE;
}

}  // namespace

std::vector<std::string> commandArguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w == nullptr) return args;
  // Index 0 is the program name.
  for (int i = 1; i < n; ++i) args.push_back(toUtf8(w[i], static_cast<int>(wcslen(w[i]))));
  LocalFree(w);
  return args;
}

std::optional<std::string> environmentValue(const char* name) {
  const std::wstring wname = toWide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Zero means either unset or set to an empty value; only ERROR_ENVVAR_NOT_FOUND means unset.
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  // The first call's n counted the terminating null; this one returns the length without it.
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  return toUtf8(value.data(), static_cast<int>(n));
}

bool isTerminal(Stream s) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(s == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), &mode) != 0;
}

int terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

void prepareStreams() {
  // CSV lines end in CR LF and JSON lines in LF, as written, also in a file.
  _setmode(_fileno(stdout), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

void installStopHandlers() {
  // Manual reset keeps it signalled after the first stop, so every later wait returns at once.
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return stopSignals.load() > 0; }

bool waitForStop(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopRequested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const DWORD ms = static_cast<DWORD>(std::min<long long>(left.count(), 1000));
    if (stopEvent == nullptr) {
      Sleep(ms);
    } else {
      WaitForSingleObject(stopEvent, ms);
    }
  }
  return stopRequested();
}

}  // namespace brastow::scantool
