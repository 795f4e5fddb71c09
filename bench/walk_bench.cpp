// The walk alone, with a callback that does nothing: what listing, sorting,
// joining and the metadata of each entry cost.
//   Walk/wide   100 folders of 100 empty files each (10,100 entries, 1 level)
//   Walk/deep   a chain of 2,000 folders, each holding one file, as deep as
//               the path limit allows (its last paths are about 4,000 bytes)
//   Walk/wide/excluding, Walk/deep/excluding
//               the same with three globs that match nothing there: what
//               matching each entry costs
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "scan/scan.hpp"
#include "scan/walk_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brastow;

// `prefix` followed by the number `n`.
std::string numbered(const char* prefix, long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

fs::path benchDir(const char* kind) {
  std::string name = "brastow-walk-";
  name += kind;
  return fs::temp_directory_path() / numbered((name + "-").c_str(), getpid());
}

// Globs as a user gives them, none of which matches an entry of either tree.
const scan::ExcludeRules kNoMatch({"build", "**/node_modules", "**/*.iso"});

void walkAll(benchmark::State& st, const std::string& root, const scan::ExcludeRules* exclude) {
  std::int64_t entries = 0;
  for (auto _ : st) {
    scan::walk(
        root, [&](const std::string&, const scan::FileInfo*, const support::Error*) { ++entries; }, {}, exclude,
        [&](const std::string&, bool) { ++entries; });
  }
  st.SetItemsProcessed(entries);
}

void BM_WalkWide(benchmark::State& st, const scan::ExcludeRules* exclude) {
  const fs::path dir = benchDir("wide");
  for (int d = 0; d < 100; ++d) {
    const fs::path sub = dir / numbered("d", d);
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) std::ofstream(sub / (numbered("f", f) += ".exe"));
  }
  walkAll(st, dir.string(), exclude);
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_WalkWide, plain, nullptr)->Name("Walk/wide")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WalkWide, excluding, &kNoMatch)
    ->Name("Walk/wide/excluding")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WalkDeep(benchmark::State& st, const scan::ExcludeRules* exclude) {
  const fs::path dir = benchDir("deep");
  fs::create_directories(dir);
  // One file per level, so each folder has a sibling to come back to.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; fd >= 0 && level <= 2000; ++level) {
    const int f = ::openat(fd, "f.exe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (f >= 0) ::close(f);
    if (::mkdirat(fd, "d", 0755) != 0) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
  walkAll(st, dir.string(), exclude);
  testing::cutChain(dir.string(), 1000);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK_CAPTURE(BM_WalkDeep, plain, nullptr)->Name("Walk/deep")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WalkDeep, excluding, &kNoMatch)
    ->Name("Walk/deep/excluding")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
