// The Windows forms of the path rules, file access and digest.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "app/file_system.hpp"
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

TEST(WindowsDigest, KnownVectors) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(support::Sha256Hex(support::Bytes(abc, 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(support::Sha256Hex(support::Bytes()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace brastow::app
