// Containers scanned as the agent and brastow-scan scan them, against the
// real local service, with archives made here by Debian's own tools.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/test_util.hpp"
#include "client/http_transport.hpp"
#include "client/service_process.hpp"
#include "container/stream_head.hpp"
#include "scan/scan.hpp"

namespace brastow::scan {
namespace {

using brastow::client::testing::ServiceProcess;
using brastow::testing::TempDir;

constexpr const char* kKey = "test-key-7a2e";
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer catches the child's crash itself and ends it with status 1;
// it also leaves the child without an address-space limit.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the service was sent, on the way to the real one.
class RecordingTransport : public client::HttpTransport {
 public:
  support::Result<client::HttpResponse> Post(const client::HttpRequest& req) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(req.body);
    }
    return real_->Post(req);
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  std::unique_ptr<client::HttpTransport> real_ = client::NewHttpTransport();
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

struct Scanned {
  std::vector<ScanEntry> rows;
  std::vector<bool> cached;
  std::vector<std::string> requests;
  const ScanEntry* member(const std::vector<std::string>& path) const {
    for (const ScanEntry& r : rows)
      if (r.Member == path) return &r;
    return nullptr;
  }
  // The row of the file itself at `path`.
  const ScanEntry* own(const std::string& path) const {
    for (const ScanEntry& r : rows)
      if (r.Member.empty() && r.Path == path) return &r;
    return nullptr;
  }
};

Scanned scanOf(const std::string& root, const ServiceProcess& service,
               const container::ContainerOptions* options = nullptr) {
  auto transport = std::make_shared<RecordingTransport>();
  client::ClientSeams seams;
  seams.transport = transport;
  auto c = client::NewClientWithSeams(service.baseURL(), kKey, seams);
  Scanned s;
  ScanTreeHooks hooks;
  hooks.finished = [&](ScanEntry row, bool cached) {
    s.rows.push_back(std::move(row));
    s.cached.push_back(cached);
  };
  hooks.containers = options;
  scanTree(root, *c, hooks);
  s.requests = transport->bodies();
  return s;
}

// Runs `command` in `dir` with a shell; false when the tool failed.
bool run(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

bool have(const char* tool) { return run("/", std::string("command -v ") + tool); }

std::string programBytes(const char* path) { return brastow::testing::readFile(path); }

// A member is examined as the same bytes on disk are: the same request
// (digest, name, size, vector), in every format the scan reads.
TEST(ContainerScanTest, AMemberOfEachFormatIsSentAsTheSameBytesOnDisk) {
  TempDir d;
  d.write("src/setup/app.exe", programBytes("/bin/true"));
  ::chmod((d / "src/setup/app.exe").c_str(), 0755);
  ServiceProcess service({"--api-key", kKey});
  const Scanned plain = scanOf(d / "src/setup/app.exe", service);
  ASSERT_EQ(plain.requests.size(), 1u);
  ASSERT_EQ(plain.rows.size(), 1u);
  const std::vector<std::string> inDir{"setup/app.exe"}, bare{"app.exe"};
  const std::string zstd7z = std::string("python3 ") + BRASTOW_SOURCE_DIR +
                             "/tests/container/make-7z-zstd.py setup/app.exe setup/app.exe ../out/zstd.7z";
  const struct {
    const char* tool;
    const char* file;
    const char* command;  // run in src/, writes ../out/<file>
    std::vector<std::string> member;
    const char* format;
  } cases[] = {
      {"zip", "setup.zip", "zip -qr ../out/setup.zip setup", inDir, "zip"},
      {"zip", "setup.jar", "zip -qr ../out/setup.jar setup", inDir, "zip"},
      {"7z", "setup.7z", "7z a -bd -bso0 ../out/setup.7z setup", inDir, "7z"},
      {"tar", "setup.tar", "tar cf ../out/setup.tar setup", inDir, "tar"},
      {"tar", "setup.tgz", "tar czf ../out/setup.tgz setup", inDir, "gzip"},
      {"bzip2", "setup.tar.bz2", "tar cjf ../out/setup.tar.bz2 setup", inDir, "bzip2"},
      {"xz", "setup.tar.xz", "tar cJf ../out/setup.tar.xz setup", inDir, "xz"},
      {"zstd", "setup.tar.zst", "tar --zstd -cf ../out/setup.tar.zst setup", inDir, "zstd"},
      {"lz4", "setup.tar.lz4", "tar -I lz4 -cf ../out/setup.tar.lz4 setup", inDir, "lz4"},
      {"gzip", "app.exe.gz", "gzip -c setup/app.exe > ../out/app.exe.gz", bare, "gzip"},
      {"bzip2", "app.exe.bz2", "bzip2 -c setup/app.exe > ../out/app.exe.bz2", bare, "bzip2"},
      {"xz", "app.exe.xz", "xz -c setup/app.exe > ../out/app.exe.xz", bare, "xz"},
      {"zstd", "app.exe.zst", "zstd -q -c setup/app.exe > ../out/app.exe.zst", bare, "zstd"},
      {"gcab", "setup.cab", "gcab -c ../out/setup.cab setup/app.exe", inDir, "cab"},
      {"xorriso", "setup.iso", "xorriso -as mkisofs -quiet -R -J -o ../out/setup.iso setup", bare, "ISO 9660"},
      {"cpio", "setup.cpio", "find setup | cpio --quiet -o -H newc > ../out/setup.cpio", inDir, "cpio"},
      {"ar", "setup.a", "ar rc ../out/setup.a setup/app.exe", bare, "ar"},
      // Named for nothing it is: the content decides.
      {"zip", "photo.jpg", "zip -qr ../out/photo.jpg setup", inDir, "zip"},
      // Each branch filter of today's 7-Zip, forced on whatever the member is.
      {"7z", "bcj.7z", "7z a -bd -bso0 -mf=BCJ ../out/bcj.7z setup", inDir, "7z"},
      {"7z", "bcj2.7z", "7z a -bd -bso0 -mf=BCJ2 ../out/bcj2.7z setup", inDir, "7z"},
      {"7z", "arm.7z", "7z a -bd -bso0 -mf=ARM ../out/arm.7z setup", inDir, "7z"},
      {"7z", "armt.7z", "7z a -bd -bso0 -mf=ARMT ../out/armt.7z setup", inDir, "7z"},
      {"7z", "arm64.7z", "7z a -bd -bso0 -mf=ARM64 ../out/arm64.7z setup", inDir, "7z"},
      {"7z", "ppc.7z", "7z a -bd -bso0 -mf=PPC ../out/ppc.7z setup", inDir, "7z"},
      {"7z", "sparc.7z", "7z a -bd -bso0 -mf=SPARC ../out/sparc.7z setup", inDir, "7z"},
      {"7z", "ia64.7z", "7z a -bd -bso0 -mf=IA64 ../out/ia64.7z setup", inDir, "7z"},
      {"7z", "riscv.7z", "7z a -bd -bso0 -mf=RISCV ../out/riscv.7z setup", inDir, "7z"},
      // The largest windows of the common settings (xz -9e declares 64 MiB
      // whatever the size, so the decoder takes it) fit the reader's memory.
      {"xz", "setup-9e.tar.xz", "tar -I 'xz -9e' -cf ../out/setup-9e.tar.xz setup", inDir, "xz"},
      {"7z", "mx9.7z", "7z a -bd -bso0 -mx9 -md=64m ../out/mx9.7z setup", inDir, "7z"},
      // zstd as the coder, as the zstd builds of 7-Zip write it.
      {"zstd", "zstd.7z", zstd7z.c_str(), inDir, "7z"},
  };
  std::filesystem::create_directories(d / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (!have(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/install-deps.sh installs it)";
      continue;
    }
    ASSERT_TRUE(run(d / "src", c.command));
    const std::string archive = d / (std::string("out/") + c.file);
    const Scanned s = scanOf(archive, service);
    ASSERT_EQ(s.rows.size(), 2u);
    const ScanEntry* m = s.member(c.member);
    ASSERT_NE(m, nullptr) << (s.rows[0].Member.empty() ? "" : s.rows[0].Member.back());
    EXPECT_EQ(m->Path, archive);
    EXPECT_EQ(m->FileName, "app.exe");
    EXPECT_EQ(m->Status, plain.rows[0].Status);
    EXPECT_EQ(m->Detail, plain.rows[0].Detail);
    EXPECT_EQ(s.requests, plain.requests);
    const ScanEntry* own = s.own(archive);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Status, "skipped");
    EXPECT_EQ(own->FileName, c.file);
    EXPECT_NE(own->Detail.find(std::string(c.format) + ": "), std::string::npos) << own->Detail;
    EXPECT_NE(own->Detail.find(", 1 executable"), std::string::npos) << own->Detail;
  }
}

// A .deb is an ar whose data.tar.xz is opened in turn; containers nest up
// to the depth limit, and past it the row says so.
TEST(ContainerScanTest, NestedContainersAreOpenedUpToTheDepthLimit) {
  TempDir d;
  d.write("w/usr/bin/tool", programBytes("/bin/true"));
  ASSERT_TRUE(run(d / "w", "tar cJf data.tar.xz usr && echo 2.0 > debian-binary && tar czf control.tar.gz "
                         "debian-binary && ar rc ../pkg.deb debian-binary control.tar.gz data.tar.xz"));
  ASSERT_TRUE(run(d / "w", "zip -q l1.zip usr/bin/tool && zip -q l2.zip l1.zip && tar czf l3.tar.gz l2.zip && "
                         "mkdir -p ../deep && cp l3.tar.gz ../deep/"));
  ServiceProcess service({"--api-key", kKey});
  const Scanned deb = scanOf(d / "pkg.deb", service);
  ASSERT_NE(deb.member({"data.tar.xz", "usr/bin/tool"}), nullptr);
  EXPECT_EQ(deb.member({"data.tar.xz", "usr/bin/tool"})->FileName, "tool");
  ASSERT_NE(deb.own(d / "pkg.deb"), nullptr);
  EXPECT_EQ(deb.own(d / "pkg.deb")->Status, "skipped") << deb.own(d / "pkg.deb")->Detail;
  EXPECT_NE(deb.own(d / "pkg.deb")->Detail.find("2 nested archives"), std::string::npos);

  const std::vector<std::string> path{"l2.zip", "l1.zip", "usr/bin/tool"};
  const struct {
    std::uint32_t depth;
    bool memberRow;
  } cases[] = {{3, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    container::ContainerOptions o;
    o.limits.maxDepth = c.depth;
    const Scanned s = scanOf(d / "deep", service, &o);
    EXPECT_EQ(s.member(path) != nullptr, c.memberRow);
    const ScanEntry* own = s.own(d / "deep/l3.tar.gz");
    ASSERT_NE(own, nullptr);
    if (c.memberRow) {
      EXPECT_EQ(own->Status, "skipped") << own->Detail;
    } else {
      EXPECT_EQ(own->Status, "error");
      EXPECT_NE(own->Detail.find("limit reached at l2.zip \u203A l1.zip: nested deeper than 2 archives"),
                std::string::npos)
          << own->Detail;
    }
  }
}

// Each limit at its edge: at the limit everything is read; one past it the
// container's row names the limit, and nothing unread is passed as benign.
TEST(ContainerScanTest, EachLimitHoldsAtItsEdge) {
  TempDir d;
  const std::string elf = programBytes("/bin/true");
  d.write("w/a.exe", elf);
  d.write("w/b.exe", programBytes("/bin/false"));
  d.write("w/c.exe", elf + "c");
  d.write("w/notes.txt", std::string(1000, 'n'));
  ASSERT_TRUE(run(d / "w", "zip -q ../three.zip a.exe b.exe c.exe notes.txt"));
  ServiceProcess service({"--api-key", kKey});
  const std::uint64_t elfSize = elf.size();
  // Bytes decompressed: the three programs and the notes.
  const std::uint64_t total = elfSize * 2 + 1 + programBytes("/bin/false").size() + 1000;
  const struct {
    const char* what;
    void (*set)(container::UnpackLimits&, std::uint64_t);
    std::uint64_t atEdge;
    std::size_t memberRowsAtEdge;
    std::size_t memberRowsPast;
    const char* pastText;  // in the container's detail one past the edge
  } cases[] = {
      {"entries", [](container::UnpackLimits& l, std::uint64_t v) { l.maxMembers = v; }, 4, 3, 3,
       "more than 3 entries"},
      {"member size", [](container::UnpackLimits& l, std::uint64_t v) { l.maxMemberBytes = v; }, elfSize + 1, 3, 3,
       ""},
      {"bytes decompressed", [](container::UnpackLimits& l, std::uint64_t v) { l.maxTotalBytes = v; }, total, 3, 3,
       "MiB decompressed"},
      {"executables sent", [](container::UnpackLimits& l, std::uint64_t v) { l.maxExecutablesSent = v; }, 3, 3, 3,
       "more than 2 executables to send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool past : {false, true}) {
      container::ContainerOptions o;
      c.set(o.limits, past ? c.atEdge - 1 : c.atEdge);
      const Scanned s = scanOf(d / "three.zip", service, &o);
      std::size_t members = 0;
      for (const ScanEntry& r : s.rows) members += r.Member.empty() ? 0 : 1;
      const ScanEntry* own = s.own(d / "three.zip");
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(members, past ? c.memberRowsPast : c.memberRowsAtEdge) << own->Detail;
      if (!past) {
        EXPECT_EQ(own->Status, "skipped") << own->Detail;
        continue;
      }
      if (std::string(c.what) == "member size") {
        // One byte past it a member is too large, as a file would be; it
        // was counted to its real end, not by its header.
        const ScanEntry* c2 = s.member({"c.exe"});
        ASSERT_NE(c2, nullptr);
        EXPECT_EQ(c2->Status, "skipped");
        EXPECT_EQ(c2->Detail, "File too large (>100MB)");
        EXPECT_EQ(own->Status, "skipped") << own->Detail;
        continue;
      }
      EXPECT_EQ(own->Status, "error");
      EXPECT_NE(own->Detail.find(c.pastText), std::string::npos) << own->Detail;
    }
  }
}

// Damage stops the reading with an error row that says so; the members
// read before it keep theirs.
TEST(ContainerScanTest, TruncatedArchivesAreErrorsAndKeepTheRowsBeforeTheDamage) {
  TempDir d;
  d.write("w/a.exe", programBytes("/bin/true"));
  d.write("w/z.exe", programBytes("/bin/bash"));
  ASSERT_TRUE(run(d / "w", "tar cf - a.exe z.exe | gzip -1 > ../x.tar.gz && zip -q -0 ../x.zip a.exe z.exe"));
  ServiceProcess service({"--api-key", kKey});
  const struct {
    const char* file;
    std::size_t keep;  // bytes of it kept
    bool firstMemberRow;
  } cases[] = {
      {"x.tar.gz", 60000, true},
      {"x.zip", 60000, true},  // its directory is gone: the members are read from their own headers
      {"x.zip", 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " cut at " + std::to_string(c.keep));
    std::string bytes = brastow::testing::readFile(d / c.file);
    ASSERT_GT(bytes.size(), c.keep);
    TempDir t;
    const std::string cut = t.write(c.file, bytes.substr(0, c.keep));
    const Scanned s = scanOf(cut, service);
    EXPECT_EQ(s.member({"a.exe"}) != nullptr, c.firstMemberRow);
    EXPECT_EQ(s.member({"z.exe"}), nullptr);
    const ScanEntry* own = s.own(cut);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Status, "error");
    EXPECT_NE(own->Detail.find("damaged"), std::string::npos) << own->Detail;
  }
}

// Flips the bytes [from, to) of a file: damage in the middle of a member.
void damage(const std::string& path, std::size_t from, std::size_t to) {
  std::string bytes = brastow::testing::readFile(path);
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What real packages hold is read whole: a nested archive larger than what
// may be held is read as a stream from its parent; a sparse member costs
// what it really holds, not what it declares; a member that cannot be
// decoded, or a damaged header, does not hide the members after it; a disk
// image cut short says so.
TEST(ContainerScanTest, WhatAPackageHoldsAfterALargeSparseOrDamagedMemberIsRead) {
  TempDir d;
  ServiceProcess service({"--api-key", kKey});
  const std::string w = d / "w";
  d.write("w/z.exe", programBytes("/bin/true"));
  std::string numbers;  // compressed, still hundreds of kilobytes
  for (int i = 0; i < 100000; ++i) numbers += std::to_string(i * 7919 % 100003) + "\n";
  d.write("w/a.txt", numbers);
  const struct {
    const char* file;
    const char* command;  // run in w/, writes ../<file>
    std::size_t damageFrom, damageTo;
    std::vector<std::string> member;  // has a row
    const char* status;              // of the container's own row
    const char* detail;              // in it
  } cases[] = {
      // Held, this package's data would be over the limit below.
      {"pkg.deb",
       "head -c 3000000 /dev/urandom > big.bin && tar cJf data.tar.xz big.bin z.exe && echo 2.0 > debian-binary && "
       "tar czf control.tar.gz debian-binary && ar rc ../pkg.deb debian-binary control.tar.gz data.tar.xz && rm big.bin",
       0, 0, {"data.tar.xz", "z.exe"}, "skipped", "ar: 6 entries, 1 executable, 2 nested archives"},
      // 60 GB declared, one byte real: far past the byte limit if counted.
      {"sparse.tar.gz",
       "truncate -s 60G hole.img && printf x | dd of=hole.img bs=1 seek=5000 conv=notrunc && "
       "tar -cSzf ../sparse.tar.gz hole.img z.exe && rm hole.img",
       0, 0, {"z.exe"}, "skipped", "gzip: 2 entries, 1 executable"},
      {"member.zip", "zip -q ../member.zip a.txt z.exe", 200, 400, {"z.exe"}, "error",
       "zip: 2 entries, 1 executable; damaged at a.txt: "},
      {"member.7z", "7z a -bd -bso0 -ms=off ../member.7z a.txt z.exe", 100, 300, {"z.exe"}, "error",
       "7z: 2 entries, 1 executable; damaged at a.txt: "},
      // The checksum of the header of a.txt, the second member, is broken;
      // the hundreds of blocks of its content read as damaged headers too.
      {"header.tar", "echo hi > n.txt && tar cf ../header.tar n.txt a.txt z.exe", 1024 + 148, 1024 + 149, {"z.exe"},
       "error", "tar: 2 entries, 1 executable; damaged: Damaged tar archive"},
  };
  container::ContainerOptions o;
  o.limits.maxHeldBytes = std::uint64_t{1} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(run(w, c.command));
    const std::string file = d / c.file;
    if (c.damageTo > 0) damage(file, c.damageFrom, c.damageTo);
    const Scanned s = scanOf(file, service, &o);
    const ScanEntry* own = s.own(file);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(s.member(c.member), nullptr) << own->Detail;
    EXPECT_EQ(s.member(c.member)->Status, "benign");
    EXPECT_EQ(own->Status, c.status);
    EXPECT_NE(own->Detail.find(c.detail), std::string::npos) << own->Detail;
  }
}

// A disk image cut short of the size its volume descriptor states is an
// error, even where every file it lists was still in the part kept.
TEST(ContainerScanTest, ADiskImageCutShortIsAnError) {
  TempDir d;
  d.write("w/a.exe", programBytes("/bin/true"));
  ASSERT_TRUE(run(d / "w", "xorriso -as mkisofs -quiet -R -o ../full.iso . && cd .. && tar cf image.tar full.iso"));
  const std::string bytes = brastow::testing::readFile(d / "full.iso");
  // xorriso pads its images: the last 150 KiB hold no file.
  const std::string cut = d.write("cut.iso", bytes.substr(0, bytes.size() - 150 * 1024));
  ASSERT_TRUE(run(d.path(), "tar cf cut.tar cut.iso"));
  ServiceProcess service({"--api-key", kKey});
  const struct {
    const char* file;
    const char* status;
    const char* detail;
  } cases[] = {
      {"full.iso", "skipped", "ISO 9660: 2 entries, 1 executable"},
      {"image.tar", "skipped", "tar: 3 entries, 1 executable, 1 nested archive"},
      {"cut.iso", "error", "damaged: the image is cut short: "},
      {"cut.tar", "error", "damaged at cut.iso: the image is cut short: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Scanned s = scanOf(d / c.file, service);
    const ScanEntry* own = s.own(d / c.file);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Status, c.status);
    EXPECT_NE(own->Detail.find(c.detail), std::string::npos) << own->Detail;
  }
}

// A compressed stream is passed over in the scanning process only when its
// decoded head is plainly nothing the reader would open; the reader, given
// each such file, finds one member and no executable in it. Anything the
// decoder cannot decide is handed on.
TEST(ContainerScanTest, AStreamIsPassedOverOnlyWhereTheReaderFindsNothing) {
  TempDir d;
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + " of a change log\n";
  d.write("w/short.txt", "a short manual page\n");
  d.write("w/long.txt", text);
  // A uuencoded file inside, far past the table's probe.
  d.write("w/uu.txt", text.substr(0, 100000) + "\nbegin 644 app.exe\n" + text.substr(0, 1000));
  // Looks like a raw LZMA stream's header: properties 0x5D, a 64 KiB dictionary.
  d.write("w/lzma.txt", std::string("\x5D\x00\x00\x01\x00", 5) + text.substr(0, 5000));
  d.write("w/zeros.txt", std::string(512, '\0') + text.substr(0, 5000));
  d.write("w/empty.txt", "");
  d.write("w/app", programBytes("/bin/true"));
  const struct {
    const char* file;
    const char* command;  // run in w/
    std::size_t keep;     // bytes of the file the decoder is given (0: all)
    bool nothing;
  } cases[] = {
      {"short.gz", "gzip -c short.txt > short.gz", 0, true},
      {"long.gz", "gzip -c long.txt > long.gz", 0, true},
      {"long.zst", "zstd -q -c long.txt > long.zst", 0, true},
      {"short.zst", "zstd -q -c short.txt > short.zst", 0, true},
      // Decided by its head before its end: the rest need not be given.
      {"long-head.gz", "gzip -c long.txt > long-head.gz", 40000, true},
      // Neither decided by its head nor seen to its end.
      {"short-cut.gz", "gzip -c short.txt > short-cut.gz", 20, false},
      {"app.gz", "gzip -c app > app.gz", 0, false},
      {"app.zst", "zstd -q -c app > app.zst", 0, false},
      {"ustar.gz", "tar cf - short.txt | gzip > ustar.gz", 0, false},
      // No "ustar" magic, which the table looks for; its checksum holds.
      {"v7.gz", "tar --format=v7 -cf - short.txt | gzip > v7.gz", 0, false},
      {"zeros.gz", "gzip -c zeros.txt > zeros.gz", 0, false},
      {"uu.gz", "gzip -c uu.txt > uu.gz", 0, false},
      {"lzma.gz", "gzip -c lzma.txt > lzma.gz", 0, false},
      {"twice.gz", "gzip -c short.gz > twice.gz", 0, false},
      {"empty.gz", "gzip -c empty.txt > empty.gz", 0, false},
      {"members.gz", "gzip -c short.txt > members.gz && gzip -c app >> members.gz", 0, false},
      {"frames.zst", "zstd -q -c short.txt > frames.zst && zstd -q -c app >> frames.zst", 0, false},
      {"trailing.gz", "gzip -c short.txt > trailing.gz && printf junk >> trailing.gz", 0, false},
      {"short.xz", "xz -c short.txt > short.xz", 0, true},
      {"long.xz", "xz -c long.txt > long.xz", 0, true},
      {"long-head.xz", "xz -c long.txt > long-head.xz", 40000, true},
      // Many blocks, each checked against the index; no check at all.
      {"blocks.xz", "xz -c --block-size=20000 long.txt > blocks.xz", 0, true},
      {"unchecked.xz", "xz -c --check=none short.txt > unchecked.xz", 0, true},
      {"app.xz", "xz -c app > app.xz", 0, false},
      // A branch filter before LZMA2; a dictionary larger than given here.
      {"bcj.xz", "xz -c --x86 --lzma2 long.txt > bcj.xz", 0, false},
      {"dict.xz", "xz -c --lzma2=dict=64MiB short.txt > dict.xz", 0, false},
      {"streams.xz", "xz -c short.txt > streams.xz && xz -c app >> streams.xz", 0, false},
      {"padded.xz", "xz -c short.txt > padded.xz && printf '\\0\\0\\0\\0' >> padded.xz", 0, false},
      {"short-cut.xz", "xz -c short.txt | head -c 40 > short-cut.xz", 0, false},
      {"short.bz2", "bzip2 -c short.txt > short.bz2", 0, true},
      {"long.bz2", "bzip2 -c long.txt > long.bz2", 0, true},
      {"app.bz2", "bzip2 -c app > app.bz2", 0, false},
      {"streams.bz2", "bzip2 -c short.txt > streams.bz2 && bzip2 -c app >> streams.bz2", 0, false},
      {"trailing.bz2", "bzip2 -c short.txt > trailing.bz2 && printf junk >> trailing.bz2", 0, false},
      {"short-cut.bz2", "bzip2 -c short.txt | head -c 30 > short-cut.bz2", 0, false},
      {"short.lz4", "lz4 -q -c short.txt > short.lz4", 0, true},
      {"long.lz4", "lz4 -q -c long.txt > long.lz4", 0, true},
      // Small linked blocks, with their own checksums.
      {"linked.lz4", "lz4 -q -c -B4 -BD -BX long.txt > linked.lz4", 0, true},
      {"app.lz4", "lz4 -q -c app > app.lz4", 0, false},
      {"frames.lz4", "lz4 -q -c short.txt > frames.lz4 && lz4 -q -c app >> frames.lz4", 0, false},
      {"short-cut.lz4", "lz4 -q -c long.txt | head -c 3000 > short-cut.lz4", 0, false},
      // The header CRC flag with a wrong CRC.
      {"crc.gz", "gzip -c short.txt | python3 -c \"import sys; b=bytearray(sys.stdin.buffer.read()); "
                 "b[3]|=2; sys.stdout.buffer.write(b[:10]+b'\\0\\0'+b[10:])\" > crc.gz", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(run(d / "w", c.command));
    const std::string path = d / (std::string("w/") + c.file);
    const std::string bytes = brastow::testing::readFile(path);
    const std::string given = c.keep > 0 ? bytes.substr(0, c.keep) : bytes;
    const extractor::ContentFormat* f = extractor::recogniseContent(support::Bytes(
        reinterpret_cast<const std::uint8_t*>(given.data()), given.size()));
    ASSERT_NE(f, nullptr);
    const bool nothing = container::plainlyHoldsNothing(
        *f, support::Bytes(reinterpret_cast<const std::uint8_t*>(given.data()), given.size()), c.keep == 0);
    EXPECT_EQ(nothing, c.nothing);
    if (!nothing) continue;
    // The reader's own word on the same file.
    const container::ContainerOutcome out = container::readContainer(path, c.file, {}, {});
    EXPECT_TRUE(out.summarised && !out.failure && out.problems.empty());
    EXPECT_EQ(out.summary.entries, 1u);
    EXPECT_EQ(out.summary.executables, 0u);
  }
  // The row is the reader's row.
  ServiceProcess service({"--api-key", kKey});
  const Scanned s = scanOf(d / "w/long.gz", service);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].Status, "skipped");
  EXPECT_EQ(s.rows[0].Detail, "gzip: 1 entry, 0 executables");
}

// A zip is found by its end record, as the reader finds it: behind a
// prefix of any kind and size, and appended to a program, which keeps its
// own row while the zip's members get theirs.
TEST(ContainerScanTest, AZipBehindAPrefixOrAppendedToAProgramIsRead) {
  TempDir d;
  const std::string program = programBytes("/bin/true");
  d.write("w/a.exe", program);
  d.write("w/notes.txt", "notes\n");
  ASSERT_TRUE(run(d / "w", "zip -q ../in.zip a.exe notes.txt"));
  const std::string zip = brastow::testing::readFile(d / "in.zip");
  std::string text;
  while (text.size() < 200000) text += "%PDF-1.7 a document, or any prefix at all\n";
  // An end record the reader refuses: its directory would lie past it.
  std::string fake = std::string("PK\x05\x06", 4) + std::string(4, '\0') + std::string("\x01\x00\x01\x00", 4) +
                     std::string("\xFF\xFF\x00\x00\xFF\xFF\x00\x00", 8) + std::string(2, '\0');
  const struct {
    const char* file;
    std::string bytes;
    std::size_t rows;
    const char* own;  // the file's own row's detail, in part
  } cases[] = {
      {"short.pdf", text.substr(0, 5000) + zip, 2, "zip: 2 entries, 1 executable"},
      // The tail is read apart from the head.
      {"long.pdf", text + zip, 2, "zip: 2 entries, 1 executable"},
      {"setup.exe", program + zip, 2, "Score: "},
      {"fake.txt", text.substr(0, 5000) + fake, 1, "Not a PE/ELF/Mach-O file"},
  };
  ServiceProcess service({"--api-key", kKey});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = d.write(c.file, c.bytes);
    const Scanned s = scanOf(path, service);
    EXPECT_EQ(s.rows.size(), c.rows);
    const ScanEntry* own = s.own(path);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own->Detail.find(c.own), std::string::npos) << own->Detail;
    if (c.rows == 1) continue;
    ASSERT_NE(s.member({"a.exe"}), nullptr) << own->Detail;
    EXPECT_EQ(s.member({"a.exe"})->Status, "benign");
  }
}

// Encrypted members are never passed over in silence; with the password
// they are read like any other.
TEST(ContainerScanTest, EncryptedMembersAreReportedAndReadWithThePassword) {
  TempDir d;
  d.write("w/a.exe", programBytes("/bin/true"));
  ASSERT_TRUE(run(d / "w", "zip -q -P secret ../zipcrypto.zip a.exe && 7z a -bd -bso0 -psecret ../plain-headers.7z "
                         "a.exe && 7z a -bd -bso0 -psecret -mhe=on ../hidden-headers.7z a.exe && "
                         "7z a -bd -bso0 -tzip -psecret -mem=AES256 ../aes.zip a.exe"));
  ServiceProcess service({"--api-key", kKey});
  const struct {
    const char* file;
    bool readWithPassword;
  // libarchive decrypts zip encryption only; 7z AES is reported, never read.
  } cases[] = {{"zipcrypto.zip", true}, {"aes.zip", true}, {"plain-headers.7z", false}, {"hidden-headers.7z", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const bool withPassword : {false, true}) {
      container::ContainerOptions o;
      if (withPassword) o.password = "secret";
      const Scanned s = scanOf(d / c.file, service, &o);
      const ScanEntry* own = s.own(d / c.file);
      ASSERT_NE(own, nullptr);
      const bool read = withPassword && c.readWithPassword;
      EXPECT_EQ(s.member({"a.exe"}) != nullptr, read) << own->Detail;
      if (read) {
        EXPECT_EQ(own->Status, "skipped") << own->Detail;
      } else {
        EXPECT_EQ(own->Status, "error");
        EXPECT_NE(own->Detail.find("encrypted"), std::string::npos) << own->Detail;
      }
    }
  }
}

// One executable, as files and as members in several archives, is sent
// once in a run; the rows after the first answer come from it.
TEST(ContainerScanTest, OneContentCostsOneRequestPerRun) {
  TempDir d;
  const std::string elf = programBytes("/bin/true");
  for (const char* name : {"a/one.exe", "b/two.exe", "w/x/p.exe", "w/y/q.exe"}) d.write(name, elf);
  ASSERT_TRUE(run(d / "w", "zip -qr ../c.zip x y && tar czf ../d.tar.gz x && rm -r x y"));
  ServiceProcess service({"--api-key", kKey});
  const Scanned s = scanOf(d.path(), service);
  EXPECT_EQ(s.requests.size(), 1u);
  std::size_t benign = 0, answeredWithout = 0;
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    if (s.rows[i].Status == "benign") ++benign;
    // Without a verdict cache, such rows are not counted as cached.
    if (s.cached[i]) ++answeredWithout;
  }
  EXPECT_EQ(benign, 5u);
  EXPECT_EQ(answeredWithout, 0u);
}

// A crash, a hang, a spin or a blow-up of memory in the reader costs that
// archive one error row; the rows it sent before stay, and the scan goes on
// to the next file.
TEST(ContainerScanTest, AFailingReaderCostsItsArchiveOneErrorRow) {
  TempDir d;
  d.write("w/a.exe", programBytes("/bin/true"));
  d.write("w/b.exe", programBytes("/bin/false"));
  d.write("in/2.exe", programBytes("/bin/true"));
  ASSERT_TRUE(run(d / "w", "zip -q ../in/1.zip a.exe b.exe"));
  ServiceProcess service({"--api-key", kKey});
  const struct {
    const char* fault;
    const char* text;
    bool sanitizerSafe;
    int wallSeconds;  // the processor-time limit is 1 s: far enough from it on a busy machine
  } cases[] = {
      {"crash", kSanitized ? "the archive reader ended early (status 1)" : "the archive reader failed (ended by signal 11",
       true, 20},
      {"hang", "took longer than 2 s", true, 2},
      {"spin", "the archive reader reached its processor-time limit (", true, 20},
      {"balloon", "the archive reader failed (ended by signal", false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    if (kSanitized && !c.sanitizerSafe) continue;
    container::ContainerOptions o;
    o.unpacker = std::string(BRASTOW_BIN_DIR) + "/brastow-unpack-faulty";
    o.fault = c.fault;
    o.limits.wallClock = std::chrono::seconds(c.wallSeconds);
    o.limits.cpuSeconds = 1;
    o.limits.memoryBytes = std::uint64_t{512} << 20;
    const auto started = std::chrono::steady_clock::now();
    const Scanned s = scanOf(d / "in", service, &o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.wallSeconds + 5));
    ASSERT_NE(s.member({"a.exe"}), nullptr);
    EXPECT_EQ(s.member({"b.exe"}), nullptr);
    const ScanEntry* own = s.own(d / "in/1.zip");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->Status, "error");
    EXPECT_NE(own->Detail.find(c.text), std::string::npos) << own->Detail;
    ASSERT_NE(s.own(d / "in/2.exe"), nullptr);
    EXPECT_EQ(s.own(d / "in/2.exe")->Status, "benign");
  }
  // No reader at all: the same.
  container::ContainerOptions missing;
  missing.unpacker = d / "no-such-program";
  const Scanned s = scanOf(d / "in/1.zip", service, &missing);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].Status, "error");
  EXPECT_NE(s.rows[0].Detail.find("cannot read the archive: start"), std::string::npos) << s.rows[0].Detail;
}

// An archive replaced between its examination and the opening by its reader
// (another archive renamed over it, or a link put in its place) is not read:
// the decoy's members are never examined in its name.
TEST(ContainerScanTest, AnArchiveReplacedBeforeItsReaderOpensItIsNotRead) {
  if (!have("zip")) GTEST_SKIP() << "zip is missing";
  const struct {
    const char* name;
    bool link;
  } cases[] = {{"another archive renamed over it", false}, {"a link to another archive", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("w/a.exe", programBytes("/bin/true"));
    d.write("w/b.exe", programBytes("/bin/false"));
    ASSERT_TRUE(run(d / "w", "zip -q ../real.zip a.exe && zip -q ../decoy.zip b.exe"));
    auto info = statNoFollow(d / "real.zip");
    ASSERT_TRUE(info);
    Examined ex = examineFile(d / "real.zip", *info);
    ASSERT_NE(ex.container, nullptr);
    if (c.link) {
      ASSERT_EQ(::unlink((d / "real.zip").c_str()), 0);
      ASSERT_EQ(::symlink((d / "decoy.zip").c_str(), (d / "real.zip").c_str()), 0);
    } else {
      ASSERT_EQ(::rename((d / "decoy.zip").c_str(), (d / "real.zip").c_str()), 0);
    }
    int members = 0;
    bool replaced = false;
    const ScanEntry own = examineContainer(
        ex, *info, container::ContainerOptions{}, nullptr, [&](Examined) { return ++members > 0; }, &replaced);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(members, 0);
    EXPECT_EQ(own.Status, "error");
    EXPECT_NE(own.Detail.find("it was replaced after it was found"), std::string::npos) << own.Detail;
  }
}

// The run's answers stay within their stated bound, however many contents a
// run meets: past it, new answers are not kept (those contents are sent
// again), and the ones kept are still found and can be updated.
TEST(RunAnswersTest, HoldsAtMostItsBound) {
  RunAnswers answers;
  auto digest = [](std::size_t i) {
    std::string d = std::to_string(i);
    return std::string(64 - d.size(), '0') + d;
  };
  for (std::size_t i = 0; i < RunAnswers::kMaxAnswers + 1000; ++i) answers.remember(digest(i), {"benign", 0.1, 0.9});
  EXPECT_EQ(answers.size(), RunAnswers::kMaxAnswers);
  EXPECT_EQ(answers.find(digest(RunAnswers::kMaxAnswers + 5)), nullptr);
  answers.remember(digest(7), {"malware", 0.2, 0.8});
  ASSERT_NE(answers.find(digest(7)), nullptr);
  EXPECT_EQ(answers.find(digest(7))->verdict, "malware");
  EXPECT_EQ(answers.size(), RunAnswers::kMaxAnswers);
}

}  // namespace
}  // namespace brastow::scan
