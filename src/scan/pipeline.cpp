#include "scan/pipeline.hpp"

#include <algorithm>
#include <thread>

#include "scan/step_failure.hpp"

namespace brastow::scan {

// From three processors up, one of a job's share is left to the file's
// digest and the rest split the statistics. With two, the digest, about half
// as long as the statistics, would leave its processor idle for most of the
// file, so the statistics take three parts that the two processors share
// (one 100 MiB file on two processors: 2.6 times the digest unsplit, 2.0 in
// two parts, 1.7 in three or four).
unsigned contentScanThreadsFor(unsigned jobs) {
  const unsigned share = std::max(1u, std::thread::hardware_concurrency()) / std::max(1u, jobs);
  if (share <= 1) return 1;
  return share == 2 ? 3 : share - 1;
}

LargeFileGate::Pass::Pass(LargeFileGate* gate, std::int64_t size) {
  if (gate == nullptr || size <= static_cast<std::int64_t>(ReadBuffer::kRetain)) return;
  std::unique_lock<std::mutex> lock(gate->mu_);
  gate->free_.wait(lock, [&] { return !gate->taken_; });
  gate->taken_ = true;
  gate_ = gate;
}

LargeFileGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gate_->mu_);
    gate_->taken_ = false;
  }
  gate_->free_.notify_one();
}

namespace {

constexpr std::size_t kCapacity = static_cast<std::size_t>(kMaxFileSize) + 1;

}  // namespace

ReadAheadBuffers::ReadAheadBuffers() : buffers_{ReadBuffer(kCapacity, kAheadUpTo), ReadBuffer(kCapacity, 0)} {}

int ReadAheadBuffers::take(bool large) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stopped_ || (large ? free_[0] && free_[1] : free_[0] || free_[1]); });
  if (stopped_) return -1;
  const int b = free_[0] ? 0 : 1;
  free_[b] = false;
  return b;
}

std::optional<FileReadAhead> ReadAheadBuffers::read(const std::string& path, const FileInfo& info) {
  FileReadAhead file;
  file.buffer = take(info.size > static_cast<std::int64_t>(kAheadUpTo));
  if (file.buffer < 0) return std::nullopt;
  orFailure(
      [&] {
        file.ex = readForExamination(path, info, buffers_[file.buffer]);
        const support::Bytes content = file.ex.content.bytes();
        if (!file.ex.finished && file.ex.read && content.size() <= kAheadUpTo && chooseExtractor(content) != nullptr)
          file.digest = std::make_unique<extractor::DigestTask>(content);
      },
      [&](const char* what) {
        file.digest.reset();
        file.ex = Examined();
        file.failure = what;
      });
  return file;
}

void ReadAheadBuffers::release(FileReadAhead& file) {
  if (file.buffer < 0) return;
  buffers_[file.buffer].shrink();
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_[file.buffer] = true;
  }
  file.buffer = -1;
  changed_.notify_all();
}

void ReadAheadBuffers::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace brastow::scan
