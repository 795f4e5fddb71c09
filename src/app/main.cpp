// The agent: loads its settings, serves the local web interface on
// 127.0.0.1:19080 (and [::1]:19080) and opens the browser at it. It takes no
// arguments and runs until it is ended from outside.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/app.hpp"
#include "app/browser.hpp"
#include "app/config.hpp"
#include "app/server_socket.hpp"
#include "app/web.hpp"

namespace {

[[noreturn]] void failToStart(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "Failed to start: %s\n", text.c_str());
  // Nothing else is left to finish, least of all the browser-opener task.
  std::_Exit(1);
}

}  // namespace

int main() {
  using namespace brastow::app;
  App app(loadConfig());
  httplib::Server server, serverV6;
  setUpServer(server, app);
  setUpServer(serverV6, app);

  const std::string port = std::to_string(kPort);
  const std::string url = "http://localhost:" + port;
  std::printf("%s v%s\n", "Brastow Agent", BRASTOW_VERSION);
  std::printf("Opening browser at %s\n", url.c_str());
  std::printf("Server: %s\n\n", app.config().ServerURL.c_str());
  std::fflush(stdout);

  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    openBrowser(url);
  }).detach();

  if (auto bound = bindServer(server, kPort); !bound) failToStart(bound.error().text());
  // A busy [::1]:19080 fails the start like a busy 127.0.0.1:19080: whoever
  // holds it would be served the browser's first try at localhost.
  auto boundV6 = bindServerV6(serverV6, kPort);
  if (!boundV6) failToStart(boundV6.error().text());
  if (*boundV6) {
    std::thread([&serverV6, port] {
      clearSocketError();
      serverV6.listen_after_bind();
      failToStart("accept tcp [::1]:" + port + ": " + lastSocketErrorText());
    }).detach();
  }
  clearSocketError();
  server.listen_after_bind();
  failToStart("accept tcp 127.0.0.1:" + port + ": " + lastSocketErrorText());
}
