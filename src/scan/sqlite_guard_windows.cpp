#include <windows.h>
#include <sddl.h>

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "scan/file_system.hpp"
#include "scan/native_names_windows.hpp"
#include "scan/sqlite_guard.hpp"

namespace brastow::scan {

namespace {

using CreateFileCall = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

CreateFileCall realCreateFile = nullptr;
// The owner-only security descriptor that the files SQLite creates are given.
PSECURITY_DESCRIPTOR ownerOnly = nullptr;
thread_local SqliteRefusal lastRefusal;

// SQLite's "CreateFileW": every open of a file goes through it, the
// journals' and the shared-memory file's too.
HANDLE WINAPI guardedCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                DWORD flags, HANDLE templ) {
  // A file SQLite creates would otherwise take the folder's inherited
  // entries, which in a shared folder let other accounts write it.
  SECURITY_ATTRIBUTES own{sizeof own, ownerOnly, FALSE};
  if (sa == nullptr && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING) sa = &own;
  // A link is opened itself, not followed, and then refused.
  HANDLE h = realCreateFile(name, access | READ_CONTROL, share, sa, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                            templ);
  if (h == INVALID_HANDLE_VALUE) return h;
  const std::string path = native::toWtf8(name, true);
  const Ownership owner = ownershipOf(reinterpret_cast<std::intptr_t>(h), path);
  if (owner.kind == Ownership::Kind::Own) return h;
  lastRefusal = SqliteRefusal{path, owner.why};
  CloseHandle(h);
  // Not ERROR_ACCESS_DENIED: SQLite would try that again and again.
  SetLastError(ERROR_INVALID_OWNER);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

support::Result<void> guardSqliteOpens() {
  static std::once_flag once;
  static support::Result<void> installed;
  std::call_once(once, [] {
    auto sddl = native::ownerOnlySddl();
    if (!sddl) {
      installed = sddl.error();
      return;
    }
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &ownerOnly, nullptr)) {
      installed = native::osError("make the owner-only security descriptor for", "the verdict cache", GetLastError());
      return;
    }
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr) {
      installed = support::Error("SQLite's file layer cannot check who owns the files it opens");
      return;
    }
    realCreateFile = reinterpret_cast<CreateFileCall>(vfs->xGetSystemCall(vfs, "CreateFileW"));
    if (realCreateFile == nullptr ||
        vfs->xSetSystemCall(vfs, "CreateFileW", reinterpret_cast<sqlite3_syscall_ptr>(guardedCreateFile)) != SQLITE_OK)
      installed = support::Error("SQLite's file layer cannot check who owns the files it opens");
  });
  return installed;
}

SqliteRefusal takeSqliteRefusal() { return std::exchange(lastRefusal, SqliteRefusal{}); }

}  // namespace brastow::scan
