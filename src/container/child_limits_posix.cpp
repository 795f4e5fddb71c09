#include <sys/resource.h>
#include <sys/stat.h>

#ifdef __linux__
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#include <algorithm>

#include "container/child_limits.hpp"

namespace brastow::container {
namespace {

// Only ever lowered: a limit this process already has (a ulimit of the user,
// the scan's own) stands when it is the tighter one.
bool lowerLimit(int resource, rlim_t soft, rlim_t hard) {
  rlimit now{};
  if (getrlimit(resource, &now) != 0) return false;
  rlimit r{std::min(soft, now.rlim_max), std::min(hard, now.rlim_max)};
  r.rlim_cur = std::min(r.rlim_cur, r.rlim_max);
  return setrlimit(resource, &r) == 0;
}

// The sanitizers reserve terabytes of address space for their shadow memory
// at start, so a sanitizer build cannot have an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimit = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceLimit = false;
#else
constexpr bool kAddressSpaceLimit = true;
#endif
#else
constexpr bool kAddressSpaceLimit = true;
#endif

#ifdef __linux__
// The allow-list: what reading the archive from standard input, decoding it
// in memory and writing the records to standard output takes, as libarchive,
// its compression libraries, the C library's allocator and a sanitizer's
// report do it. Anything else fails with EPERM, so a reader that tries
// something new gets an error, never a crash.
bool loadFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return false;
  struct Release {
    scmp_filter_ctx c;
    ~Release() { seccomp_release(c); }
  } release{ctx};
  bool ok = true;
  auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    ok = ok && seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()),
                                      args.size() ? args.begin() : nullptr) == 0;
  };
  // Its own descriptors only: the input is 0, the records go to 1, a
  // sanitizer's report to 2.
  allow(SCMP_SYS(read), {SCMP_A0(SCMP_CMP_EQ, 0)});
  allow(SCMP_SYS(lseek), {SCMP_A0(SCMP_CMP_EQ, 0)});
  allow(SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, 1)});
  allow(SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, 2)});
  allow(SCMP_SYS(writev), {SCMP_A0(SCMP_CMP_EQ, 2)});  // the C library's fatal messages
  allow(SCMP_SYS(fstat), {SCMP_A0(SCMP_CMP_LE, 2)});
  // fstat() as the C library makes it: the descriptor itself (an empty path),
  // never a name.
  allow(SCMP_SYS(newfstatat), {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A3(SCMP_CMP_EQ, AT_EMPTY_PATH)});
  allow(SCMP_SYS(close));
  // Memory, never executable, never a file's.
  allow(SCMP_SYS(brk));
  allow(SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                         SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)});
  allow(SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  allow(SCMP_SYS(munmap));
  allow(SCMP_SYS(mremap));
  allow(SCMP_SYS(madvise));
  allow(SCMP_SYS(futex));
  // Random bytes (the C library's arc4random, which the readers' hashing
  // asks for) reveal nothing and change nothing.
  allow(SCMP_SYS(getrandom));
  // Time.
  allow(SCMP_SYS(clock_gettime));
  allow(SCMP_SYS(clock_getres));
  allow(SCMP_SYS(gettimeofday));
  allow(SCMP_SYS(time));
  allow(SCMP_SYS(clock_nanosleep));
  allow(SCMP_SYS(nanosleep));
  // Signals to itself only (abort()), and the end.
  allow(SCMP_SYS(rt_sigprocmask));
  allow(SCMP_SYS(rt_sigaction));
  allow(SCMP_SYS(rt_sigreturn));
  allow(SCMP_SYS(sigaltstack));
  allow(SCMP_SYS(getpid));
  allow(SCMP_SYS(gettid));
  allow(SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))});
  allow(SCMP_SYS(sched_yield));
  allow(SCMP_SYS(restart_syscall));
  allow(SCMP_SYS(exit));
  allow(SCMP_SYS(exit_group));
  // The sanitizers' builds only: a sanitizer tests whether memory can be
  // read by writing it into a pipe of its own (UBSan's type checks do so on
  // every virtual call). Nothing else can be opened, so its pipes are the
  // only other descriptors there can be.
  if (!kAddressSpaceLimit) {
    allow(SCMP_SYS(pipe2));
    allow(SCMP_SYS(write));
    allow(SCMP_SYS(read));
  }
  return ok && seccomp_load(ctx) == 0;
}
#endif

}  // namespace

bool confineThisProcess() {
#ifdef __linux__
  // The parent passes the standard streams only; whatever else is open now
  // (nothing, unless someone else started this) is closed all the same.
  if (::close_range(3, ~0U, 0) != 0) return false;
  if (::clearenv() != 0) return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return loadFilter();
#else
  return false;
#endif
}

bool limitThisProcess(std::uint64_t memoryBytes, std::uint32_t cpuSeconds, std::uint32_t maxCpuSeconds) {
  const auto memory = static_cast<rlim_t>(memoryBytes);
  if (kAddressSpaceLimit && !lowerLimit(RLIMIT_AS, memory, memory)) return false;
  // Past the soft limit the kernel sends SIGXCPU, which ends the process;
  // SIGKILL at the hard one.
  const auto cpu = static_cast<rlim_t>(cpuSeconds), maxCpu = static_cast<rlim_t>(std::max(cpuSeconds, maxCpuSeconds));
  if (!lowerLimit(RLIMIT_CPU, cpu, maxCpu + 1)) return false;
  return lowerLimit(RLIMIT_FSIZE, 0, 0) && lowerLimit(RLIMIT_CORE, 0, 0);
}

std::uint64_t standardInputSize() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void useBinaryStandardStreams() {}

}  // namespace brastow::container
