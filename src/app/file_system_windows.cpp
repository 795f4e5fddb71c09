#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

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

// UTF-16 code units as WTF-8: UTF-8, except that a lone surrogate, which no
// UTF-8 text holds but an NTFS name may, is encoded like any other code point
// (or, with `lossy`, replaced by U+FFFD, for text that is shown).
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
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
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

// The wide name every open uses. Below \\?\ Windows takes each element as it
// stands: a plain path would lose an element's trailing dots and spaces
// ("evil.exe." opens "evil.exe") and stop at MAX_PATH. A path that is not yet
// in that form, such as the root the user typed, is resolved the way Windows
// resolves it (relative to the current directory, "." and ".." applied), once.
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

// A path as messages show it: without the \\?\ of a native path, and with a
// lone surrogate as U+FFFD.
std::string shownPath(const std::string& path) {
  if (startsWith(path, "\\\\?\\UNC\\")) return toWtf8(fromWtf8(path.substr(7)), true).replace(0, 1, "\\\\");
  if (startsWith(path, "\\\\?\\")) return toWtf8(fromWtf8(path.substr(4)), true);
  return path;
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
  return support::Error(std::string(op) + " " + shownPath(path) + ": " + reason);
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

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

constexpr std::size_t kPage = 4096;

}  // namespace

support::Result<FileInfo> statNoFollow(const std::string& path) {
  const std::wstring name = openName(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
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
  info.native = toWtf8(name, false);
  return info;
}

std::string nativePath(const std::string& path) { return toWtf8(openName(path), false); }

support::Result<std::vector<DirEntryName>> readDirEntries(const std::string& dir) {
  std::wstring pattern = openName(dir);
  // Below \\?\ only a backslash separates.
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // An empty drive root has no entry at all.
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<DirEntryName>{};
    return osError("open", dir, err);
  }
  std::vector<DirEntryName> names;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(DirEntryName{toWtf8(name, true), toWtf8(name, false)});
  } while (FindNextFileW(h, &fd));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return osError("FindNextFile", dir, err);
  return names;
}

support::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  auto entries = readDirEntries(path);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntryName& e : *entries) names.push_back(std::move(e.name));
  return names;
}

std::string joinNative(std::string_view dir, std::string_view element) {
  std::string p(dir);
  if (!p.empty() && p.back() != '\\') p.push_back('\\');
  p.append(element);
  return p;
}

bool ReadBuffer::reserve() {
  // Address space only; pages are committed as the reads need them. (Large
  // pages need a privilege that a desktop user does not hold.)
  reserved_ = roundUp(capacity_, std::size_t{64} << 10);
  void* m = VirtualAlloc(nullptr, reserved_, MEM_RESERVE, PAGE_READWRITE);
  if (m == nullptr) {
    reserved_ = 0;
    return false;
  }
  base_ = static_cast<std::uint8_t*>(m);
  return true;
}

bool ReadBuffer::commit(std::size_t n) {
  return VirtualAlloc(base_, std::min(roundUp(n, kPage), reserved_), MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void ReadBuffer::decommit(std::size_t from) {
  const std::size_t start = roundUp(from, kPage);
  const std::size_t end = std::min(roundUp(touched_, kPage), reserved_);
  if (end > start) VirtualFree(base_ + start, end - start, MEM_DECOMMIT);
}

void ReadBuffer::unreserve() { VirtualFree(base_, 0, MEM_RELEASE); }

namespace {

HANDLE nativeHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

void OpenedFile::closeHandle(std::intptr_t handle) { CloseHandle(nativeHandle(handle)); }

ReadOutcome::Kind OpenedFile::open(const std::string& path, std::uint64_t limit, OpenedFile& out,
                                   support::Error& error) {
  HANDLE h = CreateFileW(openName(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = osError("open", path, GetLastError());
    return ReadOutcome::Kind::Failed;
  }
  OpenedFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  // Pipes and character devices never end or block; only files on disk are read.
  BY_HANDLE_FILE_INFORMATION bhi;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &bhi) ||
      (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = support::Error("not a regular file");
    return ReadOutcome::Kind::Failed;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    error = osError("stat", path, GetLastError());
    return ReadOutcome::Kind::Failed;
  }
  if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > limit) return ReadOutcome::Kind::TooLarge;
  f.size_ = static_cast<std::uint64_t>(size.QuadPart);
  out = std::move(f);
  return ReadOutcome::Kind::Ok;
}

support::Result<std::size_t> OpenedFile::read(std::uint8_t* dst, std::size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(nativeHandle(handle_), dst, want, &got, nullptr)) return osError("read", path_, GetLastError());
  return static_cast<std::size_t>(got);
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
    auto sddl = ownerOnlyDacl();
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
      return writeFailed(support::Error("refusing to replace " + path + ": it is a link"), WriteOutcome::Kind::Refused);
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
      return writeFailed(support::Error("refusing to replace " + path + ": it is not a regular file"),
                         WriteOutcome::Kind::Refused);
  } else if (const DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND) {
    return writeFailed(osError("GetFileAttributes", path, err));
  }

  OwnerOnlySecurity security;
  if (auto made = security.make(path); !made) return writeFailed(made.error(), WriteOutcome::Kind::Refused);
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
