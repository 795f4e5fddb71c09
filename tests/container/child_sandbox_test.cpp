// The unpacking child's confinement, as the scan starts it: what it can no
// longer do, the state the kernel shows for it, and that no archive makes it
// start a program.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_util.hpp"
#include "client/scan_client.hpp"
#include "client/service_process.hpp"
#include "scan/scan.hpp"

namespace brastow::scan {
namespace {

using brastow::client::testing::ServiceProcess;
using brastow::testing::TempDir;

constexpr const char* kKey = "test-key-7a2e";

std::vector<ScanEntry> scanOf(const std::string& root, const ServiceProcess& service,
                              const container::ContainerOptions* options = nullptr) {
  auto c = client::NewClient(service.baseURL(), kKey);
  std::vector<ScanEntry> rows;
  ScanTreeHooks hooks;
  hooks.finished = [&](ScanEntry row, bool) { rows.push_back(std::move(row)); };
  hooks.containers = options;
  scanTree(root, *c, hooks);
  return rows;
}

const ScanEntry* own(const std::vector<ScanEntry>& rows, const std::string& path) {
  for (const ScanEntry& r : rows)
    if (r.Member.empty() && r.Path == path) return &r;
  return nullptr;
}

bool run(const std::string& dir, const std::string& command) {
  return std::system(("cd '" + dir + "' && { " + command + " ; } >/dev/null 2>&1").c_str()) == 0;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

container::ContainerOptions faulty(const std::string& fault) {
  container::ContainerOptions o;
  o.unpacker = std::string(BRASTOW_BIN_DIR) + "/brastow-unpack-faulty";
  o.fault = fault;
  return o;
}

// Once confined, the child tries what a reader taken over by a hostile
// archive would: every attempt is refused, none leaves a trace, and the
// archive's rows are what they would have been.
TEST(ChildSandboxTest, TheConfinedChildCanOpenNothingAndStartNothing) {
  TempDir d;
  d.write("w/a.exe", brastow::testing::readFile("/bin/true"));
  d.write("w/b.exe", brastow::testing::readFile("/bin/false"));
  ASSERT_TRUE(run(d / "w", "zip -q ../in.zip a.exe b.exe"));
  const std::string traces = d / "traces";
  std::filesystem::create_directories(traces);
  ::chmod(traces.c_str(), 0777);
  d.write("traces/program", "#!/bin/sh\ntouch \"$(dirname \"$0\")/executed\"\n");
  ::chmod((d / "traces/program").c_str(), 0755);
  ServiceProcess service({"--api-key", kKey});
  const auto o = faulty("escape:" + traces);
  ::setenv("BRASTOW_API_KEY", "secret-key-in-the-environment", 1);
  const auto rows = scanOf(d / "in.zip", service, &o);
  ::unsetenv("BRASTOW_API_KEY");
  const ScanEntry* zip = own(rows, d / "in.zip");
  ASSERT_NE(zip, nullptr);
  for (const char* attempt : {"read the API key: refused", "open /etc/passwd: refused", "create a file: refused", "fork: refused",
                              "exec: refused", "socket: refused", "set its own limits: refused"})
    EXPECT_NE(zip->Detail.find(attempt), std::string::npos) << zip->Detail;
  EXPECT_EQ(zip->Detail.find("allowed"), std::string::npos) << zip->Detail;
  EXPECT_EQ(rows.size(), 3u);  // both members still read
  for (const char* trace : {"created", "forked", "executed"})
    EXPECT_FALSE(std::filesystem::exists(traces + "/" + trace)) << trace;
}

// What the kernel shows of the running child: no new privileges, a seccomp
// filter, its three standard streams and nothing else open, and an empty
// environment although the scan's own holds the API key.
TEST(ChildSandboxTest, TheRunningChildIsConfinedAndHoldsNothingOfTheScan) {
  TempDir d;
  d.write("w/a.exe", brastow::testing::readFile("/bin/true"));
  d.write("w/b.exe", brastow::testing::readFile("/bin/false"));
  ASSERT_TRUE(run(d / "w", "zip -q ../in.zip a.exe b.exe"));
  ::setenv("BRASTOW_API_KEY", "secret-key-in-the-environment", 1);
  ServiceProcess service({"--api-key", kKey});
  auto o = faulty("hang");
  o.limits.wallClock = std::chrono::seconds(4);
  std::thread scan([&] { scanOf(d / "in.zip", service, &o); });
  const std::string self = std::to_string(::getpid());
  std::string status, fds, environment;
  bool found = false;
  for (int tries = 0; tries < 300 && !found; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
      const std::string s = readAll(p.path() / "status");
      if (s.find("\nPPid:\t" + self + "\n") == std::string::npos || s.find("Name:\tbrastow-unpack-") != 0) continue;
      if (s.find("Seccomp:\t2") == std::string::npos) continue;  // not confined yet, or not at all
      status = s;
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", ec))
        fds += fd.path().filename().string() + " ";
      environment = readAll(p.path() / "environ");
      found = true;
      break;
    }
  }
  scan.join();
  ::unsetenv("BRASTOW_API_KEY");
  ASSERT_TRUE(found) << "no confined child seen";
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  EXPECT_EQ(fds, "0 1 2 ");
  EXPECT_EQ(environment, "");
}

// A filter that libarchive has no code for would run an outside program on
// the bytes. With programs of every such name first on the PATH, none runs,
// whether the data is the top-level file or inside a gzip stream.
TEST(ChildSandboxTest, NoArchiveStartsAProgramWhateverThePathHolds) {
  TempDir d;
  const std::string bin = d / "bin", traces = d / "traces";
  std::filesystem::create_directories(traces);
  for (const char* name : {"lzop", "lrzip", "grzip", "lzip", "lzma", "lz4", "zstd", "xz", "bzip2", "gzip",
                           "compress", "uncompress", "uudecode", "rpm2cpio", "sh"}) {
    d.write(std::string("bin/") + name, "#!/bin/sh\ntouch '" + traces + "/" + name + "'\ncat\n");
    ::chmod((d / (std::string("bin/") + name)).c_str(), 0755);
  }
  // The leading bytes of the formats without code in libarchive, each with
  // an executable's bytes after it, alone and gzipped.
  const std::string elf = brastow::testing::readFile("/bin/true");
  const struct {
    const char* name;
    std::string magic;
  } formats[] = {
      {"lzop", std::string("\x89LZO\0\r\n\x1a\n", 9)},
      {"lrzip", "LRZI\0\x06"},
      {"grzip", std::string("GRZipII\0\x02\x3a", 10)},
  };
  for (const auto& f : formats) {
    d.write(std::string("in/") + f.name + ".bin", f.magic + elf);
    ASSERT_TRUE(run(d / "in", std::string("gzip -c ") + f.name + ".bin > " + f.name + ".bin.gz"));
  }
  ServiceProcess service({"--api-key", kKey});
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  const auto rows = scanOf(d / "in", service);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(traces));
  for (const auto& f : formats) {
    const ScanEntry* gz = own(rows, d / (std::string("in/") + f.name + ".bin.gz"));
    ASSERT_NE(gz, nullptr) << f.name;
    EXPECT_NE(gz->Status, "error") << gz->Detail;
  }
}

}  // namespace
}  // namespace brastow::scan
