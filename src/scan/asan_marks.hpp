#pragma once
// Marks for AddressSanitizer over memory the scan manages itself (the reused
// read buffer, a file mapping's tail past the content): bytes that hold no
// content are unreadable, so a read past a file's end is caught as it would
// be in an allocation of the file's exact size. Nothing in other builds.

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define BRASTOW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRASTOW_ASAN 1
#endif
#endif
#ifdef BRASTOW_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace brastow::scan {

inline void markReadable(const std::uint8_t* p, std::size_t n) {
#ifdef BRASTOW_ASAN
  if (n > 0) ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void markUnreadable(const std::uint8_t* p, std::size_t n) {
#ifdef BRASTOW_ASAN
  if (n > 0) ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace brastow::scan
