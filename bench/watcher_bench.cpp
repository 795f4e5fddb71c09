// The folder watcher's start on a large tree: from the constructor to every
// folder watched, and the memory it holds then.
//   Watcher/start   100 folders of 1,000 folders each (100,100 folders, one
//                   empty file in each of the first level)
// Counters: folders watched, and the growth of the resident set over the
// start (the watches themselves are kernel memory, about 1 KiB each, which
// the resident set does not show).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "scan/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brastow;

// The resident set of this process in bytes (Linux), 0 where not told.
double residentBytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// `dir`, a separator, `prefix` and the number `n`.
std::string child(const std::string& dir, const char* prefix, long n) {
  std::string s = dir;
  s += '/';
  s += prefix;
  s += std::to_string(n);
  return s;
}

void BM_WatcherStart(benchmark::State& st) {
  const std::string dir = child(fs::temp_directory_path().string(), "brastow-watch-", ::getpid());
  for (int top = 0; top < 100; ++top) {
    const std::string first = child(dir, "t", top);
    fs::create_directories(first);
    std::ofstream(first + "/f.exe");
    for (int sub = 0; sub < 1000; ++sub) ::mkdir(child(first, "s", sub).c_str(), 0755);
  }
  double folders = 0, growth = 0;
  for (auto _ : st) {
    const double before = residentBytes();
    scan::WatchOptions options;
    options.roots = {dir};
    scan::Watcher w(options, [](const std::string&) {});
    for (;;) {
      const auto s = w.stats();
      if (s.walks == 0 && s.folders > 0) {
        folders = static_cast<double>(s.folders);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first start shows the growth; later ones reuse what it freed.
    growth = std::max(growth, residentBytes() - before);
  }
  st.counters["folders"] = folders;
  st.counters["rss_growth_MiB"] = growth / (1 << 20);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_WatcherStart)->Name("Watcher/start")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
