// Writing on Windows: files only this user may open, created exclusively or
// replaced whole under an owner-only DACL, and the renames and removals beside
// them. Status, folders and reading are in file_system_windows.cpp.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "scan/file_system.hpp"
#include "scan/native_names_windows.hpp"
#include "support/unique_handle_windows.hpp"

namespace brastow::scan {

using native::osError;
using native::widen;
using support::KernelHandle;

// It names the user rather than OWNER RIGHTS, since the owner of a file may
// be another account.
support::Result<std::wstring> native::ownerOnlySddl() {
  KernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
    return osError("open token of", "this process", GetLastError());
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return osError("read token user of", "this process", GetLastError());
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[size]);
  if (!buf) return osError("read token user of", "this process", ERROR_NOT_ENOUGH_MEMORY);
  if (!GetTokenInformation(token.get(), TokenUser, buf.get(), size, &size))
    return osError("read token user of", "this process", GetLastError());
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &sid))
    return osError("convert the user SID of", "this process", GetLastError());
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

namespace {

// The owner-only security descriptor, and the DACL inside it.
struct OwnerOnlySecurity {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  OwnerOnlySecurity() = default;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  ~OwnerOnlySecurity() {
    if (sd != nullptr) LocalFree(sd);
  }
  support::Result<void> make(const std::string& path) {
    auto sddl = native::ownerOnlySddl();
    if (!sddl) return sddl.error();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr))
      return osError("security descriptor for", path, GetLastError());
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present)
      return osError("security descriptor for", path, GetLastError());
    return {};
  }
};

}  // namespace

support::Result<void> createOwnerOnlyIfMissing(const std::string& path) {
  OwnerOnlySecurity security;
  if (auto made = security.make(path); !made) return made.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, security.sd, FALSE};
  // CREATE_NEW never opens what is there already, a link included.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return {};
    return osError("create", path, err);
  }
  CloseHandle(h);
  return {};
}

support::Result<void> renameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return osError("rename", from, GetLastError());
  return {};
}

support::Result<void> removeFileIfPresent(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return osError("remove", path, err);
  }
  return {};
}

WriteOutcome replaceOwnerOnly(const std::string& path, std::string_view data, const BeforeRename& beforeRename) {
  const std::wstring wpath = widen(path);
  // The attributes of what is at the path itself: a link (any reparse point)
  // is described, not followed.
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
      return WriteOutcome::failed(support::Error("refusing to replace " + path + ": it is a link"),
                                  WriteOutcome::Kind::Refused);
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
      return WriteOutcome::failed(support::Error("refusing to replace " + path + ": it is not a regular file"),
                                  WriteOutcome::Kind::Refused);
  } else if (const DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND) {
    return WriteOutcome::failed(osError("GetFileAttributes", path, err));
  }

  OwnerOnlySecurity security;
  if (auto made = security.make(path); !made) return WriteOutcome::failed(made.error(), WriteOutcome::Kind::Refused);
  PSECURITY_DESCRIPTOR sd = security.sd;
  PACL dacl = security.dacl;

  // A new name beside the target, created exclusively (CREATE_NEW never opens
  // what is there already) with the DACL in place before a byte is written,
  // and no share mode, so nobody reads it while it is written.
  const std::size_t sep = path.find_last_of("\\/");
  const std::string dir = sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
  const std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  static std::atomic<unsigned> serial{0};
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::string temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = dir + "." + base + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++) + "-" +
           std::to_string(GetTickCount64()) + ".tmp";
    raw = CreateFileW(widen(temp).c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL | DELETE, 0, &sa, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) return WriteOutcome::failed(osError("create", temp, GetLastError()));
  bool keepTemp = false;
  struct TempFile {
    KernelHandle h;
    const std::string& name;
    const bool& keep;
    ~TempFile() {
      h.reset();  // closed before it is removed
      if (!keep) DeleteFileW(widen(name).c_str());
    }
  } tf{KernelHandle(raw), temp, keepTemp};

  // Set again and checked: the key is written only under the owner-only DACL.
  if (const DWORD rc = SetSecurityInfo(tf.h.get(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
      rc != ERROR_SUCCESS)
    return WriteOutcome::failed(osError("set the owner-only DACL of", temp, rc), WriteOutcome::Kind::Refused);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(tf.h.get(), data.data() + done, want, &n, nullptr)) return WriteOutcome::failed(osError("write", temp, GetLastError()));
    done += n;
  }
  if (!FlushFileBuffers(tf.h.get())) return WriteOutcome::failed(osError("flush", temp, GetLastError()));
  tf.h.reset();
  if (beforeRename && !beforeRename(temp)) {
    keepTemp = true;
    return WriteOutcome::failed(support::Error("stopped before renaming " + temp + " to " + path));
  }
  if (!MoveFileExW(widen(temp).c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return WriteOutcome::failed(osError("rename", temp, GetLastError()));
  keepTemp = true;  // it is the settings file now
  return WriteOutcome{WriteOutcome::Kind::Ok, {}};
}

}  // namespace brastow::scan
