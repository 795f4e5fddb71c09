// brastow-installer-check.exe FOLDER [UILEVEL]: run by the installer before it
// removes or replaces the programs in FOLDER. Windows cannot remove a running
// program's file: an uninstall would take the rest and leave the folder half
// removed until a restart. So while a program from FOLDER runs (the agent,
// brastow-scan or brastow-features), this says so and ends with status 1,
// which makes the installer stop and roll back. The message is a window
// unless the installer runs without a user interface (UILEVEL 2, msiexec
// /qn), where it is written to standard error and the installer's log shows
// the check failing.
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

// The full image path of process `pid`, or "" when it cannot be read.
std::wstring imagePath(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return {};
  std::vector<wchar_t> buf(32768);
  DWORD n = static_cast<DWORD>(buf.size());
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  CloseHandle(h);
  return ok ? std::wstring(buf.data(), n) : std::wstring();
}

bool startsWithIgnoringCase(const std::wstring& s, const std::wstring& prefix) {
  return s.size() >= prefix.size() &&
         CompareStringOrdinal(s.data(), static_cast<int>(prefix.size()), prefix.data(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argv[1][0] == L'\0') {
    std::fputws(L"usage: brastow-installer-check FOLDER [UILEVEL]\n", stderr);
    return 2;
  }
  // The installer passes "[INSTALLDIR]." so that the folder's own trailing
  // backslash does not quote the closing quote; the full path drops the ".".
  std::vector<wchar_t> full(32768);
  const DWORD n = GetFullPathNameW(argv[1], static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return 2;
  std::wstring folder(full.data(), n);
  if (folder.back() != L'\\') folder.push_back(L'\\');
  const bool quiet = argc > 2 && std::wcscmp(argv[2], L"2") == 0;

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;  // nothing to go on: the installer's own file checks remain
  std::wstring running;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) continue;
    const std::wstring path = imagePath(e.th32ProcessID);
    // Only the programs directly in the folder; nothing below it is installed.
    if (!path.empty() && startsWithIgnoringCase(path, folder) &&
        path.find(L'\\', folder.size()) == std::wstring::npos) {
      running += L"\n    " + path.substr(folder.size());
    }
  }
  CloseHandle(snap);
  if (running.empty()) return 0;

  const std::wstring text = L"Brastow Agent cannot be changed while its programs run:" + running +
                            L"\nEnd them (close the agent's window, or press Ctrl-C in it), then try again.";
  if (quiet) {
    std::fwprintf(stderr, L"%ls\n", text.c_str());
  } else {
    MessageBoxW(nullptr, text.c_str(), L"Brastow Agent", MB_OK | MB_ICONWARNING);
  }
  return 1;
}
