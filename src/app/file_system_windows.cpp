#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "app/file_system.hpp"

namespace brastow::app {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// "<op> <path>: <the system's message>".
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
  return support::Error(std::string(op) + " " + path + ": " + reason);
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the leading volume name: "C:" or "\\host\share".
std::size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    // \\host\share: the host, one separator, then the share.
    std::size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i + 1 >= p.size() || isSep(p[i + 1])) return 0;
    ++i;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  return 0;
}

std::string toBackslashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

ReadOutcome failed(support::Error e) {
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::Failed;
  r.error = std::move(e);
  return r;
}

}  // namespace

support::Result<FileInfo> statNoFollow(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
    return osError("GetFileAttributesEx", path, GetLastError());
  FileInfo info;
  // A reparse point (symbolic link, junction) is described, never followed.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    info.kind = FileInfo::Kind::Symlink;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = FileInfo::Kind::Directory;
  else
    info.kind = FileInfo::Kind::Regular;
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return info;
}

support::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  std::wstring pattern = widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // An empty drive root has no entry at all.
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return osError("open", path, err);
  }
  std::vector<std::string> names;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(narrow(name));
  } while (FindNextFileW(h, &fd));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return osError("FindNextFile", path, err);
  return names;
}

ReadOutcome readWholeFile(const std::string& path, std::uint64_t limit) {
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return failed(osError("open", path, GetLastError()));
  // Pipes and character devices never end or block; only files on disk are read.
  BY_HANDLE_FILE_INFORMATION bhi;
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &bhi) ||
      (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return failed(support::Error("not a regular file"));
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h.get(), &size)) return failed(osError("stat", path, GetLastError()));
  if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > limit) {
    ReadOutcome r;
    r.kind = ReadOutcome::Kind::TooLarge;
    return r;
  }
  std::size_t cap = static_cast<std::size_t>(size.QuadPart) + 1;
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[cap]);
  if (!buf) return failed(osError("read", path, ERROR_NOT_ENOUGH_MEMORY));
  std::size_t got = 0;
  for (;;) {
    while (got < cap) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(cap - got, 1u << 30));
      if (!ReadFile(h.get(), buf.get() + got, want, &n, nullptr)) return failed(osError("read", path, GetLastError()));
      if (n == 0) break;
      got += n;
    }
    if (got < cap) break;
    // The buffer is full, so the file grew after it was opened.
    if (got > limit) {
      ReadOutcome r;
      r.kind = ReadOutcome::Kind::TooLarge;
      return r;
    }
    const std::size_t newCap = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(cap) * 2, limit + 1));
    std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[newCap]);
    if (!bigger) return failed(osError("read", path, ERROR_NOT_ENOUGH_MEMORY));
    std::memcpy(bigger.get(), buf.get(), got);
    buf = std::move(bigger);
    cap = newCap;
  }
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::Ok;
  r.content = FileBytes(std::move(buf), got);
  return r;
}

namespace {

WriteOutcome writeFailed(support::Error e, WriteOutcome::Kind kind = WriteOutcome::Kind::Failed) {
  WriteOutcome w;
  w.kind = kind;
  w.error = std::move(e);
  return w;
}

// "D:P(A;;FA;;;<the current user's SID>)": a protected DACL with one entry,
// full access for this user. It names the user rather than OWNER RIGHTS,
// since the owner of a file may be another account.
support::Result<std::wstring> ownerOnlyDacl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return osError("open token of", "this process", GetLastError());
  Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return osError("read token user of", "this process", GetLastError());
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[size]);
  if (!buf) return osError("read token user of", "this process", ERROR_NOT_ENOUGH_MEMORY);
  if (!GetTokenInformation(token, TokenUser, buf.get(), size, &size))
    return osError("read token user of", "this process", GetLastError());
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &sid))
    return osError("convert the user SID of", "this process", GetLastError());
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return sddl;
}

}  // namespace

WriteOutcome replaceOwnerOnly(const std::string& path, std::string_view data, const BeforeRename& beforeRename) {
  const std::wstring wpath = widen(path);
  // The attributes of what is at the path itself: a link (any reparse point)
  // is described, not followed.
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
      return writeFailed(support::Error("refusing to replace " + path + ": it is a link"), WriteOutcome::Kind::Refused);
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
      return writeFailed(support::Error("refusing to replace " + path + ": it is not a regular file"),
                         WriteOutcome::Kind::Refused);
  } else if (const DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND) {
    return writeFailed(osError("GetFileAttributes", path, err));
  }

  auto sddl = ownerOnlyDacl();
  if (!sddl) return writeFailed(sddl.error(), WriteOutcome::Kind::Refused);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr))
    return writeFailed(osError("security descriptor for", path, GetLastError()), WriteOutcome::Kind::Refused);
  struct LocalMem {
    PSECURITY_DESCRIPTOR p;
    ~LocalMem() { LocalFree(p); }
  } sdOwned{sd};
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present)
    return writeFailed(osError("security descriptor for", path, GetLastError()), WriteOutcome::Kind::Refused);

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
  if (raw == INVALID_HANDLE_VALUE) return writeFailed(osError("create", temp, GetLastError()));
  bool keepTemp = false;
  struct TempFile {
    HANDLE h;
    const std::string& name;
    const bool& keep;
    ~TempFile() {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      if (!keep) DeleteFileW(widen(name).c_str());
    }
  } tf{raw, temp, keepTemp};

  // Set again and checked: the key is written only under the owner-only DACL.
  if (const DWORD rc = SetSecurityInfo(tf.h, SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
      rc != ERROR_SUCCESS)
    return writeFailed(osError("set the owner-only DACL of", temp, rc), WriteOutcome::Kind::Refused);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(tf.h, data.data() + done, want, &n, nullptr)) return writeFailed(osError("write", temp, GetLastError()));
    done += n;
  }
  if (!FlushFileBuffers(tf.h)) return writeFailed(osError("flush", temp, GetLastError()));
  CloseHandle(tf.h);
  tf.h = INVALID_HANDLE_VALUE;
  if (beforeRename && !beforeRename(temp)) {
    keepTemp = true;
    return writeFailed(support::Error("stopped before renaming " + temp + " to " + path));
  }
  if (!MoveFileExW(widen(temp).c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return writeFailed(osError("rename", temp, GetLastError()));
  keepTemp = true;  // it is the settings file now
  return WriteOutcome{WriteOutcome::Kind::Ok, {}};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    joined = std::string(dir) + "\\" + std::string(name);
  }
  const std::string p = toBackslashes(joined);
  return cleanPathWith(p, volumeNameLen(p), '\\');
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  std::size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

}  // namespace brastow::app
