// What a scan costs per file outside extraction and the service exchange: a
// folder of 200 files of 1 MiB (a real DLL padded with mixed bytes) scanned
// by App::scanDirectory, against the same files extracted from memory.
//   ScanLoop/instant-client   walk, read, classify, extract, row; the client answers at once
//   ScanLoop/local-service    the same through the real client and brastow-scan-service
//   ExtractOnly               the extractor alone over the same contents in memory
//   Exchange/local-service    the client's exchange alone, once per file
//   ScanMemory                the scan task's resident memory before, during and
//                             after a scan of a folder holding a 100 MiB file
//   ScanLoop/cached           a re-scan with the verdict cache holding every file:
//                             walk, read, hash, look-up, row (sent: requests made)
//   HashOnly                  SHA-256 alone over the same contents in memory
//   VerdictCache/lookup       one look-up in a cache of N entries, and the
//                             file's size per entry (bytes_per_entry)
//   VerdictCache/store        one answer stored (its own transaction)
// The per-file overhead is ScanLoop/instant-client - ExtractOnly, and
// ScanLoop/local-service - ExtractOnly - Exchange/local-service; the budget
// is set aside (its waits are skipped) since it paces, not costs.
// BRASTOW_SCAN_FOLDER names another folder for ScanLoop and ExtractOnly (its
// files are read for each extraction, outside the time), and
// BRASTOW_SCAN_BIG_FILE the 100 MiB file of ScanMemory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "scan/scan.hpp"
#include "scan/verdict_cache.hpp"
#include "client/scan_client.hpp"
#include "support/sha256.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brastow;

constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 1 << 20;

struct Folder {
  fs::path dir;
  std::vector<std::vector<std::uint8_t>> contents;  // the synthetic folder's, held in memory
  std::vector<fs::path> files;                       // a given folder's, read when needed
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

std::vector<std::uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const Folder& folder() {
  static const Folder f = [] {
    Folder out;
    if (const char* given = std::getenv("BRASTOW_SCAN_FOLDER"); given != nullptr && *given != '\0') {
      out.dir = given;
      for (const auto& e : fs::recursive_directory_iterator(out.dir))
        if (e.is_regular_file()) {
          out.files.push_back(e.path());
          out.bytes += static_cast<std::int64_t>(e.file_size());
        }
      out.count = static_cast<std::int64_t>(out.files.size());
      return out;
    }
    out.dir = fs::temp_directory_path() / ("brastow-scanloop-" + std::to_string(getpid()));
    fs::create_directories(out.dir);
    std::ifstream in("/usr/x86_64-w64-mingw32/lib/zlib1.dll", std::ios::binary);
    std::vector<std::uint8_t> base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (base.size() < 64) base.assign({'M', 'Z', 0, 0});
    std::mt19937 rng(7);
    for (int i = 0; i < kFiles; ++i) {
      std::vector<std::uint8_t> c = base;
      c.resize(kFileSize);
      for (std::size_t j = base.size(); j < kFileSize; ++j)
        c[j] = (j / 4096) % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng());
      c[kFileSize - 1] = static_cast<std::uint8_t>(i);
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.dll", i);
      std::ofstream(out.dir / name, std::ios::binary).write(reinterpret_cast<const char*>(c.data()),
                                                            static_cast<std::streamsize>(c.size()));
      out.contents.push_back(std::move(c));
    }
    out.count = kFiles;
    out.bytes = static_cast<std::int64_t>(kFiles) * static_cast<std::int64_t>(kFileSize);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("brastow-scanloop-" + std::to_string(getpid()))); });
    return out;
  }();
  return f;
}

class InstantClient final : public client::Client {
 public:
  std::int64_t calls = 0;
  support::Result<client::ScanResponse> Scan(const client::ScanRequest&) override {
    ++calls;
    client::ScanResponse r;
    r.Verdict = "benign";
    r.Confidence = 1;
    return r;
  }
};

class NoSleep final : public client::Sleeper {
 public:
  void sleep(std::chrono::nanoseconds) override {}
};

// brastow-scan-service on a free loopback port, for the whole run.
std::string serviceURL() {
  static const std::string url = []() -> std::string {
    std::string bin = std::string(BRASTOW_SOURCE_DIR) + "/build/bin/brastow-scan-service";
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {bin.data(), const_cast<char*>("--port"), const_cast<char*>("0"),
                               const_cast<char*>("--api-key"), const_cast<char*>("bench"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) return {};
    close(fds[1]);
    static pid_t child = pid;
    std::atexit([] { kill(child, SIGTERM); waitpid(child, nullptr, 0); });
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {};
    if (!std::fgets(line, sizeof line, out)) return {};
    int port = 0;
    if (std::sscanf(line, "listening on 127.0.0.1:%d", &port) != 1) return {};
    // Keep reading the service's log so it never blocks on a full pipe.
    std::thread([out] { char buf[4096]; while (std::fgets(buf, sizeof buf, out)) {} }).detach();
    return "http://127.0.0.1:" + std::to_string(port);
  }();
  return url;
}

std::unique_ptr<client::Client> serviceClient() {
  client::ClientSeams seams;
  seams.sleeper = std::make_shared<NoSleep>();
  seams.notice = [](std::string_view) {};
  return client::NewClientWithSeams(serviceURL(), "bench", seams);
}

void perFile(benchmark::State& st, std::int64_t files = folder().count, std::int64_t bytes = folder().bytes) {
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * files);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * bytes);
  st.counters["time_per_file"] = benchmark::Counter(static_cast<double>(st.iterations()) * static_cast<double>(files),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ScanLoopInstant(benchmark::State& st) {
  const Folder& f = folder();
  app::App a(app::Config{}, (f.dir.parent_path() / "brastow-scanloop.json").string());
  InstantClient c;
  for (auto _ : st) {
    scan::ProgressQueue q;
    a.scanDirectory(f.dir.string(), c, q);
  }
  perFile(st);
}
BENCHMARK(BM_ScanLoopInstant)->Name("ScanLoop/instant-client")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanLoopService(benchmark::State& st) {
  const Folder& f = folder();
  if (serviceURL().empty()) { st.SkipWithError("brastow-scan-service did not start"); return; }
  app::App a(app::Config{}, (f.dir.parent_path() / "brastow-scanloop.json").string());
  for (auto _ : st) {
    auto c = serviceClient();
    scan::ProgressQueue q;
    a.scanDirectory(f.dir.string(), *c, q);
  }
  perFile(st);
}
BENCHMARK(BM_ScanLoopService)->Name("ScanLoop/local-service")->Unit(benchmark::kMillisecond)->UseRealTime();

// `work` over every content of the folder, from memory: a given folder's
// files are read outside the time.
template <typename Work>
void overContents(benchmark::State& st, const Work& work) {
  const Folder& f = folder();
  for (auto _ : st) {
    if (f.files.empty()) {
      for (const auto& c : f.contents) work(c);
      continue;
    }
    st.PauseTiming();
    for (const auto& p : f.files) {
      std::vector<std::uint8_t> c = readAll(p);
      st.ResumeTiming();
      work(c);
      st.PauseTiming();
    }
    st.ResumeTiming();
  }
  perFile(st);
}

void BM_ExtractOnly(benchmark::State& st) {
  overContents(st, [](const std::vector<std::uint8_t>& c) {
    support::Bytes b(c.data(), c.size());
    if (scan::Extractor e = scan::chooseExtractor(b)) {
      auto r = e(b);
      benchmark::DoNotOptimize(r);
    }
  });
}
BENCHMARK(BM_ExtractOnly)->Name("ExtractOnly")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Exchange(benchmark::State& st) {
  const Folder& f = folder();
  if (serviceURL().empty()) { st.SkipWithError("brastow-scan-service did not start"); return; }
  if (f.contents.empty()) { st.SkipWithError("measured on the synthetic folder only"); return; }
  support::Bytes b(f.contents[0].data(), f.contents[0].size());
  auto r = scan::chooseExtractor(b)(b);
  client::ScanRequest req;
  req.SHA256 = r.SHA256;
  req.FileName = "f000.dll";
  req.FileSize = r.FileSize;
  req.Features = r.Features->ToSlice();
  for (auto _ : st) {
    auto c = serviceClient();
    for (int i = 0; i < kFiles; ++i) benchmark::DoNotOptimize(c->Scan(req));
  }
  perFile(st, kFiles, 0);
}
BENCHMARK(BM_Exchange)->Name("Exchange/local-service")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashOnly(benchmark::State& st) {
  overContents(st, [](const std::vector<std::uint8_t>& c) {
    benchmark::DoNotOptimize(support::Sha256Hex(support::Bytes(c.data(), c.size())));
  });
}
BENCHMARK(BM_HashOnly)->Name("HashOnly")->Unit(benchmark::kMillisecond)->UseRealTime();

// A cache file of its own in the temporary folder, removed with its journal.
struct BenchCacheFile {
  std::string path = (fs::temp_directory_path() / ("brastow-bench-" + std::to_string(getpid()) + ".db")).string();
  BenchCacheFile() { remove(); }
  ~BenchCacheFile() { remove(); }
  void remove() const {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  }
};

void BM_ScanLoopCached(benchmark::State& st) {
  const Folder& f = folder();
  BenchCacheFile file;
  app::App a(app::Config{}, (f.dir.parent_path() / "brastow-scanloop.json").string());
  scan::VerdictCache cache(file.path, std::chrono::hours(24));
  const scan::ScanCache use{&cache, "http://127.0.0.1:8787", false};
  InstantClient c;
  {
    scan::ProgressQueue q;
    a.scanDirectory(f.dir.string(), c, q, &use);  // every answer stored
  }
  const std::int64_t before = c.calls;
  for (auto _ : st) {
    scan::ProgressQueue q;
    a.scanDirectory(f.dir.string(), c, q, &use);
  }
  st.counters["sent"] = static_cast<double>(c.calls - before);
  perFile(st);
}
BENCHMARK(BM_ScanLoopCached)->Name("ScanLoop/cached")->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> digests(std::int64_t n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    out.push_back(support::Sha256Hex(support::Bytes(reinterpret_cast<const std::uint8_t*>(&i), sizeof i)));
  return out;
}

void BM_CacheLookup(benchmark::State& st) {
  const std::int64_t n = st.range(0);
  const std::vector<std::string> keys = digests(n);
  BenchCacheFile file;
  {
    scan::VerdictCache cache(file.path, std::chrono::hours(24));
    for (const std::string& k : keys)
      cache.store("https://scan.example", k, scan::CachedVerdict{"benign", 0.0123, 0.9877, "model-2024.1", 0});
  }
  scan::VerdictCache cache(file.path, std::chrono::hours(24));
  std::mt19937 rng(3);
  std::int64_t hits = 0;
  for (auto _ : st) {
    const std::string& k = keys[rng() % keys.size()];
    hits += cache.lookup("https://scan.example", k).has_value();
  }
  st.counters["hits"] = static_cast<double>(hits) / static_cast<double>(st.iterations());
  st.counters["bytes_per_entry"] = static_cast<double>(fs::file_size(file.path)) / static_cast<double>(n);
}
BENCHMARK(BM_CacheLookup)->Name("VerdictCache/lookup")->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CacheStore(benchmark::State& st) {
  const std::vector<std::string> keys = digests(100000);
  BenchCacheFile file;
  scan::VerdictCache cache(file.path, std::chrono::hours(24));
  std::size_t i = 0;
  for (auto _ : st)
    cache.store("https://scan.example", keys[i++ % keys.size()], scan::CachedVerdict{"benign", 0.5, 0.5, "m", 0});
}
BENCHMARK(BM_CacheStore)->Name("VerdictCache/store")->Unit(benchmark::kMicrosecond)->UseRealTime();

double residentMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A scan task as the agent runs one, on its own thread, over a folder holding
// a 100 MiB executable and a few small files: what it keeps afterwards is
// what an idle agent would hold.
void BM_ScanMemory(benchmark::State& st) {
  const char* big = std::getenv("BRASTOW_SCAN_BIG_FILE");
  if (big == nullptr || !fs::is_regular_file(big)) {
    st.SkipWithError("BRASTOW_SCAN_BIG_FILE names no file");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("brastow-scanmem-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_hard_link(big, dir / "big.exe", ec);
  if (ec) fs::copy_file(big, dir / "big.exe", fs::copy_options::overwrite_existing);
  for (int i = 0; i < 5; ++i)
    std::ofstream(dir / ("small" + std::to_string(i) + ".dll"), std::ios::binary) << "MZ" << std::string(4096, 'x');
  app::App a(app::Config{}, (dir / "brastow.json").string());
  InstantClient c;
  double before = 0, during = 0, after = 0;
  for (auto _ : st) {
    before = residentMiB();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        during = std::max(during, residentMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::thread([&] {
      scan::ProgressQueue q;
      a.scanDirectory(dir.string(), c, q);
    }).join();
    done = true;
    sampler.join();
    after = residentMiB();
  }
  fs::remove_all(dir, ec);
  st.counters["rss_before_MiB"] = before;
  st.counters["rss_during_MiB"] = during;
  st.counters["rss_after_MiB"] = after;
}
BENCHMARK(BM_ScanMemory)->Name("ScanMemory")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
