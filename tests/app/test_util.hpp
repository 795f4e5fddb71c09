#pragma once
// Helpers of the agent's tests: a temporary directory and a scripted client.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "client/scan_client.hpp"

namespace brastow::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brastow-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to the file `name` (folders are created).
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A sparse file of `size` bytes.
  std::string sparse(const std::string& name, off_t size) const {
    const std::string p = *this / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
    ::close(fd);
    return p;
  }
  std::string mkdir(const std::string& name) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers every request with the next scripted outcome (the last one repeats)
// and keeps the requests it was given.
class ScriptedClient final : public client::Client {
 public:
  explicit ScriptedClient(std::vector<support::Result<client::ScanResponse>> script = {})
      : script_(std::move(script)) {}

  support::Result<client::ScanResponse> Scan(const client::ScanRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests.push_back(req);
    if (script_.empty()) return support::Error("no answer scripted").wrap("send request");
    const std::size_t i = std::min(next_++, script_.size() - 1);
    return script_[i];
  }

  std::vector<client::ScanRequest> requests;

 private:
  std::mutex mu_;
  std::vector<support::Result<client::ScanResponse>> script_;
  std::size_t next_ = 0;
};

}  // namespace brastow::testing
