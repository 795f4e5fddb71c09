// Status, folder listings, reading and path names on Windows. Writing (owner
// only) is in owner_only_write_windows.cpp; the wide names and the error text
// both use are in native_names_windows.cpp.
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "scan/file_system.hpp"
#include "scan/native_names_windows.hpp"

namespace brastow::scan {

using native::openName;
using native::osError;
using native::toWtf8;
using native::widen;

namespace {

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

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

constexpr std::size_t kPage = 4096;

// A FILETIME counts 100 ns steps since 1601; the Unix epoch is 11644473600 s later.
std::int64_t unixNanoseconds(const FILETIME& t) {
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - 116444736000000000) * 100;
}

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
  info.modifiedNs = unixNanoseconds(data.ftLastWriteTime);
  info.changedNs = std::max(unixNanoseconds(data.ftCreationTime), info.modifiedNs);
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
    return osError("list", dir, err);
  }
  std::vector<DirEntryName> names;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(DirEntryName{toWtf8(name, true), toWtf8(name, false)});
  } while (FindNextFileW(h, &fd));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return osError("list", dir, err);
  return names;
}

// Windows has no kernel file systems in the folder tree: device and object
// namespaces are reached only by names of their own (\\.\, \\?\GLOBALROOT),
// never by joining names below a folder, and the walk enters no junction or
// other reparse point that could lead there.
std::optional<std::string> kernelFileSystem(const std::string&) { return std::nullopt; }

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

namespace {

Ownership foreign(std::string why) { return Ownership{Ownership::Kind::Foreign, std::move(why)}; }

Ownership ownershipFailed(const support::Error& e) { return Ownership{Ownership::Kind::Failed, e.text()}; }

// One member of this process's token (TokenUser or TokenOwner), as its own
// copy of the bytes Windows gives.
support::Result<std::unique_ptr<std::uint8_t[]>> tokenPart(TOKEN_INFORMATION_CLASS part) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return osError("open token of", "this process", GetLastError());
  DWORD size = 0;
  GetTokenInformation(token, part, nullptr, 0, &size);
  std::unique_ptr<std::uint8_t[]> buf(size == 0 ? nullptr : new (std::nothrow) std::uint8_t[size]);
  const bool ok = buf && GetTokenInformation(token, part, buf.get(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return osError("read token of", "this process", err);
  return buf;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  return CreateWellKnownSid(type, nullptr, buf, &size) && EqualSid(sid, buf);
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string s = toWtf8(text, true);
  LocalFree(text);
  return s;
}

// What lets an account change the file's content or its protection.
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// What lets an account put or replace an entry in a folder, or change its protection.
constexpr ACCESS_MASK kFolderWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC |
                                           WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Why an account that `trusted` does not answer for may write what `dacl`
// protects ("it is writable by another account (S-1-...)"), or "" when none
// may. Entries only for what is created inside say nothing about the object
// itself; denials and audits grant nothing.
template <class Trusted>
support::Result<std::string> otherWriter(PACL dacl, ACCESS_MASK rights, const std::string& path, const Trusted& trusted) {
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return osError("read the access list of", path, GetLastError());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & rights) != 0 && !trusted(sid))
          return std::string("it is writable by another account (" + sidText(sid) + ")");
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Its account sits behind optional members; one that grants writing
        // at all is not taken on trust.
        if ((static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(ace)->Mask & rights) != 0)
          return std::string("its access list lets another account write it");
        break;
      default:
        break;
    }
  }
  return std::string();
}

}  // namespace

Ownership ownershipOf(std::intptr_t handle, const std::string& path) {
  HANDLE h = nativeHandle(handle);
  BY_HANDLE_FILE_INFORMATION bhi;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &bhi) ||
      (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return foreign("it is not a regular file");
  if (bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return foreign("it is a link");

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &sd);
      rc != ERROR_SUCCESS)
    return ownershipFailed(osError("read the owner and access list of", path, rc));
  std::unique_ptr<void, decltype(&LocalFree)> sdOwned(sd, &LocalFree);
  auto user = tokenPart(TokenUser);
  if (!user) return ownershipFailed(user.error());
  auto defaultOwner = tokenPart(TokenOwner);
  if (!defaultOwner) return ownershipFailed(defaultOwner.error());
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user->get())->User.Sid;
  // An elevated process makes Administrators the owner of what it creates,
  // so its own files carry that owner rather than the user.
  PSID createdOwner = reinterpret_cast<TOKEN_OWNER*>(defaultOwner->get())->Owner;
  if (owner == nullptr || !IsValidSid(owner)) return foreign("it has no owner");
  if (!EqualSid(owner, userSid) && !EqualSid(owner, createdOwner))
    return foreign("it is owned by another account (" + sidText(owner) + ")");
  if (dacl == nullptr) return foreign("it has no access list, so every account may write it");

  // SYSTEM and Administrators may write every file of the user's anyway.
  const auto writer = otherWriter(dacl, kWriteRights, path, [&](PSID sid) {
    return EqualSid(sid, userSid) || EqualSid(sid, createdOwner) || isWellKnown(sid, WinLocalSystemSid) ||
           isWellKnown(sid, WinBuiltinAdministratorsSid) || isWellKnown(sid, WinCreatorOwnerRightsSid);
  });
  if (!writer) return ownershipFailed(writer.error());
  if (!writer->empty()) return foreign(*writer);
  return Ownership{Ownership::Kind::Own, {}};
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `native` for its attributes (and `access` besides) without reading
// it: FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, and with `itself`
// a link or junction is opened rather than what it leads to.
HANDLE openForInfo(const std::string& native, DWORD access, bool itself) {
  return CreateFileW(openName(native).c_str(), FILE_READ_ATTRIBUTES | access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Whether the handle is a link: a reparse point whose tag stands for another
// name (a symbolic link, a junction). Other reparse points (a cloud file's
// placeholder, a deduplicated file) are the file itself.
bool isLink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
}

// The metadata of an open handle, as statNoFollow describes an entry, with
// its identity: the volume's serial number and the file index.
bool infoOf(HANDLE h, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION bhi;
  if (!GetFileInformationByHandle(h, &bhi)) return false;
  if ((bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLink(h))
    info.kind = FileInfo::Kind::Symlink;
  else if (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = FileInfo::Kind::Directory;
  else
    info.kind = GetFileType(h) == FILE_TYPE_DISK ? FileInfo::Kind::Regular : FileInfo::Kind::Other;
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow);
  info.modifiedNs = unixNanoseconds(bhi.ftLastWriteTime);
  info.changedNs = std::max(unixNanoseconds(bhi.ftCreationTime), info.modifiedNs);
  info.device = bhi.dwVolumeSerialNumber;
  info.fileId = (static_cast<std::uint64_t>(bhi.nFileIndexHigh) << 32) | bhi.nFileIndexLow;
  return true;
}

support::Error replacedError(const std::string& path) {
  return support::Error("open " + path + ": it was replaced after it was found");
}

// "DOMAIN\name, S-1-5-21-...", or the SID alone when it names no account here.
std::string accountText(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  std::string text = sidText(sid);
  if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use))
    text = toWtf8(std::wstring(domain) + L"\\" + name, true) + ", " + text;
  return text;
}

}  // namespace

namespace {

// The account running this program, read from its token once.
PSID processUser() {
  static const std::unique_ptr<std::uint8_t[]> user = [] {
    auto part = tokenPart(TokenUser);
    return part ? std::move(*part) : std::unique_ptr<std::uint8_t[]>();
  }();
  return user ? reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid : nullptr;
}

// Whether the owner of the open handle (opened with READ_CONTROL) is the
// account running this program; false when it cannot be read.
bool ownedByUser(HANDLE h) {
  PSID user = processUser();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (user == nullptr ||
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
          ERROR_SUCCESS)
    return false;
  std::unique_ptr<void, decltype(&LocalFree)> sdOwned(sd, &LocalFree);
  return owner != nullptr && IsValidSid(owner) && EqualSid(owner, user);
}

// The system's own open, which names a file relative to a folder handle; the
// Win32 opens only take whole paths.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtStatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);

template <class Fn>
Fn fromNtdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

constexpr ULONG kFileOpen = 1;  // FILE_OPEN: only what exists

// Opens the one name `element` inside the open folder `dir`; a reparse point
// there is opened itself, never followed (FILE_OPEN_REPARSE_POINT), and with
// `folder` only a folder opens. 0, or the Win32 error.
DWORD openRelative(HANDLE dir, std::wstring_view element, ACCESS_MASK access, bool folder, bool reparseItself,
                   HANDLE& out) {
  static const auto create = fromNtdll<NtCreateFileFn>("NtCreateFile");
  static const auto toError = fromNtdll<NtStatusToErrorFn>("RtlNtStatusToDosError");
  if (create == nullptr || toError == nullptr) return ERROR_PROC_NOT_FOUND;
  // A name is at most 255 units on every Windows file system; the count
  // in bytes must fit UNICODE_STRING's 16 bits.
  if (element.empty() || element.size() > 4096 || element == L"." || element == L"..") return ERROR_INVALID_NAME;
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(element.data());
  name.Length = static_cast<USHORT>(element.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attrs;
  // Case-insensitive, as every Win32 open names files.
  InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  const ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                        (reparseItself ? FILE_OPEN_REPARSE_POINT : 0) | (folder ? FILE_DIRECTORY_FILE : 0);
  HANDLE h = nullptr;
  const NTSTATUS status = create(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attrs, &io, nullptr, 0, kShareAll,
                                 kFileOpen, options, nullptr, 0);
  if (status < 0) return toError(status);
  out = h;
  return 0;
}

// The folder that holds the last element of native path `rel` below `root`,
// reached one element at a time from the held folder, each of them opened
// itself and none of them a link: so no name on the way can be pointed
// elsewhere, whatever is swapped in after the root was opened.
struct ParentFolder {
  HANDLE handle = nullptr;
  bool owned = false;
  std::wstring last;
  // The walk failed on a link or a file where a folder was.
  bool other = false;
  ParentFolder() = default;
  ParentFolder(const ParentFolder&) = delete;
  ParentFolder& operator=(const ParentFolder&) = delete;
  ~ParentFolder() {
    if (owned) CloseHandle(handle);
  }
};

support::Result<void> parentBeneath(const FolderHandle& root, const std::string& rel, const std::string& shown,
                                    ParentFolder& out) {
  out.handle = nativeHandle(root.handle());
  std::string_view rest = rel;
  while (true) {
    const std::size_t sep = rest.find('\\');
    if (sep == std::string_view::npos) break;
    const std::string_view element = rest.substr(0, sep);
    rest.remove_prefix(sep + 1);
    if (element.empty()) continue;
    HANDLE next = nullptr;
    if (const DWORD err = openRelative(out.handle, widen(element), 0, true, true, next); err != 0) {
      if (err == ERROR_DIRECTORY) {
        out.other = true;
        return support::Error("open " + shown + ": not a directory");
      }
      return osError("open", shown, err);
    }
    if (out.owned) CloseHandle(out.handle);
    out.handle = next;
    out.owned = true;
    if (isLink(next)) {
      out.other = true;
      return support::Error("open " + shown + ": too many levels of symbolic links");
    }
  }
  out.last = widen(rest);
  return {};
}

}  // namespace

FolderHandle::~FolderHandle() { CloseHandle(nativeHandle(handle_)); }

support::Result<std::shared_ptr<const FolderHandle>> FolderHandle::open(const std::string& native) {
  HANDLE h = openForInfo(native, 0, true);
  if (h == INVALID_HANDLE_VALUE) return osError("open", native, GetLastError());
  FileInfo info;
  if (!infoOf(h, info) || !info.isDir()) {
    CloseHandle(h);
    return support::Error("open " + native + ": not a folder");
  }
  return std::shared_ptr<const FolderHandle>(new FolderHandle(reinterpret_cast<std::intptr_t>(h), native));
}

// Each element below the held folder is opened relative to the one before,
// none of them through a link (parentBeneath), the entry itself opened as it
// is. The owner, when asked for, is read on the same handle: the watch hands
// out the user's own files first.
support::Result<FileInfo> statBeneath(const FolderHandle& folder, const std::string& rel, bool withOwner) {
  const std::string native = joinNative(folder.native(), rel);
  ParentFolder parent;
  if (auto walked = parentBeneath(folder, rel, native, parent); !walked) return walked.error();
  HANDLE h = nullptr;
  // An access list may refuse reading the owner where it lets the entry be
  // seen: such an entry is then not taken for the user's own.
  DWORD err = openRelative(parent.handle, parent.last, withOwner ? READ_CONTROL : 0, false, true, h);
  const bool ownerReadable = withOwner && err == 0;
  if (withOwner && err == ERROR_ACCESS_DENIED) err = openRelative(parent.handle, parent.last, 0, false, true, h);
  if (err != 0) return osError("open", native, err);
  HandleCloser closer{h};
  FileInfo info;
  if (!infoOf(h, info)) return osError("stat", native, GetLastError());
  info.native = native;
  if (withOwner) info.own = ownerReadable && ownedByUser(h);
  return info;
}

ReadOutcome::Kind OpenedFile::openEntry(const std::string& path, const FileInfo& entry, std::uint64_t limit,
                                        OpenedFile& out, support::Error& error, bool& replaced) {
  auto fail = [&](support::Error e, bool other) {
    error = std::move(e);
    replaced = other;
    return ReadOutcome::Kind::Failed;
  };
  if (entry.kind != FileInfo::Kind::Regular) return fail(support::Error("not a regular file"), false);
  // Below a held folder, one element at a time from it; otherwise by the
  // whole path.
  ParentFolder parent;
  if (entry.folder) {
    if (auto walked = parentBeneath(*entry.folder, entry.inFolder, path, parent); !walked)
      return fail(parent.other ? replacedError(path) : walked.error(), parent.other);
  }
  const std::wstring name = entry.folder ? std::wstring() : openName(path);
  // With `itself`, a link put in the file's place is opened itself, and
  // refused below, rather than followed. 0 or the Win32 error.
  auto openAs = [&](bool itself, HANDLE& out) -> DWORD {
    if (entry.folder) return openRelative(parent.handle, parent.last, GENERIC_READ, false, itself, out);
    out = CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | (itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    return out == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  };
  HANDLE h = nullptr;
  if (const DWORD err = openAs(true, h); err != 0) return fail(osError("open", path, err), false);
  OpenedFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  FileInfo now;
  if (!infoOf(h, now)) return fail(osError("stat", path, GetLastError()), false);
  if (now.kind != FileInfo::Kind::Regular) return fail(replacedError(path), true);
  // A reparse point that is no link (a cloud file, a deduplicated file) is
  // read through its file system filter, which the flag above bypasses:
  // opened again without it, it must still be the same file.
  BY_HANDLE_FILE_INFORMATION bhi;
  if (GetFileInformationByHandle(h, &bhi) && (bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    HANDLE again = nullptr;
    if (const DWORD err = openAs(false, again); err != 0) return fail(osError("open", path, err), false);
    f.handle_ = reinterpret_cast<std::intptr_t>(again);
    CloseHandle(h);
    h = again;
    FileInfo through;
    if (!infoOf(h, through)) return fail(osError("stat", path, GetLastError()), false);
    if (through.kind != FileInfo::Kind::Regular || through.fileId != now.fileId || through.device != now.device)
      return fail(replacedError(path), true);
  }
  if (entry.fileId != 0 && (now.fileId != entry.fileId || now.device != entry.device))
    return fail(replacedError(path), true);
  if (now.size < 0 || static_cast<std::uint64_t>(now.size) > limit) return ReadOutcome::Kind::TooLarge;
  f.size_ = static_cast<std::uint64_t>(now.size);
  out = std::move(f);
  return ReadOutcome::Kind::Ok;
}

LinkTarget followLink(const std::string& native) {
  LinkTarget out;
  auto failed = [&](DWORD err) {
    out.kind = LinkTarget::Kind::Failed;
    out.error = osError("open", native, err);
    return out;
  };
  // The link itself: its owner.
  HANDLE link = openForInfo(native, READ_CONTROL, true);
  if (link == INVALID_HANDLE_VALUE) return failed(GetLastError());
  HandleCloser linkCloser{link};
  // A reparse point that stands for no other name is the file itself.
  if (!isLink(link)) {
    if (!infoOf(link, out.info)) return failed(GetLastError());
    out.kind = LinkTarget::Kind::Followed;
    out.info.native = native;
    return out;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (const DWORD rc = GetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                       nullptr, &sd);
      rc != ERROR_SUCCESS)
    return failed(rc);
  std::unique_ptr<void, decltype(&LocalFree)> sdOwned(sd, &LocalFree);
  auto user = tokenPart(TokenUser);
  auto createdOwner = tokenPart(TokenOwner);
  if (!user || !createdOwner) {
    out.kind = LinkTarget::Kind::Failed;
    out.error = !user ? user.error() : createdOwner.error();
    return out;
  }
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user->get())->User.Sid;
  PSID createdSid = reinterpret_cast<TOKEN_OWNER*>(createdOwner->get())->Owner;
  const bool valid = owner != nullptr && IsValidSid(owner);
  bool trusted = valid && (EqualSid(owner, userSid) || EqualSid(owner, createdSid));
  if (!trusted && valid) {
    // The folder that holds it: the link's owner's, and no one else's to write.
    std::string folder = native;
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    const std::size_t sep = folder.rfind('\\');
    folder = sep == std::string::npos ? std::string(".") : folder.substr(0, sep + 1);
    HANDLE dir = openForInfo(folder, READ_CONTROL, false);
    if (dir != INVALID_HANDLE_VALUE) {
      HandleCloser dirCloser{dir};
      PSID dirOwner = nullptr;
      PACL dacl = nullptr;
      PSECURITY_DESCRIPTOR dirSd = nullptr;
      if (GetSecurityInfo(dir, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &dirOwner,
                          nullptr, &dacl, nullptr, &dirSd) == ERROR_SUCCESS) {
        std::unique_ptr<void, decltype(&LocalFree)> dirSdOwned(dirSd, &LocalFree);
        if (dirOwner != nullptr && IsValidSid(dirOwner) && EqualSid(dirOwner, owner) && dacl != nullptr) {
          auto writer = otherWriter(dacl, kFolderWriteRights, folder, [&](PSID sid) {
            return EqualSid(sid, owner) || isWellKnown(sid, WinLocalSystemSid) ||
                   isWellKnown(sid, WinBuiltinAdministratorsSid) || isWellKnown(sid, WinCreatorOwnerRightsSid);
          });
          trusted = writer && writer->empty();
        }
      }
    }
  }
  if (!trusted) {
    out.kind = LinkTarget::Kind::Foreign;
    out.owner = valid ? accountText(owner) : std::string("no owner");
    return out;
  }
  // Where it leads, as the system follows it.
  HANDLE target = openForInfo(native, 0, false);
  if (target == INVALID_HANDLE_VALUE) return failed(GetLastError());
  HandleCloser targetCloser{target};
  if (!infoOf(target, out.info)) return failed(GetLastError());
  std::wstring final(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(target, final.data(), static_cast<DWORD>(final.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= final.size()) return failed(GetLastError());
  final.resize(n);
  out.kind = LinkTarget::Kind::Followed;
  out.info.native = toWtf8(final, false);
  return out;
}

Ownership OpenedFile::openOwn(const std::string& path, OpenedFile& out) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target;
  // READ_CONTROL lets its owner and DACL be read on this very handle.
  HANDLE h = CreateFileW(openName(path).c_str(), GENERIC_READ | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ownership{Ownership::Kind::Missing, {}};
    return ownershipFailed(osError("open", path, err));
  }
  OpenedFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  Ownership own = ownershipOf(f.handle_, path);
  if (own.kind != Ownership::Kind::Own) return own;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) return ownershipFailed(osError("stat", path, GetLastError()));
  f.size_ = static_cast<std::uint64_t>(size.QuadPart);
  out = std::move(f);
  return own;
}

support::Result<std::size_t> OpenedFile::read(std::uint8_t* dst, std::size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(nativeHandle(handle_), dst, want, &got, nullptr)) return osError("read", path_, GetLastError());
  return static_cast<std::size_t>(got);
}

support::Result<std::size_t> OpenedFile::readAt(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  // A synchronous handle reads at the offset given and moves there.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(nativeHandle(handle_), dst, want, &got, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return osError("read", path_, err);
  }
  return static_cast<std::size_t>(got);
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

}  // namespace brastow::scan
