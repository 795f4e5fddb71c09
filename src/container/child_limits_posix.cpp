#include <sys/resource.h>

#include "container/child_limits.hpp"

namespace brastow::container {
namespace {

bool setLimit(int resource, rlim_t value) {
  rlimit r{value, value};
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
  if (kAddressSpaceLimit && !setLimit(RLIMIT_AS, static_cast<rlim_t>(memoryBytes))) return false;
  // Past the soft limit the kernel sends SIGXCPU, and SIGKILL at the hard one.
  rlimit cpu{static_cast<rlim_t>(cpuSeconds), static_cast<rlim_t>(cpuSeconds) + 1};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  return setLimit(RLIMIT_FSIZE, 0) && setLimit(RLIMIT_CORE, 0);
}

void useBinaryStandardStreams() {}

}  // namespace brastow::container
