// The agent as a process: its banner, and its failure on a busy port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "client/service_process.hpp"
#include "harness/child_process.hpp"
#include "test_util.hpp"

namespace brastow::app {
namespace {

using namespace std::chrono_literals;
using brastow::testing::Stream;
using brastow::testing::TempDir;

// A started agent with its output collected through pipes.
class Agent {
 public:
  explicit Agent(const std::string& cwd)
      : process_({std::string(BRASTOW_BIN_DIR) + "/brastow-agent"},
                 brastow::testing::agentOptions(cwd, Stream::Pipe, Stream::Pipe)) {}

  // What the agent wrote until `want` bytes are there or it closes.
  std::string out(std::size_t want) { return brastow::testing::readUpTo(process_.outFd(), want, 5s); }
  std::string err(std::size_t want) { return brastow::testing::readUpTo(process_.errFd(), want, 5s); }

  // Exit status, or ChildProcess::kRunning when it is still running after `limit`.
  int waitExit(std::chrono::milliseconds limit) { return process_.waitExit(limit); }

 private:
  brastow::testing::ChildProcess process_;
};

bool answers() {
  httplib::Client cli("127.0.0.1", 19080);
  cli.set_connection_timeout(std::chrono::milliseconds(200));
  auto res = cli.Get("/api/results");
  return res && res->status == 200;
}

std::string banner(const std::string& serverURL) {
  return "Brastow Agent v1.0.0\nOpening browser at http://localhost:19080\nServer: " + serverURL + "\n\n";
}

TEST(AgentProcessTest, BannerThenServesAndBusyPortFails) {
  TempDir cwd;
  Agent first(cwd.path());
  const std::string want = banner(BRASTOW_DEFAULT_SERVER_URL);
  EXPECT_EQ(first.out(want.size()), want);
  bool up = false;
  for (int i = 0; i < 100 && !(up = answers()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(up);

  TempDir cwd2;
  Agent second(cwd2.path());
  EXPECT_EQ(second.waitExit(5s), 1);
  EXPECT_EQ(second.out(want.size()), want);
  const std::string errWant = "Failed to start: listen tcp 127.0.0.1:19080: bind: address already in use\n";
  EXPECT_EQ(second.err(errWant.size() + 1), errWant);
  // The first agent still serves; neither created a settings file.
  EXPECT_TRUE(answers());
  EXPECT_FALSE(std::filesystem::exists(cwd / "brastow.json"));
  EXPECT_FALSE(std::filesystem::exists(cwd2 / "brastow.json"));
}

// A listening socket on [::1]:`port`, or -1 when the machine has no IPv6 loopback.
int listenV6(int port) {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

TEST(AgentProcessTest, AlsoServesTheIPv6LoopbackAndFailsWhenItIsTaken) {
  const int probe = listenV6(0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
  ::close(probe);

  // Another program holds [::1]:19080: the browser's first try at localhost
  // would reach it, so the agent does not start.
  {
    const int taken = listenV6(19080);
    ASSERT_GE(taken, 0);
    TempDir cwd;
    Agent agent(cwd.path());
    EXPECT_EQ(agent.waitExit(5s), 1);
    const std::string errWant = "Failed to start: listen tcp [::1]:19080: bind: address already in use\n";
    EXPECT_EQ(agent.err(errWant.size() + 1), errWant);
    ::close(taken);
  }

  TempDir cwd;
  Agent agent(cwd.path());
  bool up = false;
  for (int i = 0; i < 100 && !(up = answers()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(up);
  httplib::Client v6("::1", 19080);
  auto res = v6.Get("/api/results");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"entries\":null,\"scanning\":false,\"total\":0}\n");
}

// A settings file that others may write is not read: the agent starts on its
// defaults and says why on standard error.
TEST(AgentProcessTest, ASettingsFileOthersMayWriteIsNotRead) {
  TempDir cwd;
  const std::string path = cwd.write("brastow.json", R"({"server_url":"http://127.0.0.1:4444"})");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  Agent agent(cwd.path());
  const std::string want = banner(BRASTOW_DEFAULT_SERVER_URL);
  EXPECT_EQ(agent.out(want.size()), want);
  const std::string warning =
      "Settings not read: brastow.json: it is writable by group or others (mode 0666); starting with the default "
      "settings\n";
  EXPECT_EQ(agent.err(warning.size()), warning);
}

TEST(AgentProcessTest, BannerShowsTheSettingsFileServer) {
  TempDir cwd;
  cwd.write("brastow.json", R"({"Server_URL":"https://from-file.example"})");
  Agent agent(cwd.path());
  const std::string want = banner("https://from-file.example");
  EXPECT_EQ(agent.out(want.size()), want);
  // The settings route answers what the file gave.
  std::string body;
  for (int i = 0; i < 100 && body.empty(); ++i) {
    httplib::Client cli("127.0.0.1", 19080);
    if (auto res = cli.Get("/api/config")) body = res->body;
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body, "{\"server_url\":\"https://from-file.example\",\"api_key\":\"placeholder-api-token-unset\"}\n");
}

// The folders of the settings are watched from the start: what arrives in
// one is examined, its row is in the watch route, and a verdict that is not
// benign is also said on the console, where an agent left running shows it.
TEST(AgentProcessTest, WatchedFindingsReachTheWatchRouteAndTheConsole) {
  TempDir cwd;
  const std::string watched = cwd / "Downloads";
  std::filesystem::create_directories(watched);
  client::testing::ServiceProcess service({"--api-key", "watch-key"});
  cwd.write("brastow.json", "{\"server_url\":\"" + service.baseURL() + "\",\"api_key\":\"watch-key\",\"watch\":[\"" +
                                watched + "\"]}");
  Agent agent(cwd.path());
  const std::string want = banner(service.baseURL());
  ASSERT_EQ(agent.out(want.size()), want);
  auto watchAnswer = [] {
    httplib::Client cli("127.0.0.1", 19080);
    auto res = cli.Get("/api/watch");
    return res && res->status == 200 ? res->body : std::string();
  };
  std::string body;
  for (int i = 0; i < 200 && body.find("\"watching\":true") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    body = watchAnswer();
  }
  ASSERT_NE(body.find("\"watching\":true"), std::string::npos) << body;
  // A program followed by noise looks packed to the stand-in service.
  std::string bytes = brastow::testing::readFile("/bin/true");
  for (int i = 0; i < (1 << 20); ++i) bytes.push_back(static_cast<char>((i * 2654435761u) >> 24));
  const std::string arrived = watched + "/setup.exe";
  {
    std::ofstream f(cwd / "setup.part", std::ios::binary);
    f << bytes;
  }
  std::filesystem::rename(cwd / "setup.part", arrived);
  const std::string line = "  Watched file malware: " + arrived + " (";
  const std::string console = agent.out(line.size());
  EXPECT_TRUE(console.starts_with(line)) << console;
  body = watchAnswer();
  EXPECT_NE(body.find("\"rows\":[{\"Path\":\"" + arrived + "\",\"FileName\":\"setup.exe\",\"Status\":\"malware\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\"total\":1,"), std::string::npos) << body;
}

}  // namespace
}  // namespace brastow::app
