#include <sys/resource.h>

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

}  // namespace

bool limitThisProcess(std::uint64_t memoryBytes, std::uint32_t cpuSeconds) {
  const auto memory = static_cast<rlim_t>(memoryBytes);
  if (kAddressSpaceLimit && !lowerLimit(RLIMIT_AS, memory, memory)) return false;
  // Past the soft limit the kernel sends SIGXCPU, and SIGKILL at the hard one.
  const auto cpu = static_cast<rlim_t>(cpuSeconds);
  if (!lowerLimit(RLIMIT_CPU, cpu, cpu + 1)) return false;
  return lowerLimit(RLIMIT_FSIZE, 0, 0) && lowerLimit(RLIMIT_CORE, 0, 0);
}

void useBinaryStandardStreams() {}

}  // namespace brastow::container
