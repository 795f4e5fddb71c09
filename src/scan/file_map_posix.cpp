#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "scan/asan_marks.hpp"
#include "scan/file_map.hpp"

namespace brastow::scan {

namespace {

// The active mappings, for the fault handler: a fixed table that a signal
// handler can read without locks. A slot's word holds a generation (bits 2
// and up) and a phase; the handler trusts a slot's range only when the word
// reads the same, active, before and after it reads the range, so a slot
// being reused under it is never mistaken for another.
constexpr std::uint64_t kFree = 0, kClaimed = 1, kActive = 2, kPhase = 3, kGeneration = 4;
struct Slot {
  std::atomic<std::uint64_t> word{0};
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> span{0};
  std::atomic<bool> changed{false};
};
// One mapping per reading thread: brastow-features runs at most 1024 jobs.
constexpr int kSlots = 1024;
Slot gSlots[kSlots];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free);

struct sigaction gPrevious;
std::uintptr_t gPageSize = 4096;

// Gives back the previous handler's say over a fault that is none of ours.
void chain(int sig, siginfo_t* info, void* context) {
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(sig, info, context);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;
  if (gPrevious.sa_handler == SIG_IGN && sent) return;
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(sig);
    return;
  }
  // The default action: with it restored, the faulting access runs again and
  // ends the process as it would have without this handler; a signal that was
  // sent rather than caused is sent again.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  (void)::sigaction(SIGBUS, &byDefault, nullptr);
  if (sent) (void)::raise(sig);
}

void onBusError(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto addr = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  for (Slot& s : gSlots) {
    const std::uint64_t before = s.word.load();
    if ((before & kPhase) != kActive) continue;
    const std::uintptr_t start = s.start.load();
    const std::size_t span = s.span.load();
    if (s.word.load() != before || addr - start >= span) continue;
    // The file ends before this page now, and so before every later one: the
    // rest of the mapping becomes zeros, so the reader finishes without
    // another fault.
    const std::uintptr_t page = addr & ~(gPageSize - 1);
    void* m = ::mmap(reinterpret_cast<void*>(page), start + span - page, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (m == MAP_FAILED) break;
    s.changed.store(true);
    errno = savedErrno;
    return;
  }
  errno = savedErrno;
  chain(sig, info, context);
}

bool installHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) gPageSize = static_cast<std::uintptr_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = onBusError;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    installed = ::sigaction(SIGBUS, &sa, &gPrevious) == 0;
  });
  return installed;
}

int claimSlot(std::uintptr_t start, std::size_t span) {
  for (int i = 0; i < kSlots; ++i) {
    std::uint64_t w = gSlots[i].word.load();
    if ((w & kPhase) != kFree) continue;
    if (!gSlots[i].word.compare_exchange_strong(w, w + kGeneration + kClaimed)) continue;
    gSlots[i].start.store(start);
    gSlots[i].span.store(span);
    gSlots[i].changed.store(false);
    gSlots[i].word.store(w + kGeneration + kActive);
    return i;
  }
  return -1;
}

void freeSlot(int i) {
  const std::uint64_t w = gSlots[i].word.load();
  gSlots[i].word.store((w & ~kPhase) + kGeneration + kFree);
}

}  // namespace

std::optional<FileStamp> stampOf(std::intptr_t handle) {
  struct stat st;
  if (::fstat(static_cast<int>(handle), &st) != 0 || st.st_size < 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::unique_ptr<FileMapping> FileMapping::map(std::intptr_t handle, const FileStamp& opened, std::uint64_t minSize,
                                              std::uint64_t limit, const std::string& path) {
  const int fd = static_cast<int>(handle);
  // The size now, not the one found at opening: what was read so far may
  // have changed it.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  const auto now = static_cast<std::uint64_t>(st.st_size);
  if (now < std::max<std::uint64_t>(minSize, 1) || now > limit || !installHandler()) return nullptr;
  const auto size = static_cast<std::size_t>(now);
  const std::size_t span = (size + gPageSize - 1) & ~(gPageSize - 1);
  // Populated at once: the pages are in the system's cache already, and
  // entering them all in one call costs less than a fault for each group.
  void* m = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  const int slot = claimSlot(reinterpret_cast<std::uintptr_t>(m), span);
  // A file that grew since it was measured is read on, so that growth is
  // capped by the reading rules as before.
  std::uint8_t past;
  ssize_t more;
  do {
    more = ::pread(fd, &past, 1, static_cast<off_t>(now));
  } while (more < 0 && errno == EINTR);
  const int own = slot >= 0 && more == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (own < 0) {
    if (slot >= 0) freeSlot(slot);
    ::munmap(m, span);
    return nullptr;
  }
  const auto* data = static_cast<const std::uint8_t*>(m);
  if (span > size) markUnreadable(data + size, span - size);
  return std::unique_ptr<FileMapping>(new FileMapping(data, size, span, slot, own, opened, path));
}

FileMapping::~FileMapping() {
  freeSlot(slot_);
  markReadable(data_, span_);
  ::munmap(const_cast<std::uint8_t*>(data_), span_);
  ::close(static_cast<int>(handle_));
}

bool FileMapping::changed() const {
  if (gSlots[slot_].changed.load()) return true;
  const std::optional<FileStamp> now = stampOf(handle_);
  return !now || *now != opened_;
}

}  // namespace brastow::scan
