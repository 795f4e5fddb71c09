// The Windows forms of the path rules, file access and digest.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>

#include <string>

#include "app/file_system.hpp"
#include "app/server_socket.hpp"
#include "support/sha256.hpp"

namespace brastow::app {
namespace {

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
  std::wstring dir = std::wstring(buf) + L"brastow-test-" + std::to_wstring(GetCurrentProcessId());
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
    EXPECT_TRUE(peerIsOwnUser("127.0.0.1", peerPort, "127.0.0.1", localPort));
  }
  // No such connection, or no address at all: refused.
  EXPECT_FALSE(peerIsOwnUser("127.0.0.1", peerPort, "127.0.0.1", localPort == 65535 ? 1 : localPort + 1));
  EXPECT_FALSE(peerIsOwnUser("127.0.0.2", peerPort, "127.0.0.1", localPort));
  EXPECT_FALSE(peerIsOwnUser("not an address", peerPort, "127.0.0.1", localPort));
  EXPECT_FALSE(peerIsOwnUser("::1", peerPort, "127.0.0.1", localPort));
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

}  // namespace
}  // namespace brastow::app
