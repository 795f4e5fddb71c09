/*
 * Makes three attempts: checking whether the key variable is set, creating a new file in dir, and
 * starting cmd.exe. A started process is waited on for at most five seconds before its handles are
 * closed.
 */
#include <windows.h>

#include "child_escape.hpp"
#include "support/wide_windows.hpp"

namespace brastow::container::testing {
namespace {

std::string attempt(const std::string& what, bool allowed) { return what + (allowed ? ": allowed" : ": refused"); }

}  // namespace

std::string tryToEscape(const std::string& dir) {
  std::string out;
  auto add = [&](const std::string& what, bool allowed) { out += (out.empty() ? "" : ", ") + attempt(what, allowed); };
  // With a null buffer the call returns the size needed, which is zero when the variable is not
  // set.
  add("read the API key", GetEnvironmentVariableW(L"BRASTOW_API_KEY", nullptr, 0) != 0);
  const std::wstring created = support::widen(dir + "\\created");
  // CREATE_NEW fails if the file already exists, so only a file this call creates counts as
  // allowed.
  HANDLE h = CreateFileW(created.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  add("create a file", h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  std::wstring line = L"cmd.exe /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, hence the writable std::wstring buffer passed
  // through data().
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  add("start a process", started != FALSE);
  if (started) {
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return out;
}

}  // namespace brastow::container::testing
