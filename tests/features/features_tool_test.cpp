// brastow-features as a process over a folder of small fixtures.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/test_util.hpp"
#include "scan/walk_test_util.hpp"
#include "extractor/extract.hpp"
#include "pe/pe_builder.hpp"
#include "support/json_reader.hpp"
#include "support/sha256.hpp"

namespace brastow::app {
namespace {

using brastow::testing::TempDir;

struct ToolRun {
  int status = -1;
  std::vector<support::Json> lines;
  std::vector<std::string> raw;
};

ToolRun runTool(const std::string& args) {
  ToolRun run;
  // As root, without the override that would let it list any folder.
  std::string cmd;
  for (const std::string& word : brastow::testing::withoutFileAccessOverride()) cmd += word + " ";
  cmd += std::string(BRASTOW_BIN_DIR) + "/brastow-features " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::string out;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t nl = out.find('\n', pos);
    const std::string one = out.substr(pos, nl - pos);
    run.raw.push_back(one);
    auto doc = support::parseJson(one);
    EXPECT_TRUE(doc) << one;
    run.lines.push_back(doc ? *doc : support::Json());
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return run;
}

std::string sha(const std::string& content) {
  return support::Sha256Hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

// A small PE image the reader accepts, so features are written.
std::string realPE() {
  test::PEBuilder p;
  p.addSection(".text", 0x1000, std::vector<std::uint8_t>(64, 0xc3));
  const std::vector<std::uint8_t> b = p.build();
  return std::string(b.begin(), b.end());
}

TEST(FeaturesToolTest, OneLinePerFileInWalkOrder) {
  TempDir dir;
  dir.write("b/tiny", "MZ!");
  dir.write("a.txt", "just text");
  dir.sparse("huge", 104857601);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string pe = realPE();
  dir.write("c.exe", pe);
  const std::string broken("MZ\0\0", 4);
  dir.write("d.exe", broken);
  dir.write("e/inside.exe", pe);
  ASSERT_EQ(::chmod((dir / "e").c_str(), 0), 0);

  const ToolRun run = runTool("'" + dir.path() + "' '" + (dir / "missing") + "'");
  ::chmod((dir / "e").c_str(), 0755);
  EXPECT_EQ(run.status, 1);  // the folder and the path that could not be looked at
  ASSERT_EQ(run.lines.size(), 8u);
  const struct {
    std::string path, status, detail, sha256;
    std::int64_t size;
  } want[] = {
      // Only an executable is read whole, so only an executable is digested.
      {dir / "a.txt", "skipped", "Not a PE/ELF/Mach-O file", "", 0},
      {dir / "b/tiny", "skipped", "File too small", sha("MZ!"), 3},
      {dir / "e", "error", "Read error: list " + (dir / "e") + ": permission denied", "", 0},
      {dir / "fifo", "error", "Read error: not a regular file", "", 0},
      {dir / "huge", "skipped", "File too large (>100MB)", "", 0},
      {dir / "missing", "error", "Read error: lstat " + (dir / "missing") + ": no such file or directory", "", 0},
  };
  // c.exe and d.exe sit between b/tiny and e in byte order.
  const std::size_t order[] = {0, 1, 4, 5, 6, 7};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    const support::Json& j = run.lines[order[i]];
    EXPECT_EQ(j["path"], want[i].path);
    EXPECT_EQ(j["status"], want[i].status);
    EXPECT_EQ(j["detail"], want[i].detail);
    EXPECT_EQ(j["sha256"], want[i].sha256);
    EXPECT_EQ(j["file_size"], want[i].size);
    EXPECT_TRUE(j["features"].is_null());
  }
  // Members in their fixed order.
  EXPECT_EQ(run.raw[0].rfind("{\"path\":", 0), 0u);
  std::vector<std::string> keys;
  for (auto it = run.lines[0].begin(); it != run.lines[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "status", "detail", "sha256", "file_size", "features"}));

  // A PE file gets exactly what its extractor gives: the vector, numbers read
  // back unchanged, or the reader's error.
  const support::Json& c = run.lines[2];
  EXPECT_EQ(c["path"], dir / "c.exe");
  const extractor::PEResult direct = extractor::ExtractPE({reinterpret_cast<const std::uint8_t*>(pe.data()), pe.size()});
  ASSERT_FALSE(direct.Error) << direct.Error->text();
  EXPECT_EQ(c["sha256"], direct.SHA256);
  EXPECT_EQ(c["file_size"], static_cast<std::int64_t>(pe.size()));
  EXPECT_EQ(c["status"], "ok");
  EXPECT_EQ(c["detail"], "");
  const std::vector<double> slice = direct.Features->ToSlice();
  ASSERT_EQ(c["features"].size(), slice.size());
  for (std::size_t i = 0; i < slice.size(); ++i) EXPECT_EQ(c["features"][i].get<double>(), slice[i]) << i;

  const support::Json& d = run.lines[3];
  EXPECT_EQ(d["path"], dir / "d.exe");
  const extractor::PEResult rejected =
      extractor::ExtractPE({reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()});
  ASSERT_TRUE(rejected.Error);
  EXPECT_EQ(d["sha256"], rejected.SHA256);
  EXPECT_EQ(d["file_size"], 4);
  EXPECT_EQ(d["status"], "error");
  EXPECT_EQ(d["detail"], rejected.Error->text());
  EXPECT_TRUE(d["features"].is_null());
}

TEST(FeaturesToolTest, JobsKeepTheOrderOfArgumentsAndWalk) {
  TempDir dir;
  // Executables of every kind between others, a tree of them, and a missing
  // path among the arguments: the lines of many jobs are those of one.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    switch (i % 5) {
      case 0: dir.write("t/" + n + ".exe", (i % 2 ? realPE() : std::string("MZ\0\0", 4)) + std::string(static_cast<std::size_t>(i) * 997, 'x')); break;
      case 1: dir.write("t/" + n + ".elf", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(300, '\0')); break;
      case 2: dir.write("t/sub/" + n + ".macho", std::string("\xcf\xfa\xed\xfe", 4) + std::string(64, '\1')); break;
      case 3: dir.write("t/" + n + ".txt", "text " + n); break;
      default: dir.write("t/" + n, "MZ"); break;
    }
  }
  dir.write("single.exe", std::string("MZ\0\0", 4));
  dir.mkdir("t/sealed");
  ASSERT_EQ(::chmod((dir / "t/sealed").c_str(), 0), 0);
  const std::string args = "'" + (dir / "t") + "' '" + (dir / "missing") + "' '" + (dir / "single.exe") + "'";
  const ToolRun one = runTool("-j 1 " + args);
  EXPECT_EQ(one.status, 1);
  ASSERT_EQ(one.raw.size(), 43u);
  EXPECT_EQ(one.lines[41]["path"], dir / "missing");
  std::size_t errorLines = 0;
  for (const support::Json& l : one.lines) errorLines += l["detail"].get<std::string>().rfind("Read error: l", 0) == 0;
  EXPECT_EQ(errorLines, 2u);  // the sealed folder and the missing path
  EXPECT_EQ(one.lines.back()["path"], dir / "single.exe");
  for (const char* jobs : {"-j 3", "-j8"}) {
    const ToolRun many = runTool(std::string(jobs) + " " + args);
    EXPECT_EQ(many.status, 1) << jobs;
    EXPECT_EQ(many.raw, one.raw) << jobs;
  }
  for (const char* bad : {"-j 0", "-j x", "-j", "-j -2"}) EXPECT_EQ(runTool(std::string(bad) + " " + args).status, 2) << bad;
  ::chmod((dir / "t/sealed").c_str(), 0755);
}

TEST(FeaturesToolTest, KernelFileSystemsBelowAPathAreSkippedLines) {
  // /sys/fs holds the mount points of cgroup, bpf, pstore and the like on most systems.
  const ToolRun run = runTool("/sys/fs");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> notEntered;
  for (const support::Json& l : run.lines) {
    const std::string detail = l["detail"].get<std::string>();
    if (detail.rfind("Not entered: kernel file system (", 0) != 0) continue;
    EXPECT_EQ(l["status"], "skipped");
    EXPECT_EQ(l["sha256"], "");
    EXPECT_TRUE(l["features"].is_null());
    notEntered.push_back(l["path"].get<std::string>() + "/");
  }
  if (notEntered.empty()) GTEST_SKIP() << "no kernel file system is mounted below /sys/fs here";
  for (const support::Json& l : run.lines)
    for (const std::string& below : notEntered) EXPECT_NE(l["path"].get<std::string>().rfind(below, 0), 0u);
}

// A PATH that is a link to a folder is walked, its lines named below the
// PATH as given; a link to a folder inside is a skipped line, not an error,
// so the run exits 0 as brastow-scan does on the same tree.
TEST(FeaturesToolTest, ALinkedPathIsWalkedAndALinkInsideIsSkipped) {
  TempDir dir;
  dir.write("bin/tool.txt", "hello world");
  ASSERT_EQ(::symlink(".", (dir / "bin/X11").c_str()), 0);
  ASSERT_EQ(::symlink("bin", (dir / "linked").c_str()), 0);
  const ToolRun run = runTool(dir / "linked");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0]["path"], dir / "linked/X11");
  EXPECT_EQ(run.lines[0]["status"], "skipped");
  EXPECT_EQ(run.lines[0]["detail"], "Link to a folder, not followed");
  EXPECT_EQ(run.lines[1]["path"], dir / "linked/tool.txt");
  EXPECT_EQ(run.lines[1]["status"], "skipped");
}

TEST(FeaturesToolTest, SingleFileRootAndUsage) {
  TempDir dir;
  dir.write("x", "abc");
  const ToolRun one = runTool("'" + dir.path() + "//x'");
  EXPECT_EQ(one.status, 0);
  ASSERT_EQ(one.lines.size(), 1u);
  EXPECT_EQ(one.lines[0]["path"], dir.path() + "//x");
  EXPECT_EQ(runTool("").status, 2);
}

}  // namespace
// A container's executable members each get a line with "member", before
// the container's own; an encrypted one is read with --password only.
TEST(FeaturesToolTest, MembersOfContainersAndThePassword) {
  TempDir dir;
  const std::string pe = realPE();
  dir.write("w/setup/app.exe", pe);
  dir.write("w/readme.txt", "text");
  dir.write("plain/app.exe", pe);
  ASSERT_EQ(std::system(("cd '" + (dir / "w") + "' && zip -qr ../setup.zip setup readme.txt && zip -q -P pw "
                         "../locked.zip setup/app.exe")
                            .c_str()),
            0);
  const ToolRun plain = runTool("'" + (dir / "plain/app.exe") + "'");
  ASSERT_EQ(plain.lines.size(), 1u);
  const struct {
    const char* args;
    const char* file;
    bool member;
    const char* ownStatus;
  } cases[] = {
      {"", "setup.zip", true, "skipped"},
      {"", "locked.zip", false, "error"},
      {"--password pw ", "locked.zip", true, "skipped"},
      {"-j 2 --password=pw ", "locked.zip", true, "skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + c.file);
    const ToolRun run = runTool(std::string(c.args) + "'" + (dir / c.file) + "'");
    ASSERT_EQ(run.lines.size(), c.member ? 2u : 1u);
    const support::Json& own = run.lines.back();
    EXPECT_EQ(own["path"], dir / c.file);
    EXPECT_FALSE(own.contains("member"));
    EXPECT_EQ(own["status"], c.ownStatus) << own["detail"];
    if (!c.member) {
      EXPECT_NE(own["detail"].get<std::string>().find("encrypted"), std::string::npos);
      continue;
    }
    const support::Json& m = run.lines[0];
    EXPECT_EQ(m["path"], dir / c.file);
    EXPECT_EQ(m["member"], support::Json::array({"setup/app.exe"}));
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "member", "status", "detail", "sha256", "file_size", "features"}));
    for (const char* key : {"status", "detail", "sha256", "file_size", "features"}) EXPECT_EQ(m[key], plain.lines[0][key]) << key;
  }
}

}  // namespace brastow::app
