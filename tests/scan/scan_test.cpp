#include "scan/scan.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <tuple>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "elf/elf_builder.hpp"
#include "extractor/content_stats.hpp"
#include "macho/macho_builder.hpp"
#include "pe/pe_builder.hpp"
#include "support/sha256.hpp"
#include "app/other_account.hpp"
#include "app/test_util.hpp"
#include "scan/walk_test_util.hpp"

namespace brastow::scan {
namespace {

using brastow::testing::ScriptedClient;
using brastow::testing::TempDir;

std::vector<std::string> walkOrder(const std::string& root) {
  std::vector<std::string> seen;
  walk(root, [&](const std::string& path, const FileInfo* info, const support::Error* err) {
    seen.push_back(path + (err ? " !" : info->isDir() ? " d" : ""));
  });
  return seen;
}

std::vector<ScanEntry> runScan(app::App& app, const std::string& root, client::Client& c, ProgressQueue& q) {
  app.scanDirectory(root, c, q);
  const app::ResultsView v = app.results({});
  EXPECT_FALSE(v.scanning);
  std::vector<ScanEntry> rows;
  v.rows.forEach([&](const ScanEntry& e) { rows.push_back(e); });
  return rows;
}

TEST(PathTest, JoinCleansAndLastElementStripsSeparators) {
  const std::pair<std::pair<const char*, const char*>, const char*> joins[] = {
      {{"a", "b"}, "a/b"},          {{"a/", "b"}, "a/b"},     {{"/", "b"}, "/b"},
      {{"./x/", "b"}, "x/b"},       {{"a//b/../c", "d"}, "a/c/d"}, {{"", "b"}, "b"},
      {{"..", "b"}, "../b"},        {{"/..", "b"}, "/b"},     {{"../../a/..", "b"}, "../../b"},
      {{".", "b"}, "b"},
  };
  for (const auto& [in, want] : joins) EXPECT_EQ(joinPath(in.first, in.second), want) << in.first;

  const std::pair<const char*, const char*> lasts[] = {
      {"a/b", "b"}, {"a/b//", "b"}, {"b", "b"}, {"/", "/"}, {"///", "/"}, {"", "."}, {"a\\z.exe", "a\\z.exe"},
  };
  for (const auto& [in, want] : lasts) EXPECT_EQ(lastElement(in), want) << in;

  // The rule with another separator and a volume name, as the Windows build uses it.
  const struct {
    const char* in;
    std::size_t volume;
    const char* want;
  } cleans[] = {
      {"C:\\a\\.\\b\\..\\c\\\\d", 2, "C:\\a\\c\\d"},
      {"C:", 2, "C:."},
      {"C:\\..\\x", 2, "C:\\x"},
      {"\\\\host\\share", 12, "\\\\host\\share"},
      {"\\\\host\\share\\a\\..", 12, "\\\\host\\share\\"},
  };
  for (const auto& c : cleans) EXPECT_EQ(cleanPathWith(c.in, c.volume, '\\'), c.want) << c.in;
}

TEST(WalkTest, ByteOrderDepthFirstRootAsGiven) {
  TempDir dir;
  dir.write("b.exe", "b");
  dir.write("A.exe", "A");
  dir.write("a/z.exe", "z");
  dir.mkdir("empty");
  const std::string& d = dir.path();
  EXPECT_EQ(walkOrder(d + "/./"), (std::vector<std::string>{d + "/./ d", d + "/A.exe", d + "/a d", d + "/a/z.exe",
                                                             d + "/b.exe", d + "/empty d"}));
  // A file as root is the one entry, its path exactly as given.
  EXPECT_EQ(walkOrder(d + "//A.exe"), std::vector<std::string>{d + "//A.exe"});
  EXPECT_EQ(walkOrder(d + "/missing"), std::vector<std::string>{d + "/missing !"});
}

TEST(WalkTest, TreeDeeperThanTheStackAndThePathLimit) {
  // About 2,000 levels fit in the path limit; walked by recursion they need
  // far more than this thread's 128 KiB of stack.
  TempDir dir;
  testing::makeChain(dir.path(), 2200, 1500);
  std::vector<std::string> dirs, files;
  std::vector<std::pair<std::string, std::string>> errors;
  testing::runOnSmallThread(std::size_t{128} << 10, [&] {
    walk(dir.path(), [&](const std::string& path, const FileInfo* info, const support::Error* err) {
      if (err != nullptr)
        errors.emplace_back(path, err->text());
      else if (info->isDir())
        dirs.push_back(path);
      else
        files.push_back(path);
    });
  });
  // Each level below the one before, down to the last whose path fits; the
  // first past the limit is the one error, and nothing below it is visited.
  ASSERT_GT(dirs.size(), 2000u);
  bool chained = true;
  for (std::size_t i = 1; i < dirs.size(); ++i) chained = chained && dirs[i] == dirs[i - 1] + "/d";
  EXPECT_TRUE(chained);
  EXPECT_LT(dirs.back().size(), std::size_t{PATH_MAX});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, dirs.back() + "/d");
  EXPECT_EQ(errors[0].second, "lstat " + errors[0].first + ": file name too long");
  // "d" sorts before "f.exe": the file comes after the whole chain below it.
  ASSERT_EQ(files, std::vector<std::string>{dirs[1500] + "/f.exe"});

  // `stop` ends the walk before the next entry, deep down as well.
  std::size_t seen = 0;
  walk(
      dir.path(), [&](const std::string&, const FileInfo*, const support::Error*) { ++seen; },
      [&] { return seen == 1800; });
  EXPECT_EQ(seen, 1800u);
  testing::cutChain(dir.path(), 1000);
}

TEST(WalkTest, KernelFileSystemsAreEnteredOnlyAsTheRoot) {
  TempDir dir;
  EXPECT_EQ(kernelFileSystem("/proc"), "proc");
  EXPECT_EQ(kernelFileSystem(dir.path()), std::nullopt);

  // The root itself is entered.
  std::size_t seen = 0;
  std::vector<std::string> first;
  walk(
      "/proc",
      [&](const std::string& path, const FileInfo* info, const support::Error*) {
        ++seen;
        first.push_back(path + (info != nullptr && info->isDir() ? " d" : ""));
      },
      [&] { return seen == 3; });
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "/proc d");
  EXPECT_EQ(first[2].rfind("/proc/", 0), 0u);

  // Below the root one is a skipped row and is not entered. /sys/fs holds the
  // mount points of cgroup, bpf, pstore and the like on most systems.
  app::App app(app::defaultConfig(), dir / "brastow.json");
  ScriptedClient c;
  ProgressQueue q;
  const std::vector<ScanEntry> rows = runScan(app, "/sys/fs", c, q);
  std::vector<std::string> notEntered;
  for (const ScanEntry& row : rows) {
    if (row.Detail.rfind("Not entered: ", 0) != 0) continue;
    const auto kind = kernelFileSystem(row.Path);
    ASSERT_TRUE(kind) << row.Path;
    EXPECT_EQ(row.Status, "skipped");
    EXPECT_EQ(row.Detail, "Not entered: kernel file system (" + *kind + ")");
    EXPECT_EQ(row.FileName, lastElement(row.Path));
    notEntered.push_back(row.Path + "/");
  }
  if (notEntered.empty()) GTEST_SKIP() << "no kernel file system is mounted below /sys/fs here";
  for (const ScanEntry& row : rows)
    for (const std::string& below : notEntered) EXPECT_NE(row.Path.rfind(below, 0), 0u) << row.Path;
}

// The rows of links in a scanned tree, the links themselves made by this
// account: a root link to a folder is the one link walked into, with the
// paths as named; inside the walk a link to a file is that file's content
// under the link's path, and a link to a folder is never entered.
TEST(WalkTest, LinksOfTheUsersOwnAreFollowedOnlyToFilesAndAtTheRoot) {
  TempDir dir;
  dir.write("real/inner.txt", "hello world");
  dir.write("real/tiny", "MZ\x01");
  dir.mkdir("tree");
  for (const auto& [target, link] : std::vector<std::pair<std::string, std::string>>{
           {dir / "real", "tree/dir-link"},       // a folder elsewhere
           {".", "tree/X11"},                     // its own folder, as /usr/bin/X11
           {"../real/tiny", "tree/file-link"},    // relative, to a file
           {"file-link", "tree/chain"},           // a link to a link to a file
           {dir / "nowhere", "tree/dangling"},
           {"loop", "tree/loop"},
           {"tree", dir / "root-link"}})          // the root named by the user
    ASSERT_EQ(::symlink(target.c_str(), (link[0] == '/' ? link : dir / link).c_str()), 0) << link;

  EXPECT_EQ(walkOrder(dir / "root-link"),
            (std::vector<std::string>{dir / "root-link d", dir / "root-link/X11", dir / "root-link/chain",
                                      dir / "root-link/dangling", dir / "root-link/dir-link",
                                      dir / "root-link/file-link", dir / "root-link/loop"}));
  EXPECT_EQ(walkOrder(dir / "tree/file-link"), std::vector<std::string>{dir / "tree/file-link"});

  const std::string loop = "Read error: open " + (dir / "root-link/loop") + ": too many levels of symbolic links";
  const std::vector<std::tuple<std::string, std::string, std::string>> want{
      {"X11", "skipped", kLinkToFolder},
      {"chain", "skipped", "File too small"},
      {"dangling", "error", "Read error: open " + (dir / "root-link/dangling") + ": no such file or directory"},
      {"dir-link", "skipped", kLinkToFolder},
      {"file-link", "skipped", "File too small"},
      {"loop", "error", loop},
  };
  app::App app(app::defaultConfig(), dir / "brastow.json");
  ScriptedClient c;
  ProgressQueue q;
  const auto rows = runScan(app, dir / "root-link", c, q);
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Path, dir / "root-link/" + std::get<0>(want[i]));
    EXPECT_EQ(rows[i].FileName, std::get<0>(want[i]));
    EXPECT_EQ(rows[i].Status, std::get<1>(want[i])) << rows[i].Path;
    EXPECT_EQ(rows[i].Detail, std::get<2>(want[i])) << rows[i].Path;
  }
}

// A link made by another account is followed only where the kernel's
// protected_symlinks rule would follow it: in a folder of the link's owner
// that no one else can write. Anywhere else (a shared folder such as /tmp)
// it is "skipped", its owner named, and nothing it leads to is opened or
// sent, the owner's private files least of all.
TEST(WalkTest, LinksOfAnotherAccountAreNotFollowed) {
  testing::OtherAccount other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  TempDir dir;
  test::PEBuilder pe;
  pe.addSection(".text", 0x1000, std::vector<std::uint8_t>(64, 0xc3));
  const std::vector<std::uint8_t> image = pe.build();
  const std::string secret = dir.write("private/secret.exe", std::string(image.begin(), image.end()));
  ::chmod((dir / "private").c_str(), 0755);
  ::chmod(secret.c_str(), 0644);  // readable, so that only the rule keeps it out
  const std::string shared = testing::makeSharedFolder(dir, "shared");
  ASSERT_TRUE(other.run("mkdir -m 755 " + shared + "/theirs"));
  const std::string account = other.name() + ", uid " + std::to_string(other.uid());
  ASSERT_TRUE(other.run("ln -s " + secret + " " + shared + "/link.exe"));
  ASSERT_TRUE(other.run("ln -s " + secret + " " + shared + "/theirs/kept.exe"));
  ASSERT_TRUE(other.run("ln -s " + dir.path() + "/private " + shared + "/dir-link"));
  ASSERT_EQ(::symlink((shared + "/link.exe").c_str(), (shared + "/mine.exe").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (shared + "/own.exe").c_str()), 0);

  const struct {
    const char* name;
    std::string status, detail;
  } cases[] = {
      {"dir-link", "skipped", "Link owned by another account (" + account + "), not followed"},
      {"link.exe", "skipped", "Link owned by another account (" + account + "), not followed"},
      // Their own link, to a file of ours, but in the shared folder.
      {"mine.exe", "skipped",
       "Link leads through a link owned by another account (" + account + ") at " + shared +
           "/link.exe, not followed"},
      // Our own link is ours to follow, wherever it lies.
      {"own.exe", "benign", "Score: 0.1000, Confidence: 0.9000"},
      // In a folder of their own that only they can write, as the kernel's rule allows.
      {"theirs/kept.exe", "benign", "Score: 0.1000, Confidence: 0.9000"},
  };
  client::ScanResponse benign;
  benign.Verdict = "benign";
  benign.RansomwareScore = 0.1;
  benign.Confidence = 0.9;
  ScriptedClient c({benign});
  std::vector<ScanEntry> rows;
  ScanTreeHooks hooks;
  hooks.finished = [&](ScanEntry row, bool) { rows.push_back(std::move(row)); };
  scanTree(shared, c, hooks);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Path, shared + "/" + cases[i].name);
    EXPECT_EQ(rows[i].Status, cases[i].status) << cases[i].name;
    EXPECT_EQ(rows[i].Detail, cases[i].detail) << cases[i].name;
  }
  EXPECT_EQ(c.requests.size(), 1u);  // one content, one request in a run

  // Named as the root of a scan, a foreign link is refused all the same.
  rows.clear();
  scanTree(shared + "/dir-link", c, hooks);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Detail, cases[0].detail);
}

// What an exclusion leaves alone is neither entered, listed nor opened (the
// watched folder and file show every open) and has no row, only its count.
TEST(WalkTest, ExcludedEntriesAreNeitherEnteredNorOpened) {
  TempDir dir;
  dir.write("build/tool.txt", "hello world");
  dir.write("disk.iso", "hello world");
  dir.mkdir("sealed");                          // cannot be listed
  dir.write("unsearchable/y.exe", "MZ");        // its entries cannot be looked at
  dir.write("src/build/a.txt", "hello world");
  dir.write("src/dev.txt", "hello world");
  dir.write("src/development/y.txt", "hello world");
  dir.write("src/node_modules/m.txt", "hello world");
  const std::vector<std::string> everything{
      "build/tool.txt", "disk.iso", "sealed !", "src/build/a.txt", "src/dev.txt", "src/development/y.txt",
      "src/node_modules/m.txt", "unsearchable/y.exe !"};
  const struct {
    const char* name;
    std::string root;  // below the folder
    std::vector<std::string> globs;
    std::vector<std::string> want;  // in walk order: rows ("!": an error), excluded files "-" and folders "-d"
    bool opened;                    // build and disk.iso were looked into
  } cases[] = {
      {"no globs", "", {}, everything, true},
      {"no glob that matches", "", {"BUILD", "src/dev", "dev", "*.txt/"}, everything, true},
      {"each kind of glob",
       "",
       {"build", "**/*.iso", "sealed/", "**/*.exe", "**/node_modules", "**/development/"},
       {"build -d", "disk.iso -", "sealed -d", "src/build/a.txt", "src/dev.txt", "src/development -d",
        "src/node_modules -d", "unsearchable/y.exe -"},
       false},
      // The path below the root is made of the names descended, however the
      // root is spelled; "disk.iso/" is for a folder of that name only.
      {"a root with ./",
       "/./",
       {"src/build/", "disk.iso/", "build/*", "sealed", "unsearchable/"},
       {"build/tool.txt -", "disk.iso", "sealed -d", "src/build -d", "src/dev.txt", "src/development/y.txt",
        "src/node_modules/m.txt", "unsearchable -d"},
       true},
      {"everything but the root", "/", {"**"}, {"build -d", "disk.iso -", "sealed -d", "src -d", "unsearchable -d"},
       false},
  };
  ASSERT_EQ(::chmod((dir / "sealed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "unsearchable").c_str(), 0444), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // On a folder: it is listed, or a file in it opened.
    for (const char* watched : {"build", "disk.iso"})
      ASSERT_GE(::inotify_add_watch(watch, (dir / watched).c_str(), IN_OPEN), 0);
    const ExcludeRules rules(c.globs);
    std::vector<std::string> got;
    auto below = [&](const std::string& path) { return path.substr(dir.path().size() + 1); };
    ScanTreeHooks hooks;
    hooks.finished = [&](ScanEntry row, bool) { got.push_back(below(row.Path) + (row.Status == "error" ? " !" : "")); };
    hooks.exclude = &rules;
    hooks.excluded = [&](const std::string& path, bool isDir) { got.push_back(below(path) + (isDir ? " -d" : " -")); };
    ScriptedClient client;
    testing::runOnSmallThread(std::size_t{1} << 20, [&] { scanTree(dir.path() + c.root, client, hooks); });
    EXPECT_EQ(got, c.want);
    alignas(inotify_event) char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events) > 0, c.opened);
    ::close(watch);
  }
  ::chmod((dir / "sealed").c_str(), 0755);
  ::chmod((dir / "unsearchable").c_str(), 0755);
}

TEST(ScanFileTest, LocalOutcomes) {
  TempDir dir;
  dir.sparse("exact", 104857600);
  dir.sparse("over", 104857601);
  ASSERT_EQ(::symlink((dir / "over").c_str(), (dir / "link-over").c_str()), 0);
  dir.write("three", "MZ\x01");
  dir.write("empty", "");
  dir.write("fat", "\xca\xfe\xba\xbe rest");
  dir.write("text", "hello world");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  const struct {
    const char* name;
    const char* status;
    std::string detail;
  } cases[] = {
      {"exact", "skipped", "Not a PE/ELF/Mach-O file"},  // examined: its first bytes read
      {"over", "skipped", "File too large (>100MB)"},
      {"link-over", "skipped", "File too large (>100MB)"},  // the target's size counts
      {"three", "skipped", "File too small"},
      {"empty", "skipped", "File too small"},
      {"fat", "skipped", "Not a PE/ELF/Mach-O file"},
      {"text", "skipped", "Not a PE/ELF/Mach-O file"},
      {"fifo", "error", "Read error: not a regular file"},
      {"zero", "error", "Read error: not a regular file"},
      {"dangling", "error", "Read error: open " + (dir / "dangling") + ": no such file or directory"},
  };
  ScriptedClient c;
  for (const auto& k : cases) {
    const std::string path = dir / k.name;
    auto info = statNoFollow(path);
    ASSERT_TRUE(info) << k.name;
    const ScanEntry row = scanFile(path, *info, c);
    EXPECT_EQ(row.Path, path);
    EXPECT_EQ(row.FileName, k.name);
    EXPECT_EQ(row.Status, k.status) << k.name;
    EXPECT_EQ(row.Detail, k.detail) << k.name;
    EXPECT_EQ(row.Score, 0);
  }
  EXPECT_TRUE(c.requests.empty());
}

TEST(ScanFileTest, WhatIsNotARegularFileIsNeverOpened) {
  // Opening a device can act by itself, so the scan must not even open one.
  // A FIFO stands in for it here, watched for opens, as itself and through a
  // link.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "link").c_str()), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "fifo").c_str(), IN_OPEN), 0);
  ScriptedClient c;
  for (const char* name : {"fifo", "link"}) {
    auto info = statNoFollow(dir / name);
    ASSERT_TRUE(info) << name;
    const ScanEntry row = scanFile(dir / name, *info, c);
    EXPECT_EQ(row.Status, "error") << name;
    EXPECT_EQ(row.Detail, "Read error: not a regular file") << name;
  }
  alignas(inotify_event) char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
  ::close(watch);
}

TEST(ScanFileTest, FileFoundLargerWhenOpenedIsSkipped) {
  // The walk's size is stale: the file has grown past the limit since.
  TempDir dir;
  const std::string path = dir.sparse("grown", 104857601);
  FileInfo stale;
  stale.kind = FileInfo::Kind::Regular;
  stale.size = 10;
  ScriptedClient c;
  const ScanEntry row = scanFile(path, stale, c);
  EXPECT_EQ(row.Status, "skipped");
  EXPECT_EQ(row.Detail, "File too large (>100MB)");
}

TEST(ScanFileTest, LeadingBytesChooseTheExtractor) {
  const struct {
    std::string bytes;
    Extractor want;
  } cases[] = {
      {std::string("MZ\0\0", 4), extractor::ExtractPE},
      {"MZ", nullptr},  // fewer than four bytes
      {"ZM\x90\x00", nullptr},
      {"\x7f" "ELF", extractor::ExtractELF},
      {"\x7f" "ELG", nullptr},
      {"\xfe\xed\xfa\xce", extractor::ExtractMachO},
      {"\xfe\xed\xfa\xcf", extractor::ExtractMachO},
      {std::string("\xfe\xed\xfa\x00", 4), extractor::ExtractMachO},
      {"\xce\xfa\xed\xfe", extractor::ExtractMachO},
      {"\xcf\xfa\xed\xfe", extractor::ExtractMachO},
      {"\xce\xfa\xee\xfe", nullptr},
      {"\xca\xfe\xba\xbe", nullptr},
  };
  for (const auto& c : cases) {
    const support::Bytes b(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(chooseExtractor(b), c.want) << ::testing::PrintToString(c.bytes);
  }
}

TEST(ScanFileTest, RecognisedFilesGetWhatTheirExtractorReports) {
  TempDir dir;
  // A small PE image the reader accepts, so the request path runs too.
  test::PEBuilder pe;
  pe.addSection(".text", 0x1000, std::vector<std::uint8_t>(64, 0xc3));
  const std::vector<std::uint8_t> image = pe.build();
  const struct {
    std::string content;
    Extractor extract;
    bool parses;
  } files[] = {
      {std::string("MZ\0\0", 4), extractor::ExtractPE, false},
      {std::string(image.begin(), image.end()), extractor::ExtractPE, true},
      {std::string("\xfe\xed\xfa\x00", 4), extractor::ExtractMachO, false},
      {std::string("\x7f" "ELF\x02\x01\x01", 7), extractor::ExtractELF, false},
  };
  for (const auto& [content, extract, parses] : files) {
    const std::string path = dir.write("f.bin", content);
    const support::Bytes b(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    const extractor::PEResult direct = extract(b);
    EXPECT_EQ(!direct.Error, parses) << (direct.Error ? direct.Error->text() : "");
    ScriptedClient c;
    const ScanEntry row = scanFile(path, *statNoFollow(path), c);
    if (direct.Error) {
      EXPECT_EQ(row.Status, "error");
      EXPECT_EQ(row.Detail, direct.Error->text());  // unchanged
      EXPECT_TRUE(c.requests.empty());
    } else {
      ASSERT_EQ(c.requests.size(), 1u);
      EXPECT_EQ(c.requests[0].SHA256, direct.SHA256);
      EXPECT_EQ(c.requests[0].FileSize, static_cast<std::int64_t>(content.size()));
      EXPECT_EQ(row.Status, "error");
      EXPECT_EQ(row.Detail, "Server error: send request: no answer scripted");
    }
  }
}

// A digest started before the extraction (as a reader a file ahead starts
// it) gives the extraction's own result, for every format and for a file the
// format's reader rejects.
TEST(ScanFileTest, DigestStartedAheadGivesTheSameResult) {
  TempDir dir;
  test::PEBuilder pe;
  pe.addSection(".text", 0x1000, std::vector<std::uint8_t>(200000, 0xc3));
  test::ElfBuilder elf;
  elf.add({.name = ".text", .flags = 0x6, .addr = 0x401000, .content = std::vector<std::uint8_t>(150000, 0x90)});
  const struct {
    std::vector<std::uint8_t> content;
    bool parses;
  } files[] = {
      {pe.build(), true},
      {elf.build(), true},
      {test::MachOBuilder(true, support::Endian::Little).segment({{.name = "__text", .size = 300}}).build(), true},
      {{'M', 'Z', 0, 0, 1, 2, 3}, false},
  };
  ReadBuffer buffer = scanReadBuffer();
  for (const auto& [content, parses] : files) {
    const support::Bytes b(content.data(), content.size());
    const extractor::PEResult direct = chooseExtractor(b)(b);
    EXPECT_EQ(!direct.Error, parses) << (direct.Error ? direct.Error->text() : "");
    const std::string path = dir.write("f.bin", std::string(content.begin(), content.end()));
    Examined ex = readForExamination(path, *statNoFollow(path), buffer);
    ASSERT_FALSE(ex.finished);
    extractor::DigestTask digest(ex.content.bytes(), extractor::DigestThread::Separate);
    classifyContent(ex, nullptr, &digest);
    ASSERT_TRUE(ex.extracted);
    EXPECT_EQ(ex.result.SHA256, direct.SHA256);
    EXPECT_EQ(ex.result.SHA256, support::Sha256Hex(b));
    EXPECT_EQ(ex.result.Error.has_value(), direct.Error.has_value());
    if (direct.Error) {
      EXPECT_EQ(ex.result.Error->text(), direct.Error->text());
    }
    ASSERT_EQ(ex.result.Features != nullptr, direct.Features != nullptr);
    if (direct.Features) {
      EXPECT_EQ(ex.result.Features->ToSlice(), direct.Features->ToSlice());
    }
  }
}

Examined readyToSend(std::string path) {
  Examined ex;
  ex.row.Path = path;
  ex.row.FileName = lastElement(path);
  ex.extracted = true;
  ex.result.SHA256 = std::string(64, 'a');
  ex.result.FileSize = 1234;
  ex.result.Features = std::make_unique<extractor::FeatureVector>();
  ex.result.Features->ByteHistogram[0] = 0.25;
  ex.result.Features->DataDirectories[29] = 7;
  return ex;
}

TEST(ScanFileTest, ServiceOutcomes) {
  auto answer = [](std::string verdict, double score, double confidence) {
    client::ScanResponse r;
    r.Verdict = std::move(verdict);
    r.RansomwareScore = score;
    r.Confidence = confidence;
    return support::Result<client::ScanResponse>(r);
  };
  const struct {
    support::Result<client::ScanResponse> outcome;
    const char* status;
    double score;
    const char* detail;
  } cases[] = {
      {answer("ransomware", 0.5, 0.98765), "ransomware", 0.5, "Score: 0.5000, Confidence: 0.9877"},
      {answer("benign", 0.00004999, 1), "benign", 0.00004999, "Score: 0.0000, Confidence: 1.0000"},
      {answer("", 0.125, 0.5), "", 0.125, "Score: 0.1250, Confidence: 0.5000"},
      {answer("something new", 1, 0), "something new", 1, "Score: 1.0000, Confidence: 0.0000"},
      {support::Error("connection refused").wrap("send request"), "error", 0,
       "Server error: send request: connection refused"},
  };
  for (const auto& c : cases) {
    ScriptedClient client({c.outcome});
    const ScanEntry row = askService(readyToSend("dir/sub/x.exe"), client);
    EXPECT_EQ(row.Path, "dir/sub/x.exe");
    EXPECT_EQ(row.FileName, "x.exe");
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.Score, c.score);
    EXPECT_EQ(row.Detail, c.detail);
    ASSERT_EQ(client.requests.size(), 1u);
    const client::ScanRequest& req = client.requests[0];
    EXPECT_EQ(req.SHA256, std::string(64, 'a'));
    EXPECT_EQ(req.FileName, "x.exe");
    EXPECT_EQ(req.FileSize, 1234);
    ASSERT_TRUE(req.Features);
    ASSERT_EQ(req.Features->size(), extractor::kFeatureCount);
    EXPECT_EQ((*req.Features)[0], 0.25);
    EXPECT_EQ((*req.Features)[2380], 7);
  }
}

TEST(ScanDirectoryTest, RowsInWalkOrderAndProgress) {
  TempDir dir;
  dir.write("b.exe", "bbbbbb");
  dir.write("A.exe", "AAAAAA");
  dir.write("a/z.exe", "zz");
  app::App app(app::defaultConfig(), dir / "brastow.json");
  ScriptedClient c;
  // The rows of the scan before are gone.
  TempDir before;
  before.write("old", "old");
  ProgressQueue earlier;
  ASSERT_EQ(runScan(app, before.path(), c, earlier).size(), 1u);
  ProgressQueue q;
  auto rows = runScan(app, dir.path(), c, q);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Path, dir / "A.exe");
  EXPECT_EQ(rows[1].Path, dir / "a/z.exe");
  EXPECT_EQ(rows[1].Detail, "File too small");
  EXPECT_EQ(rows[2].Path, dir / "b.exe");
  EXPECT_EQ(rows[2].Detail, "Not a PE/ELF/Mach-O file");
  std::vector<std::string> messages;
  while (auto m = q.take()) messages.push_back(*m);
  EXPECT_EQ(messages, (std::vector<std::string>{"Scanning: A.exe", "Scanning: z.exe", "Scanning: b.exe", "DONE"}));
}

TEST(ScanDirectoryTest, EmptyRootGivesNoRowsAMissingOneAnErrorRow) {
  TempDir dir;
  dir.mkdir("empty");
  const std::string missing = dir / "missing";
  const std::pair<std::string, std::string> cases[] = {
      {dir / "empty", R"({"entries":null,"scanning":false,"total":0})"},
      {missing, R"({"entries":[{"Path":")" + missing + R"(","FileName":"missing","Status":"error","Score":0,)"
                    R"("Detail":"Read error: lstat )" + missing + R"(: no such file or directory"}],"scanning":false,"total":1})"},
      {"", R"({"entries":[{"Path":"","FileName":".","Status":"error","Score":0,)"
           R"("Detail":"Read error: lstat : no such file or directory"}],"scanning":false,"total":1})"},
  };
  for (const auto& [root, want] : cases) {
    app::App app(app::defaultConfig(), dir / "brastow.json");
    ScriptedClient c;
    ProgressQueue q;
    runScan(app, root, c, q);
    EXPECT_EQ(resultsJson(app.results({})), want);
    EXPECT_EQ(q.take(), "DONE");  // nothing was examined
  }
}

TEST(ScanDirectoryTest, WhatCannotBeLookedAtHasAnErrorRowInItsPlace) {
  TempDir dir;
  dir.write("A.exe", "AAAAAA");
  dir.write("sealed/x.exe", "MZxx");     // the folder cannot be listed
  dir.write("unsearchable/y.exe", "MZ");  // listed, but its entries cannot be looked at
  dir.write("z.exe", "zz");
  ASSERT_EQ(::chmod((dir / "sealed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "unsearchable").c_str(), 0444), 0);
  std::vector<ScanEntry> rows;
  std::vector<std::string> messages;
  testing::runOnSmallThread(std::size_t{1} << 20, [&] {
    app::App app(app::defaultConfig(), dir / "brastow.json");
    ScriptedClient c;
    ProgressQueue q;
    rows = runScan(app, dir.path(), c, q);
    while (auto m = q.take()) messages.push_back(*m);
  });
  ::chmod((dir / "sealed").c_str(), 0755);
  ::chmod((dir / "unsearchable").c_str(), 0755);

  const struct {
    std::string path, name, status, detail;
  } want[] = {
      {dir / "A.exe", "A.exe", "skipped", "Not a PE/ELF/Mach-O file"},
      {dir / "sealed", "sealed", "error", "Read error: list " + (dir / "sealed") + ": permission denied"},
      {dir / "unsearchable/y.exe", "y.exe", "error",
       "Read error: lstat " + (dir / "unsearchable/y.exe") + ": permission denied"},
      {dir / "z.exe", "z.exe", "skipped", "File too small"},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Path, want[i].path);
    EXPECT_EQ(rows[i].FileName, want[i].name);
    EXPECT_EQ(rows[i].Status, want[i].status);
    EXPECT_EQ(rows[i].Score, 0);
    EXPECT_EQ(rows[i].Detail, want[i].detail);
  }
  // Only what was examined is announced.
  EXPECT_EQ(messages, (std::vector<std::string>{"Scanning: A.exe", "Scanning: z.exe", "DONE"}));
}

TEST(ScanDirectoryTest, FullProgressQueueNeverStopsTheScan) {
  TempDir dir;
  for (int i = 1000; i < 1150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d", i);
    dir.write(name, "data");
  }
  app::App app(app::defaultConfig(), dir / "brastow.json");
  ScriptedClient c;
  ProgressQueue q(100);
  EXPECT_EQ(runScan(app, dir.path(), c, q).size(), 150u);
  EXPECT_EQ(q.size(), 100u);  // the rest, "DONE" included, was dropped
  EXPECT_EQ(q.take(), "Scanning: f1000");
}

TEST(ScanDirectoryTest, ResultsJsonHoldsEveryRow) {
  app::ResultRows rows;
  rows.push_back({"d/<b>.exe", "<b>.exe", "ransomware", 0.5, "Score: 0.5000, Confidence: 0.9000"});
  rows.push_back({"d/c", "c", "skipped", 0, "File too small"});
  app::ResultsView running;
  running.rows = rows.from(0);
  running.scanning = true;
  running.total = rows.size();
  EXPECT_EQ(resultsJson(running),
            R"({"entries":[{"Path":"d/\u003cb\u003e.exe","FileName":"\u003cb\u003e.exe","Status":"ransomware",)"
            R"("Score":0.5,"Detail":"Score: 0.5000, Confidence: 0.9000"},)"
            R"({"Path":"d/c","FileName":"c","Status":"skipped","Score":0,"Detail":"File too small"}],)"
            R"("scanning":true,"total":2})");
}

}  // namespace
}  // namespace brastow::scan
