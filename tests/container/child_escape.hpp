#pragma once
// The tests' build of the unpacking child only: once confined, it tries what
// a reader taken over by a hostile archive would try, and says for each
// attempt "refused" or "allowed". `dir` is a folder of the test's own, where
// an attempt that got through leaves a trace.

#include <string>

namespace brastow::container::testing {

std::string tryToEscape(const std::string& dir);

}  // namespace brastow::container::testing
