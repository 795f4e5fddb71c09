// The client's own share of each request: writing the 2381-number body and
// reading the answer.
#include <benchmark/benchmark.h>

#include <random>

#include "client/wire.hpp"

namespace {

using brastow::client::ScanRequest;

// Features shaped like real ones: small counts, fractions, large offsets.
ScanRequest typicalRequest() {
  ScanRequest r;
  r.SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  r.FileName = "setup.exe";
  r.FileSize = 1 << 20;
  // A fixed seed of 7 makes every run build the same features, so timings and body sizes compare
  // across runs.
  std::mt19937_64 rng(7);
  std::vector<double> f(2381);
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Indices cycle through four shapes: i % 4 == 0 gives 0, 1 a count below 64, 2 a fraction in
    // [0, 1), 3 an integer below four billion; for example, index 7 gets a large value.
    switch (i % 4) {
      case 0: f[i] = 0; break;
      case 1: f[i] = static_cast<double>(rng() % 64); break;
      case 2: f[i] = std::uniform_real_distribution<double>(0, 1)(rng); break;
      default: f[i] = static_cast<double>(rng() % 4'000'000'000ULL); break;
    }
  }
  r.Features = std::move(f);
  return r;
}

void BM_MarshalScanRequest(benchmark::State& state) {
  ScanRequest req = typicalRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = brastow::client::marshalScanRequest(req);
    // Only the last iteration's body size survives, and the counters below report that size.
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  // The throughput figure is iterations times that last body size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalScanRequest);

void BM_UnmarshalScanResponse(benchmark::State& state) {
  // The answer text is built once, outside the loop, so only the parse is timed.
  const std::string body =
      R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","verdict":"benign",)"
      R"("confidence":0.9123,"ransomware_score":0.0412,"scan_time_ms":3.25,"threshold":0.5,"model_version":"m-2"})";
  for (auto _ : state) benchmark::DoNotOptimize(brastow::client::unmarshalScanResponse(body));
}
BENCHMARK(BM_UnmarshalScanResponse);

}  // namespace
