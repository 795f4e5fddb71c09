#pragma once
// BRASTOW_EXPECTS(cond): the precondition of an accessor that reads without a
// bounds check, relying on a check its caller or the parser made. Sanitizer
// and fuzz builds abort with the condition's text when it fails; release
// builds compile it away.

#include <cstdio>
#include <cstdlib>

#if defined(BRASTOW_CHECK_PRECONDITIONS)
#define BRASTOW_EXPECTS(cond)                                                                \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s:%d: precondition failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
#else
#define BRASTOW_EXPECTS(cond) ((void)0)
#endif
