#include <windows.h>

#include "app/browser.hpp"
#include "support/wide_windows.hpp"

namespace brastow::app {

using support::widen;

bool pathExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void execOpen(const std::string& /*cmd*/, const std::vector<std::string>& args) {
  // The shell's start command opens the URL with the user's default browser,
  // whatever opener was chosen. cmd.exe is named by its full path in the
  // system folder: given only "cmd", Windows would look in the program's
  // folder and the current folder first, and run any cmd.exe found there.
  if (args.empty()) return;
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring application = std::wstring(system, n) + L"\\cmd.exe";
  std::wstring commandLine = L"cmd /c start " + widen(args.back());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return;
  // Not waited for: the handles are let go at once.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace brastow::app
