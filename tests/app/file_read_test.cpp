// Reading a file in two steps into a reused buffer, and files that change
// between the steps.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/file_system.hpp"
#include "app/scan.hpp"
#include "test_util.hpp"

namespace brastow::app {
namespace {

using brastow::testing::TempDir;

std::string text(support::Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

void resize(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

TEST(ReadFileTest, LeadingBytesFirstAndTheRestOnlyWhenWanted) {
  TempDir dir;
  const std::string big = pattern(300 * 1024, 'a');
  const std::string path = dir.write("big", big);
  ReadBuffer buffer(1 << 20);
  std::size_t headSize = 0;
  for (const bool rest : {false, true}) {
    ReadOutcome r = readFile(path, 1 << 19, buffer, 4, [&](support::Bytes head) {
      headSize = head.size();
      EXPECT_EQ(text(head), big.substr(0, head.size()));
      return rest;
    });
    ASSERT_EQ(r.kind, ReadOutcome::Kind::Ok);
    EXPECT_EQ(r.whole, rest);
    EXPECT_GE(headSize, 4u);
    EXPECT_LE(headSize, 64u * 1024) << "the first read is small";
    EXPECT_EQ(text(r.content.bytes()), rest ? big : big.substr(0, headSize));
  }

  // A file shorter than the leading bytes is whole without being asked, and
  // a smaller file after a larger one in the same buffer is exactly itself.
  const std::string small = dir.write("small", "MZ!");
  bool asked = false;
  ReadOutcome r = readFile(small, 1 << 19, buffer, 4, [&](support::Bytes) { return asked = true; });
  ASSERT_EQ(r.kind, ReadOutcome::Kind::Ok);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(r.whole);
  EXPECT_EQ(text(r.content.bytes()), "MZ!");

  // The limit is checked on the opened file, before anything is read.
  asked = false;
  EXPECT_EQ(readFile(path, big.size() - 1, buffer, 4, [&](support::Bytes) { return asked = true; }).kind,
            ReadOutcome::Kind::TooLarge);
  EXPECT_FALSE(asked);
}

TEST(ReadFileTest, FilesThatChangeWhileTheyAreRead) {
  // The file changes between its leading bytes and the rest: what was read
  // stands, growth is read up to the limit and past it the file is too large.
  constexpr std::size_t kSize = 100 * 1024;
  constexpr std::uint64_t kLimit = 200 * 1024;
  const std::string original = pattern(kSize, 'o');
  const struct {
    const char* name;
    off_t newSize;  // -1: replaced by another file under the same name
    ReadOutcome::Kind kind;
    std::size_t contentSize;  // 0: the head as it was read
  } cases[] = {
      {"truncated to nothing", 0, ReadOutcome::Kind::Ok, 0},
      {"truncated past the head", 70000, ReadOutcome::Kind::Ok, 70000},
      {"grown within the limit", kSize + 10, ReadOutcome::Kind::Ok, kSize + 10},
      {"grown to the limit", kLimit, ReadOutcome::Kind::Ok, kLimit},
      {"grown one byte past the limit", kLimit + 1, ReadOutcome::Kind::TooLarge, 0},
      {"grown far past the limit", 64 << 20, ReadOutcome::Kind::TooLarge, 0},
      {"replaced", -1, ReadOutcome::Kind::Ok, kSize},
  };
  ReadBuffer buffer(kLimit + 1);
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.write("f", original);
    std::size_t head = 0;
    ReadOutcome r = readFile(path, kLimit, buffer, 4, [&](support::Bytes h) {
      head = h.size();
      if (c.newSize >= 0) {
        resize(path, c.newSize);
      } else {
        const std::string other = dir.write("other", "replacement");
        std::filesystem::rename(other, path);
      }
      return true;
    });
    ASSERT_EQ(r.kind, c.kind) << c.name;
    if (c.kind != ReadOutcome::Kind::Ok) continue;
    EXPECT_TRUE(r.whole) << c.name;
    const std::size_t want = c.contentSize == 0 ? head : c.contentSize;
    ASSERT_EQ(r.content.size(), want) << c.name;
    const std::string got = text(r.content.bytes());
    EXPECT_EQ(got.substr(0, std::min(want, kSize)), original.substr(0, std::min(want, kSize))) << c.name;
    // What a file grew by reads back as it holds it: zeros here.
    if (want > kSize) {
      EXPECT_EQ(got.substr(kSize), std::string(want - kSize, '\0')) << c.name;
    }
  }
}

TEST(ReadFileTest, ScanReadsOnlyExecutablesWholeAndReusesItsBuffer) {
  TempDir dir;
  // A large file that is not an executable is classified from its first
  // bytes; an executable after it is read whole into the same buffer.
  const std::string video = dir.sparse("video", 90 << 20);
  const std::string pe = dir.write("small.exe", std::string("MZ\0\0", 4) + pattern(5000, 'p'));
  ReadBuffer buffer = scanReadBuffer();
  Examined ex = examineFile(video, *statNoFollow(video), buffer);
  EXPECT_EQ(ex.row.Detail, "Not a PE/ELF/Mach-O file");
  EXPECT_FALSE(ex.read);
  EXPECT_LE(ex.content.size(), 64u * 1024);
  const std::uint8_t* base = ex.content.bytes().data();

  ex = examineFile(pe, *statNoFollow(pe), buffer);
  EXPECT_TRUE(ex.read);
  EXPECT_TRUE(ex.extracted);
  EXPECT_EQ(ex.content.size(), 5004u);
  EXPECT_EQ(ex.content.bytes().data(), base);

  // The buffer's memory is given back, and it can still be used afterwards.
  buffer.shrink();
  buffer.release();
  ex = examineFile(pe, *statNoFollow(pe), buffer);
  EXPECT_EQ(text(ex.content.bytes()), brastow::testing::readFile(pe));
}

}  // namespace
}  // namespace brastow::app
