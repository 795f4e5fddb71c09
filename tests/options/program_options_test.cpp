// The programs' options, run as processes: --version and --help print and
// exit 0, a usage error says so and exits non-zero, and none of them starts
// anything (the agent's start would print its banner and hold the port until
// `timeout` ends it). Then the agent's --data-dir.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/agent_options.hpp"
#include "app/test_util.hpp"
#include "brastow_version.hpp"

namespace brastow::app {
namespace {

using brastow::testing::TempDir;

struct ProcessRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `program` (from the build's bin folder) with `args` in `cwd`, ended
// after 10 s if it has not ended by itself.
ProcessRun run(const std::string& program, const std::string& args, const std::string& cwd) {
  TempDir io;
  const std::string cmd = "cd '" + cwd + "' && /usr/bin/timeout 10 " + std::string(BRASTOW_BIN_DIR) + "/" + program + " " +
                          args + " >" + io / "out" + " 2>" + io / "err" + " </dev/null";
  const int raw = std::system(cmd.c_str());
  ProcessRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(io / "out");
  r.err = slurp(io / "err");
  return r;
}

TEST(ProgramOptionsTest, VersionHelpAndUsageErrorsEndBeforeAnythingStarts) {
  const std::string v = kVersion;
  const struct {
    const char* program;
    const char* args;
    int status;
    std::string out;  // the whole of standard output, or its first line for help
    std::string err;  // a part of standard error ("" when it must be empty)
  } cases[] = {
      {"brastow-agent", "--version", 0, "brastow-agent " + v + "\n", ""},
      {"brastow-agent", "--help", 0, "usage: brastow-agent [--verdict-cache[=HOURS]] [--data-dir DIR]", ""},
      {"brastow-agent", "-h", 0, "usage: brastow-agent [--verdict-cache[=HOURS]] [--data-dir DIR]", ""},
      {"brastow-agent", "--verdict-cache --version", 0, "brastow-agent " + v + "\n", ""},
      {"brastow-agent", "--bogus", 2, "", "brastow-agent: unknown option --bogus\n"},
      {"brastow-agent", "--api-key=s3cret", 2, "", "unknown option --api-key\n"},
      {"brastow-agent", "C:/samples", 2, "", "unexpected argument \"C:/samples\""},
      {"brastow-agent", "--data-dir", 2, "", "--data-dir needs a folder"},
      {"brastow-agent", "--data-dir=", 2, "", "--data-dir needs a folder"},
      {"brastow-agent", "--verdict-cache=0", 2, "", "--verdict-cache: HOURS must be a whole number"},
      {"brastow-agent", "--verdict-cache=12 --nope", 2, "", "unknown option --nope"},
      {"brastow-features", "--version", 0, "brastow-features " + v + "\n", ""},
      {"brastow-features", "--help", 0, "usage: brastow-features [-j N] [--password TEXT] [--] PATH...", ""},
      {"brastow-features", "-j 2 --version", 0, "brastow-features " + v + "\n", ""},
      {"brastow-features", "--bogus .", 2, "", "brastow-features: unknown option --bogus\n"},
      {"brastow-features", "", 2, "", "no PATH to examine"},
      {"brastow-features", "-j 0 .", 2, "", "-j takes a whole number"},
      {"brastow-scan", "--version", 0, "brastow-scan " + v + "\n", ""},
      {"brastow-scan", "--help", 0, "usage: brastow-scan [options] PATH...", ""},
      {"brastow-scan-service", "--version", 0, "brastow-scan-service " + v + "\n", ""},
      {"brastow-scan-service", "--help", 0, "usage: brastow-scan-service [options]", ""},
      {"brastow-scan-service", "--bogus x", 2, "", "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args);
    TempDir cwd;
    const ProcessRun r = run(c.program, c.args, cwd.path());
    EXPECT_EQ(r.status, c.status);
    if (c.out.ends_with("\n") || c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.out);
      EXPECT_GT(r.out.size(), c.out.size() + 100) << "the help is a whole text";
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    // Nothing started, so nothing was written where it ran.
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

TEST(ProgramOptionsTest, AgentHelpNamesItsAddressAndOptions) {
  const std::string help = kAgentUsage;
  for (const char* part : {"http://localhost:19080", "--verdict-cache[=HOURS]", "--data-dir DIR", "brastow.json", "--version"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
}

TEST(ProgramOptionsTest, ParsesEachFormOfTheAgentsOptions) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> dataDir;
    std::optional<long> hours;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{"--data-dir", "D:\\Brastow Agent"}, "D:\\Brastow Agent", std::nullopt},
      {{"--data-dir=/var/x y"}, "/var/x y", std::nullopt},
      {{"--verdict-cache"}, std::nullopt, 24},
      {{"--verdict-cache=5", "--data-dir", "-odd"}, "-odd", 5},
  };
  for (const auto& c : cases) {
    auto o = parseAgentOptions(c.args);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->dataDir, c.dataDir);
    EXPECT_EQ(o->cacheLifetime ? std::optional<long>(o->cacheLifetime->count()) : std::nullopt, c.hours);
    EXPECT_FALSE(o->help || o->version);
  }
}

// The agent in its data folder, started from elsewhere: the folder is made
// (parents too), the settings are read from it, and the agent serves; a
// folder that cannot be made is the start-up failure, with no banner.
TEST(ProgramOptionsTest, AgentWorksInItsDataFolder) {
  TempDir root;
  root.write("ready/brastow.json", R"({"server_url":"https://from-data-folder.example"})");
  root.write("a-file", "x");
  const std::string banner = std::string("Brastow Agent v") + kVersion + "\nOpening browser at http://localhost:19080\nServer: ";
  const struct {
    std::string dir;
    std::string server;
  } cases[] = {
      {root / "ready", "https://from-data-folder.example"},
      {root / "new/and deeper", BRASTOW_DEFAULT_SERVER_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    TempDir elsewhere;
    // The agent is ended after its start has been seen: 2 s, then timeout's TERM.
    std::thread probe([] {
      for (int i = 0; i < 40; ++i) {
        httplib::Client cli("127.0.0.1", 19080);
        cli.set_connection_timeout(std::chrono::milliseconds(100));
        if (auto res = cli.Get("/api/results"); res && res->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ADD_FAILURE() << "the agent did not serve";
    });
    TempDir io;
    const std::string cmd = "cd '" + elsewhere.path() + "' && BROWSER=true PATH=/nonexistent /usr/bin/timeout 3 " +
                            std::string(BRASTOW_BIN_DIR) + "/brastow-agent --data-dir '" + c.dir + "' >" + io / "out" +
                            " 2>/dev/null";
    const int raw = std::system(cmd.c_str());
    probe.join();
    EXPECT_EQ(WEXITSTATUS(raw), 124) << "ended by timeout, not by itself";
    EXPECT_EQ(slurp(io / "out"), banner + c.server + "\n\n");
    EXPECT_TRUE(std::filesystem::is_directory(c.dir));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  }

  const ProcessRun bad = run("brastow-agent", "--data-dir '" + root / "a-file/sub" + "'", root.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("Failed to start: data folder " + root / "a-file/sub" + ": ")) << bad.err;
}

}  // namespace
}  // namespace brastow::app
