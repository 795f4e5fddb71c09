// Reading a file in two steps into a reused buffer, and files that change
// between the steps.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scan/file_system.hpp"
#include "scan/scan.hpp"
#include "app/test_util.hpp"

namespace brastow::scan {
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
  // stands, growth is read up to the limit and past it the file is too large,
  // and the content says the file changed (a file renamed over it leaves the
  // opened one unlinked, which moves its change time too). A small file is
  // read on; one large enough is mapped, on platforms that map.
  for (const std::size_t kSize : {std::size_t{100} * 1024, kMapFrom * 2}) {
    const std::uint64_t kLimit = 2 * kSize;
    const std::string original = pattern(kSize, 'o');
    const struct {
      const char* name;
      off_t newSize;  // -1: replaced by another file under the same name
      ReadOutcome::Kind kind;
      std::size_t contentSize;  // 0: the head as it was read
    } cases[] = {
        {"truncated to nothing", 0, ReadOutcome::Kind::Ok, 0},
        {"truncated past the head", static_cast<off_t>(kSize * 7 / 10), ReadOutcome::Kind::Ok, kSize * 7 / 10},
        {"grown within the limit", static_cast<off_t>(kSize + 10), ReadOutcome::Kind::Ok, kSize + 10},
        {"grown to the limit", static_cast<off_t>(kLimit), ReadOutcome::Kind::Ok, kLimit},
        {"grown one byte past the limit", static_cast<off_t>(kLimit + 1), ReadOutcome::Kind::TooLarge, 0},
        {"grown far past the limit", 64 << 20, ReadOutcome::Kind::TooLarge, 0},
        {"replaced", -1, ReadOutcome::Kind::Ok, kSize},
    };
    ReadBuffer buffer(kLimit + 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(kSize) + " bytes");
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
      ASSERT_EQ(r.kind, c.kind);
      if (c.kind != ReadOutcome::Kind::Ok) continue;
      EXPECT_TRUE(r.whole);
      EXPECT_TRUE(r.content.changedWhileRead());
      const std::size_t want = c.contentSize == 0 ? head : c.contentSize;
      ASSERT_EQ(r.content.size(), want);
      const std::string got = text(r.content.bytes());
      EXPECT_EQ(got.substr(0, std::min(want, kSize)), original.substr(0, std::min(want, kSize)));
      // What a file grew by reads back as it holds it: zeros here.
      if (want > kSize) {
        EXPECT_EQ(got.substr(kSize), std::string(want - kSize, '\0'));
      }
    }
  }
}

// An executable large enough to be mapped: a PE signature and a pattern.
std::string mappedExecutable(const TempDir& dir, const std::string& name) {
  return dir.write(name, std::string("MZ\0\0", 4) + pattern(3 * kMapFrom, 'm'));
}

TEST(FileMappingTest, AFileTruncatedUnderItsMappingIsAnErrorRowNotACrash) {
  TempDir dir;
  const std::string path = mappedExecutable(dir, "big.exe");
  const std::string whole = brastow::testing::readFile(path);
  ReadBuffer buffer = scanReadBuffer();

  // Mapped and left alone, the content is the file's and no error.
  Examined ex = examineFile(path, *statNoFollow(path), buffer);
  EXPECT_TRUE(ex.content.owned()) << "a file this large is mapped";
  EXPECT_EQ(text(ex.content.bytes()), whole);
  EXPECT_FALSE(ex.content.changedWhileRead());
  EXPECT_TRUE(ex.extracted) << "the extractor ran (the pattern is no valid PE: " << ex.row.Detail << ")";

  // Truncated between the mapping and the extraction, which then touches
  // every page: the pages past the new end read as zeros and the row says
  // the file changed.
  ReadOutcome r = readFile(path, kMaxFileSize, buffer, kLeadingBytes, [](support::Bytes) { return true; });
  ASSERT_EQ(r.kind, ReadOutcome::Kind::Ok);
  ASSERT_TRUE(r.content.owned());
  resize(path, kMapFrom / 2);
  Examined cut;
  cut.row.Path = path;
  cut.content = std::move(r.content);
  cut.read = true;
  classifyContent(cut);
  EXPECT_TRUE(cut.finished);
  EXPECT_EQ(cut.row.Status, "error");
  EXPECT_EQ(cut.row.Detail, "Read error: read " + path + ": the file changed while it was read");
  EXPECT_FALSE(cut.read);
  EXPECT_FALSE(cut.extracted);
  const support::Bytes b = cut.content.bytes();
  EXPECT_EQ(text(b.first(kMapFrom / 2)), whole.substr(0, kMapFrom / 2));
  EXPECT_EQ(b[kMapFrom], 0);
  EXPECT_EQ(b[b.size() - 1], 0);
}

TEST(FileMappingTest, TruncationMarksOnlyTheMappingItHitsAcrossThreads) {
  // As with brastow-features -j N: several mappings at once, each touched on
  // its own thread while every second file has been truncated.
  TempDir dir;
  constexpr int kFiles = 8;
  std::vector<std::string> paths;
  std::vector<FileBytes> contents;
  ReadBuffer buffer = scanReadBuffer();
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(mappedExecutable(dir, "f" + std::to_string(i)));
    ReadOutcome r = readFile(paths.back(), kMaxFileSize, buffer, 4, [](support::Bytes) { return true; });
    ASSERT_EQ(r.kind, ReadOutcome::Kind::Ok);
    ASSERT_TRUE(r.content.owned());
    contents.push_back(std::move(r.content));
    if (i % 2 == 1) resize(paths.back(), 4096 * i);
  }
  std::vector<std::uint64_t> sums(kFiles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i)
    threads.emplace_back([&, i] {
      std::uint64_t sum = 0;
      for (const std::uint8_t byte : contents[i].bytes()) sum += byte;
      sums[i] = sum;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(contents[i].changedWhileRead().has_value(), i % 2 == 1) << paths[i];
    EXPECT_NE(sums[i], 0u);
  }
}

TEST(FileMappingTest, AFileRewrittenInPlaceWhileItIsReadGivesARowNeverACrash) {
  // Another account rewrites the program in place, again and again, while it
  // is examined: the bytes the content pass looks at twice (once for its
  // masks, once for the counts) then differ between the two looks. Every
  // examination ends with a row; one during which a rewrite landed says the
  // file changed, and one that saw no rewrite is the file's own.
  const struct {
    const char* name;
    char first, second;  // the two contents of the data, alternated ('r': random bytes)
  } cases[] = {
      {"random bytes and zeros", 'r', '\0'},
      {"printable text and high bytes", 'a', '\xC1'},
  };
  constexpr std::size_t kData = 4 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A whole program of this machine, with the data after it.
    const std::string program = brastow::testing::readFile("/bin/true");
    ASSERT_GT(program.size(), 1000u);
    auto content = [&](char kind) {
      std::string s(kData, kind);
      if (kind == 'r') {
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        for (char& b : s) b = static_cast<char>((x = x * 6364136223846793005u + 1442695040888963407u) >> 56);
      } else if (kind == 'a') {
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(0x20 + i % 95);
      }
      return s;
    };
    const std::string first = content(c.first), second = content(c.second);
    const std::string path = dir.write("big.exe", program + first);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> writes{0};
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      for (std::uint64_t i = 0; fd >= 0 && !done.load(); ++i) {
        const std::string& s = i % 2 == 0 ? second : first;
        // Small steps, so that the bytes change under every part of the pass.
        for (std::size_t at = 0; at < s.size() && !done.load(); at += 64 * 1024)
          if (::pwrite(fd, s.data() + at, 64 * 1024, static_cast<off_t>(program.size() + at)) > 0) ++writes;
      }
      if (fd >= 0) ::close(fd);
    });
    ReadBuffer buffer = scanReadBuffer();
    int changed = 0;
    for (int run = 0; run < 60; ++run) {
      const std::uint64_t before = writes.load();
      Examined ex = examineFile(path, *statNoFollow(path), buffer);
      const std::uint64_t after = writes.load();
      ex.content = FileBytes();
      const bool sawChange = ex.row.Detail == "Read error: read " + path + ": the file changed while it was read";
      if (sawChange) {
        EXPECT_EQ(ex.row.Status, "error");
        EXPECT_FALSE(ex.extracted);
        ++changed;
      } else {
        EXPECT_TRUE(ex.extracted) << ex.row.Status << ": " << ex.row.Detail;
      }
      // Writes that landed wholly within the examination must be seen.
      if (after > before + 1) {
        EXPECT_TRUE(sawChange) << "writes " << before << ".." << after;
      }
    }
    done = true;
    writer.join();
    EXPECT_GT(changed, 0) << "the rewrites never overlapped an examination";
  }
}

TEST(FileMappingDeathTest, ABusErrorOutsideAnyMappingStillEndsTheProcess) {
  TempDir dir;
  const std::string path = mappedExecutable(dir, "plain");
  EXPECT_DEATH(
      {
        // The handler is in place once a file has been mapped.
        ReadBuffer buffer = scanReadBuffer();
        ReadOutcome r = readFile(path, kMaxFileSize, buffer, 4, [](support::Bytes) { return true; });
        if (!r.content.owned()) std::abort();
        // A mapping of its own, unknown to the handler, past the end of the file.
        const int fd = ::open(path.c_str(), O_RDONLY);
        void* m = ::mmap(nullptr, 2 * kMapFrom, PROT_READ, MAP_PRIVATE, fd, 0);
        if (fd < 0 || m == MAP_FAILED || ::ftruncate(::open(path.c_str(), O_WRONLY), 0) != 0) std::_Exit(0);
        std::printf("%d\n", static_cast<volatile const std::uint8_t*>(m)[kMapFrom]);
        std::_Exit(0);
      },
      "");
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
}  // namespace brastow::scan
