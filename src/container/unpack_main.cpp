// brastow-unpack: the unpacking child of the scan. Its standard input is the
// top-level file, opened by the scanning process; its standard output the
// records of framing.hpp. It limits itself before it reads anything, and
// whatever libarchive does with hostile bytes (a crash, a hang, a blow-up of
// memory) ends this process only. It is not meant to be run by hand.
//
//   brastow-unpack NAME-HEX [PASSWORD-HEX] LIMITS...
//
// The texts are hexadecimal so that no quoting rule of any platform applies.

#include <clocale>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "container/child_limits.hpp"
#include "container/unpack.hpp"
#include "container/unpack_args.hpp"
#ifdef BRASTOW_UNPACK_FAULTS
#include "child_escape.hpp"
#endif

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace brastow::container;

class StdoutSink : public RecordSink {
 public:
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
#ifdef _WIN32
      const int n = _write(1, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 20)));
#else
      const ssize_t n = ::write(1, bytes.data(), bytes.size());
#endif
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

#ifdef BRASTOW_UNPACK_FAULTS
// The test build only: after the first member is sent, fail the way a
// faulty reader would.
class FaultySink : public RecordSink {
 public:
  FaultySink(RecordSink& inner, std::string fault) : inner_(inner), fault_(std::move(fault)) {}
  bool write(std::string_view bytes) override {
    if (armed_ && contentLeft_ == 0) fail();
    if (!inner_.write(bytes)) return false;
    if (!armed_ && bytes.size() == 5 && bytes[0] == 'D') {
      armed_ = true;
      for (int i = 4; i >= 1; --i) contentLeft_ = contentLeft_ * 256 + static_cast<unsigned char>(bytes[i]);
    } else if (armed_) {
      contentLeft_ -= std::min<std::uint64_t>(contentLeft_, bytes.size());
    }
    return true;
  }

 private:
  void fail() {
    if (fault_ == "crash") {
      volatile int* p = nullptr;
      *p = 1;
    } else if (fault_ == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (fault_ == "spin") {
      volatile unsigned long i = 0;
      for (;;) i = i + 1;
    } else if (fault_.rfind("escape:", 0) == 0) {
      // Once, between two records: what it tried, as a problem of the archive.
      if (escaped_) return;
      escaped_ = true;
      inner_.write(encodeProblem(Problem{ProblemKind::Damaged, {}, brastow::container::testing::tryToEscape(fault_.substr(7))}));
    } else if (fault_ == "balloon") {
      for (;;) {
        auto* p = static_cast<char*>(std::malloc(std::size_t{16} << 20));
        if (p == nullptr) std::abort();
        std::memset(p, 1, std::size_t{16} << 20);
      }
    }
  }
  RecordSink& inner_;
  std::string fault_;
  bool armed_ = false, escaped_ = false;
  std::uint64_t contentLeft_ = 0;  // of the first member, before the fault
};
#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit stops the process with ptrace from a thread of its
// own, which the confined child can do neither of; a one-shot child's leaks
// end with it anyway.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  useBinaryStandardStreams();
  auto parsed = parseUnpackArguments(argc - 1, argv + 1);
  if (!parsed) {
    std::fprintf(stderr, "brastow-unpack: %s\n", parsed.error().text().c_str());
    return 2;
  }
  // The locale's and the time zone's files are read now: once confined,
  // nothing can be opened.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  tzset();
  // The processor time for the bytes it takes in, as the parent reckons it
  // too; the parent raises it as the output arrives.
  const UnpackLimits& limits = parsed->options.limits;
  const auto cpu = limits.cpuAfter(standardInputSize(), 0);
  const auto cpuSeconds = static_cast<std::uint32_t>((cpu.count() + 999) / 1000);
  if (!limitThisProcess(limits.memoryBytes, cpuSeconds, limits.maxCpuSeconds)) {
    std::fprintf(stderr, "brastow-unpack: cannot limit this process\n");
    return 2;
  }
  if (!confineThisProcess()) {
    std::fprintf(stderr, "brastow-unpack: cannot confine this process\n");
    return 2;
  }
  StdoutSink out;
  RecordSink* sink = &out;
#ifdef BRASTOW_UNPACK_FAULTS
  FaultySink faulty(out, parsed->fault);
  if (!parsed->fault.empty()) sink = &faulty;
#endif
  unpackDescriptor(0, parsed->options, *sink);
  return 0;
}
