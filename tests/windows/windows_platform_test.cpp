// The Windows forms of the path rules, file access and digest.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "scan/file_system.hpp"
#include "scan/native_names_windows.hpp"
#include "scan/scan.hpp"
#include "scan/watcher.hpp"
#include "app/server_socket.hpp"
#include "support/sha256.hpp"

namespace brastow::scan {
namespace {

// replaceOwnerOnly with its refusals as failures.
support::Result<void> writeOwnerOnly(const std::string& path, std::string_view data) {
  WriteOutcome w = replaceOwnerOnly(path, data);
  if (w.kind != WriteOutcome::Kind::Ok) return w.error;
  return {};
}

struct PathCase {
  const char* in;
  const char* want;
};

TEST(WindowsPaths, LastElementSplitsOnBothSeparatorsWithoutTheVolume) {
  const PathCase cases[] = {
      {"C:\\Users\\me\\Downloads\\setup.exe", "setup.exe"},
      {"C:/Users/me/tool.dll", "tool.dll"},
      {"C:\\Users\\me/mixed\\last.bin", "last.bin"},
      {"D:\\dir\\", "dir"},
      {"D:file.exe", "file.exe"},
      {"C:\\", "\\"},
      {"\\\\server\\share\\dir\\a.exe", "a.exe"},
      {"plain.exe", "plain.exe"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(lastElement(c.in), c.want) << c.in;
}

TEST(WindowsPaths, JoinUsesBackslashesAndCleans) {
  struct JoinCase {
    const char* dir;
    const char* name;
    const char* want;
  };
  const JoinCase cases[] = {
      {"C:\\Users\\me", "a.exe", "C:\\Users\\me\\a.exe"},
      {"C:/Users/me/", "a.exe", "C:\\Users\\me\\a.exe"},
      {"C:\\Users\\.\\me\\\\", "a.exe", "C:\\Users\\me\\a.exe"},
      {"C:\\", "a.exe", "C:\\a.exe"},
      {"dir", "sub", "dir\\sub"},
      {"\\\\server\\share", "a.exe", "\\\\server\\share\\a.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  // One folder for the whole run, new to it: under Wine the process id is
  // the same from one run to the next, and a folder left by an earlier run
  // would hold its files.
  static const std::wstring stamp = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  std::wstring dir = std::wstring(buf) + L"brastow-test-" + stamp;
  CreateDirectoryW(dir.c_str(), nullptr);
  int n = WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

TEST(WindowsFiles, WriteReadListAndStat) {
  const std::string dir = tempDir();
  // A name outside ASCII goes through the wide API and comes back as UTF-8.
  const std::string name = "caf\xC3\xA9.bin";
  const std::string path = joinPath(dir, name);
  ASSERT_TRUE(writeOwnerOnly(path, std::string("MZ\0\1abc", 7)).has_value());

  ReadOutcome r = readWholeFile(path, 104857600);
  ASSERT_EQ(r.kind, ReadOutcome::Kind::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.content.bytes().data()), r.content.size()),
            std::string("MZ\0\1abc", 7));
  EXPECT_EQ(readWholeFile(path, 6).kind, ReadOutcome::Kind::TooLarge);

  auto info = statNoFollow(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, FileInfo::Kind::Regular);
  EXPECT_EQ(info->size, 7);
  auto dinfo = statNoFollow(dir);
  ASSERT_TRUE(dinfo.has_value());
  EXPECT_TRUE(dinfo->isDir());

  auto names = readDirNames(dir);
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0], name);

  ReadOutcome missing = readWholeFile(joinPath(dir, "absent.exe"), 104857600);
  EXPECT_EQ(missing.kind, ReadOutcome::Kind::Failed);
  EXPECT_NE(missing.error.text().find("absent.exe"), std::string::npos);
  EXPECT_FALSE(statNoFollow(joinPath(dir, "absent.exe")).has_value());
  // Opened by its native name, it is still named without the prefix.
  ReadOutcome missingNative = readWholeFile(nativePath(joinPath(dir, "absent.exe")), 104857600);
  EXPECT_EQ(missingNative.error.text().rfind("open " + joinPath(dir, "absent.exe") + ": ", 0), 0u)
      << missingNative.error.text();
}

std::string utf8(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring currentDir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  std::wstring d(buf, n);
  if (d.back() != L'\\') d += L'\\';
  return d;
}

TEST(WindowsPaths, NativePathIsAbsoluteAndPrefixed) {
  const std::string cwd = utf8(currentDir());
  const PathCase cases[] = {
      {"C:\\dir\\a.exe", "\\\\?\\C:\\dir\\a.exe"},
      {"C:/dir/./sub/../a.exe", "\\\\?\\C:\\dir\\a.exe"},
      {"\\\\server\\share\\a.exe", "\\\\?\\UNC\\server\\share\\a.exe"},
      // Already native: taken as it stands, trailing dot and all.
      {"\\\\?\\C:\\dir\\a.exe.", "\\\\?\\C:\\dir\\a.exe."},
      {"\\\\?\\UNC\\server\\share\\b.exe ", "\\\\?\\UNC\\server\\share\\b.exe "},
  };
  for (const auto& c : cases) EXPECT_EQ(nativePath(c.in), c.want) << c.in;
  // A relative path is resolved against the current directory.
  EXPECT_EQ(nativePath("sub\\x.exe"), "\\\\?\\" + cwd + "sub\\x.exe");
  EXPECT_EQ(nativePath("caf\xC3\xA9"), "\\\\?\\" + cwd + "caf\xC3\xA9");

  // A lone surrogate (WTF-8 ED A0 80) survives, beside a pair (F0 9F 98 80);
  // a message shows it as U+FFFD.
  const std::string lone = joinPath(tempDir(), "s\xED\xA0\x80\xF0\x9F\x98\x80.exe");
  EXPECT_EQ(nativePath(lone), "\\\\?\\" + lone);
  const ReadOutcome r = readWholeFile(nativePath(lone), 100);
  ASSERT_EQ(r.kind, ReadOutcome::Kind::Failed);
  EXPECT_EQ(r.error.text().rfind("open " + joinPath(tempDir(), "s\xEF\xBF\xBD\xF0\x9F\x98\x80.exe") + ": ", 0), 0u)
      << r.error.text();
}

// Creates the file at wide `path` (\\?\ form) holding `content`.
bool writeWide(const std::wstring& path, const std::string& content) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) && n == content.size();
  CloseHandle(h);
  return ok;
}

// True when `dir` lists an entry named exactly `name`: the file system kept
// the name as it was given.
bool listsExactly(const std::wstring& dir, const std::wstring& name) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do found = found || name == fd.cFileName;
  while (FindNextFileW(h, &fd));
  FindClose(h);
  return found;
}

// Removes the tree at wide `path` (\\?\ form), as far as it exists.
void removeTree(const std::wstring& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeTree(path + L"\\" + name);
      else
        DeleteFileW((path + L"\\" + name).c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(path.c_str());
}

// Names that a plain Windows path changes or cannot reach, each beside the
// name it would be taken for. Every file must come out of the walk as its
// own row, read under its own name: its digest is that of its own content.
TEST(WindowsNames, EveryFileIsReadUnderItsOwnName) {
  // Run from the temporary directory, so the root can be given relative to it.
  struct CurrentDirGuard {
    std::wstring saved = currentDir();
    ~CurrentDirGuard() { SetCurrentDirectoryW(saved.c_str()); }
  } guard;
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  ASSERT_TRUE(SetCurrentDirectoryW(tmp));
  const std::wstring base = L"\\\\?\\" + currentDir() + L"brastow-names-" + std::to_wstring(GetCurrentProcessId());
  removeTree(base);
  ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
  // A file more than 300 characters down: six directories of 50.
  std::wstring deep;
  for (int i = 0; i < 6; ++i) {
    deep += std::wstring(49, static_cast<wchar_t>(L'k' + i)) + L"\\";
    ASSERT_TRUE(CreateDirectoryW((base + L"\\" + deep).c_str(), nullptr));
  }
  struct NameCase {
    std::wstring name;   // below the folder
    std::string shown;   // its row's path below the folder
  } cases[] = {
      {L"a.exe", "a.exe"},
      {L"a.exe.", "a.exe."},
      {L"b.exe", "b.exe"},
      {L"b.exe ", "b.exe "},
      {deep + L"long.exe", utf8(deep) + "long.exe"},
      // Two lone surrogates, both shown as U+FFFD, still two files.
      {L"s\xD800.exe", "s\xEF\xBF\xBD.exe"},
      {L"s\xDC00.exe", "s\xEF\xBF\xBD.exe"},
  };
  const std::string root = utf8(base.substr(4));
  std::vector<std::pair<std::string, std::string>> want;  // shown path, digest
  for (const auto& c : cases) {
    const std::string content = "MZ " + std::to_string(want.size()) + " " + c.shown;
    const std::wstring path = base + L"\\" + c.name;
    const bool lone = c.name.find_first_of(L"\xD800\xDC00") != std::wstring::npos;
    if (!writeWide(path, content) || (lone && !listsExactly(base, c.name))) {
      // Wine stores names as UTF-8 on the Unix side and may refuse a lone surrogate.
      ASSERT_TRUE(lone) << "cannot create " << c.shown;
      std::printf("note: this file system cannot hold the name %s\n", c.shown.c_str());
      DeleteFileW(path.c_str());
      continue;
    }
    want.emplace_back(joinPath(root, c.shown),
                      support::Sha256Hex(support::Bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }

  // The root given relative to the current directory, as a user may type it.
  std::vector<std::pair<std::string, std::string>> got;
  const std::string relRoot = utf8(base.substr(4 + currentDir().size()));
  walk(relRoot, [&](const std::string& path, const FileInfo* info, const support::Error* err) {
    ASSERT_EQ(err, nullptr) << path << ": " << err->text();
    if (info->isDir()) return;
    EXPECT_EQ(path.find("\\\\?\\"), std::string::npos) << path;
    const Examined ex = examineFile(path, *info);
    EXPECT_EQ(ex.row.Path, path);
    EXPECT_EQ(ex.row.FileName, lastElement(path));
    EXPECT_TRUE(ex.extracted) << path << ": " << ex.row.Detail;
    got.emplace_back(joinPath(utf8(currentDir()), path), ex.result.SHA256);
  });
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](const auto& w) { return w.first.size() > 300; }));
  removeTree(base);
}

// A chain of folders far past MAX_PATH, walked by its native long paths and
// shown by its display ones; and a root that is not there.
TEST(WindowsWalk, DeepChainAndAMissingRoot) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::wstring base = L"\\\\?\\" + std::wstring(tmp) + L"brastow-deep-" + std::to_wstring(GetCurrentProcessId());
  // Wine looks each element of a path up on its own: a deeper chain costs minutes there.
  constexpr int kDepth = 300;
  std::vector<std::wstring> levels{base};
  ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
  for (int i = 1; i <= kDepth; ++i) {
    levels.push_back(levels.back() + L"\\d");
    ASSERT_TRUE(CreateDirectoryW(levels.back().c_str(), nullptr)) << i;
  }
  // Siblings on the way back up: the walk returns to each folder's own path.
  const std::wstring deepFile = levels.back() + L"\\f.exe";
  const std::wstring midFile = levels[150] + L"\\g.exe";
  ASSERT_TRUE(writeWide(deepFile, "MZ"));
  ASSERT_TRUE(writeWide(midFile, "MZ"));

  const std::string root = utf8(base.substr(4));
  std::size_t dirs = 0;
  std::vector<std::string> files, errors;
  walk(root, [&](const std::string& path, const FileInfo* info, const support::Error* err) {
    if (err != nullptr)
      errors.push_back(err->text());
    else if (info->isDir())
      ++dirs;
    else
      files.push_back(path + (examineFile(path, *info).row.Detail == "File too small" ? "" : " unread"));
  });
  EXPECT_EQ(dirs, static_cast<std::size_t>(kDepth) + 1);
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::string mid = root;
  for (int i = 0; i < 150; ++i) mid += "\\d";
  std::string deep = mid;
  for (int i = 150; i < kDepth; ++i) deep += "\\d";
  EXPECT_EQ(files, (std::vector<std::string>{deep + "\\f.exe", mid + "\\g.exe"}));

  std::vector<std::string> missing;
  walk(root + "\\absent", [&](const std::string& path, const FileInfo* info, const support::Error* err) {
    EXPECT_EQ(info, nullptr);
    missing.push_back(path + ": " + (err != nullptr ? err->text() : std::string("no error")));
  });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].rfind(root + "\\absent: GetFileAttributesEx ", 0), 0u) << missing[0];

  DeleteFileW(deepFile.c_str());
  DeleteFileW(midFile.c_str());
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) RemoveDirectoryW(it->c_str());
}

TEST(WindowsFiles, ReadBufferCommitsGrowsAndShrinks) {
  // A buffer that keeps only 64 KiB: a larger file commits more pages, the
  // shrink gives them back, and the next read commits them again.
  const std::string dir = tempDir();
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  big[0] = 'M';
  big[1] = 'Z';
  const std::string bigPath = joinPath(dir, "big.exe");
  const std::string textPath = joinPath(dir, "notes.txt");
  ASSERT_TRUE(writeOwnerOnly(bigPath, big).has_value());
  ASSERT_TRUE(writeOwnerOnly(textPath, std::string(200 * 1024, 't')).has_value());
  ReadBuffer buffer(1 << 20, 64 * 1024);
  auto wantExecutable = [](support::Bytes head) { return head[0] == 'M' && head[1] == 'Z'; };
  for (int round = 0; round < 2; ++round) {
    ReadOutcome r = readFile(bigPath, 1 << 19, buffer, 4, wantExecutable);
    ASSERT_EQ(r.kind, ReadOutcome::Kind::Ok);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.content.bytes().data()), r.content.size()), big);
    buffer.shrink();
    ReadOutcome t = readFile(textPath, 1 << 19, buffer, 4, wantExecutable);
    ASSERT_EQ(t.kind, ReadOutcome::Kind::Ok);
    EXPECT_FALSE(t.whole);
    EXPECT_LE(t.content.size(), 64u * 1024);
  }
  EXPECT_EQ(readFile(bigPath, 1000, buffer, 4, wantExecutable).kind, ReadOutcome::Kind::TooLarge);
  buffer.release();
}

// Where Wine differs from Windows: its TCP tables name an owner only for
// some connections (another Wine program's, over IPv4), and it keeps no DACL
// on files.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string readAll(const std::string& path) {
  ReadOutcome r = readWholeFile(path, 1 << 20);
  if (r.kind != ReadOutcome::Kind::Ok) return "<unreadable>";
  return std::string(reinterpret_cast<const char*>(r.content.bytes().data()), r.content.size());
}

std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

TEST(WindowsFiles, SettingsAreReplacedWholeUnderADaclForThisUserOnly) {
  const std::string dir = joinPath(tempDir(), "settings");
  CreateDirectoryW(wide(dir).c_str(), nullptr);
  const std::string path = joinPath(dir, "brastow.json");
  ASSERT_EQ(replaceOwnerOnly(path, "old").kind, WriteOutcome::Kind::Ok);

  // A crash between the write and the rename leaves the old file whole.
  std::string temp;
  WriteOutcome crashed = replaceOwnerOnly(path, "new", [&](const std::string& t) {
    temp = t;
    return false;
  });
  EXPECT_EQ(crashed.kind, WriteOutcome::Kind::Failed);
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(readAll(temp), "new");
  DeleteFileW(wide(temp).c_str());
  ASSERT_EQ(replaceOwnerOnly(path, "new").kind, WriteOutcome::Kind::Ok);
  EXPECT_EQ(readAll(path), "new");

  // A folder at the settings path is refused and left as it is.
  const std::string folder = joinPath(dir, "folder.json");
  ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr));
  WriteOutcome refused = replaceOwnerOnly(folder, "x");
  EXPECT_EQ(refused.kind, WriteOutcome::Kind::Refused);
  EXPECT_EQ(refused.error.text(), "refusing to replace " + folder + ": it is not a regular file");
  auto info = statNoFollow(folder);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->isDir());

  // One entry, full access, for the user this process runs as; nothing
  // inherited. Wine keeps no DACL on a file: it reports one made from the
  // file's unix mode, whatever was set.
  if (underWine()) GTEST_SKIP() << "Wine does not keep file DACLs";
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::uint8_t user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(&ace->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  LocalFree(sd);
}

// A file is the user's own while only the user (SYSTEM and Administrators
// aside) may write it; an entry letting everyone write it makes it foreign.
TEST(WindowsFiles, OnlyAFileNoOtherAccountMayWriteIsTheUsersOwn) {
  const std::string dir = joinPath(tempDir(), "own");
  CreateDirectoryW(wide(dir).c_str(), nullptr);
  const std::string path = joinPath(dir, "brastow.json");
  ASSERT_EQ(replaceOwnerOnly(path, "{}").kind, WriteOutcome::Kind::Ok);
  OwnFileRead own = readOwnFile(path, 100);
  EXPECT_EQ(own.kind, OwnFileRead::Kind::Ok) << own.why;
  EXPECT_EQ(own.content, "{}");
  EXPECT_EQ(readOwnFile(path, 1).kind, OwnFileRead::Kind::TooLarge);
  EXPECT_EQ(readOwnFile(joinPath(dir, "absent.json"), 100).kind, OwnFileRead::Kind::Missing);

  // Everyone (S-1-1-0) may write it now.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring name = wide(path);
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  const OwnFileRead foreign = readOwnFile(path, 100);
  EXPECT_EQ(foreign.kind, OwnFileRead::Kind::Foreign);
  EXPECT_EQ(foreign.why, "it is writable by another account (S-1-1-0)");
  EXPECT_EQ(foreign.content, "");
}

// What the watch finds below the folder it holds is reached from that
// folder one element at a time and opened only while it is still the file
// found: a file put in its place, a file or link where a folder was, is
// refused as replaced. Its owner is read on the way, for the user's own
// files go first.
TEST(WindowsWatcher, EntriesBelowAHeldFolderAreTheFilesFound) {
  const std::string root = joinPath(tempDir(), "beneath");
  CreateDirectoryW(wide(root).c_str(), nullptr);
  auto folder = FolderHandle::open(nativePath(root));
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  const auto put = [&](const std::string& rel, const std::string& data) {
    ASSERT_TRUE(writeOwnerOnly(joinPath(root, rel), data).has_value()) << rel;
  };
  const auto remove = [&](const std::string& rel) { DeleteFileW(wide(joinPath(root, rel)).c_str()); };
  const auto mkdir = [&](const std::string& rel) { CreateDirectoryW(wide(joinPath(root, rel)).c_str(), nullptr); };
  const auto rmdir = [&](const std::string& rel) { RemoveDirectoryW(wide(joinPath(root, rel)).c_str()); };
  struct Case {
    const char* name;
    const char* rel;
    std::function<void()> before;  // makes the entry
    std::function<void()> after;   // what happens between finding and opening
    bool replaced;                 // the open is refused as replaced
  };
  const Case cases[] = {
      {"unchanged", "a\\kept.exe", [&] { mkdir("a"); put("a\\kept.exe", "MZ kept"); }, [] {}, false},
      {"rewritten in place", "a\\same.exe", [&] { put("a\\same.exe", "MZ one"); },
       [&] { put("a\\same.exe", "MZ two"); }, true},  // renamed over: another file
      // Moved away rather than removed, so that the file found still holds
      // its file index (Wine's is the inode, which a new file may reuse).
      {"moved away, another put in its place", "a\\anew.exe", [&] { put("a\\anew.exe", "MZ old"); },
       [&] {
         MoveFileW(wide(joinPath(root, "a\\anew.exe")).c_str(), wide(joinPath(root, "a\\old.exe")).c_str());
         put("a\\anew.exe", "MZ new");
       },
       true},
      {"folder on the way now a file", "b\\inner.exe", [&] { mkdir("b"); put("b\\inner.exe", "MZ inner"); },
       [&] { remove("b\\inner.exe"); rmdir("b"); put("b", "MZ decoy"); }, true},
      {"file now a folder", "c.exe", [&] { put("c.exe", "MZ c"); }, [&] { remove("c.exe"); mkdir("c.exe"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::string nativeRel = c.rel;
    auto found = statBeneath(**folder, nativeRel, true);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->kind, FileInfo::Kind::Regular);
    EXPECT_NE(found->fileId, 0u);
    EXPECT_TRUE(found->own);
    // Unasked, the owner is not read, and the entry opens without the right
    // to read it.
    auto quick = statBeneath(**folder, nativeRel);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->fileId, found->fileId);
    EXPECT_EQ(found->native, joinNative(nativePath(root), nativeRel));
    FileInfo entry = *found;
    entry.folder = *folder;
    entry.inFolder = nativeRel;
    c.after();
    OpenedFile file;
    support::Error error;
    bool replaced = false;
    const ReadOutcome::Kind kind =
        OpenedFile::openEntry(joinPath(root, c.rel), entry, 1 << 20, file, error, replaced);
    if (c.replaced) {
      EXPECT_EQ(kind, ReadOutcome::Kind::Failed);
      EXPECT_TRUE(replaced);
      EXPECT_EQ(error.text(), "open " + joinPath(root, c.rel) + ": it was replaced after it was found");
    } else {
      ASSERT_EQ(kind, ReadOutcome::Kind::Ok) << error.text();
      std::uint8_t buf[16];
      auto n = file.read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "MZ kept");
    }
  }
  // Nothing at the name, and names that would climb out of the held folder.
  for (const char* rel : {"absent.exe", "a\\..\\..\\escape.exe", "..\\c.exe", "a\\.\\kept.exe"})
    EXPECT_FALSE(statBeneath(**folder, rel).has_value()) << rel;

  // A file the user does not own is no longer the user's own, where the
  // system lets its owner be set to another account and keeps it (Wine
  // answers every file's owner from the Unix owner).
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize));
  std::wstring keptName = wide(joinPath(root, "a\\kept.exe"));
  SetNamedSecurityInfoW(keptName.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, system, nullptr, nullptr, nullptr);
  PSID ownerNow = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(keptName.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &ownerNow, nullptr,
                                  nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (EqualSid(ownerNow, system)) {
    auto other = statBeneath(**folder, "a\\kept.exe", true);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->own);
  }
  LocalFree(sd);
}

TEST(WindowsPeers, OnlyAConnectionOfThisUserIsRecognised) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET accepted = accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  sockaddr_in peer{}, local{};
  len = sizeof peer;
  getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof local;
  getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len);
  const int peerPort = ntohs(peer.sin_port), localPort = ntohs(local.sin_port);

  // Wine gives this process's own connection no owner, so there it is
  // refused like any connection whose owner is unknown.
  if (!underWine()) {
    EXPECT_TRUE(app::peerIsOwnUser("127.0.0.1", peerPort, "127.0.0.1", localPort));
  }
  // No such connection, or no address at all: refused.
  EXPECT_FALSE(app::peerIsOwnUser("127.0.0.1", peerPort, "127.0.0.1", localPort == 65535 ? 1 : localPort + 1));
  EXPECT_FALSE(app::peerIsOwnUser("127.0.0.2", peerPort, "127.0.0.1", localPort));
  EXPECT_FALSE(app::peerIsOwnUser("not an address", peerPort, "127.0.0.1", localPort));
  EXPECT_FALSE(app::peerIsOwnUser("::1", peerPort, "127.0.0.1", localPort));
  closesocket(accepted);
  closesocket(client);
  closesocket(listener);
  WSACleanup();
}

TEST(WindowsDigest, KnownVectors) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(support::Sha256Hex(support::Bytes(abc, 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(support::Sha256Hex(support::Bytes()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ReadDirectoryChangesW over the root's subtree: a file renamed into place, a
// file in a new folder, and a file that is handed out only once its writer
// has closed it.
TEST(WindowsWatcher, HandsOutWhatArrivesOnceNoWriterHoldsIt) {
  using namespace std::chrono_literals;
  const std::string root = joinPath(tempDir(), "watched");
  CreateDirectoryW(native::widen(root).c_str(), nullptr);
  WatchOptions options;
  options.roots = {root};
  options.quiet = 100ms;
  auto w = std::make_unique<Watcher>(options, nullptr);
  for (int i = 0; i < 1000 && !(w->stats().walks == 0 && w->stats().folders == 1); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(w->roots()[0].watching) << w->roots()[0].problem;

  ASSERT_TRUE(writeOwnerOnly(joinPath(root, "renamed.exe"), "MZ renamed").has_value());
  CreateDirectoryW(native::widen(joinPath(root, "sub")).c_str(), nullptr);
  ASSERT_TRUE(writeOwnerOnly(joinPath(root, "sub\\inner.exe"), "MZ inner").has_value());
  HANDLE held = CreateFileW(native::widen(joinPath(root, "held.exe")).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(held, "MZ held", 7, &written, nullptr));

  std::map<std::string, int> got;
  WatchedFile f;
  const auto collect = [&](std::chrono::milliseconds quietFor) {
    while (w->next(f, quietFor) == Watcher::Next::File) {
      ++got[f.path];
      // The test's own files, and so ahead of other accounts'.
      EXPECT_TRUE(f.info.own) << f.path;
    }
  };
  collect(2000ms);
  EXPECT_EQ(got, (std::map<std::string, int>{{joinPath(root, "renamed.exe"), 1}, {joinPath(root, "sub\\inner.exe"), 1}}));
  CloseHandle(held);
  collect(2000ms);
  EXPECT_EQ(got[joinPath(root, "held.exe")], 1);
  EXPECT_EQ(got.size(), 3u);
  w.reset();
  for (const char* name : {"renamed.exe", "held.exe", "sub\\inner.exe"})
    DeleteFileW(native::widen(joinPath(root, name)).c_str());
  RemoveDirectoryW(native::widen(joinPath(root, "sub")).c_str());
  RemoveDirectoryW(native::widen(root).c_str());
}

}  // namespace
}  // namespace brastow::scan
