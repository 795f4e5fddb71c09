#pragma once
// The command line of the unpacking child: what the scanning process writes
// and the child reads back. Texts are hexadecimal, so no platform's quoting
// rule touches them; every number is checked.

#include <string>
#include <vector>

#include "container/unpack.hpp"
#include "support/error.hpp"

namespace brastow::container {

struct UnpackArguments {
  UnpackOptions options;
  std::string fault;  // honoured only by the tests' build of the child
};

std::vector<std::string> unpackArguments(const UnpackArguments& a);
support::Result<UnpackArguments> parseUnpackArguments(int argc, const char* const* argv);

}  // namespace brastow::container
