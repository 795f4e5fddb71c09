#pragma once
// The scanning process's side of reading a container: the unpacking child
// started on the file, its records read back under the same limits the
// child was given (a child that breaks them, or the framing, is stopped),
// and each executable member handed on whole, in order, as it arrives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "container/framing.hpp"
#include "container/limits.hpp"

namespace brastow::container {

struct ContainerOptions {
  UnpackLimits limits;
  std::optional<std::string> password;
  // The child program; empty: brastow-unpack beside the running program, or
  // in ../libexec/brastow-agent/ from its folder (as the Debian package has it).
  std::string unpacker;
  // Passed to the child; only the tests' build of it acts on it.
  std::string fault;
};

struct ContainerOutcome {
  Summary summary;
  bool summarised = false;  // the child reached its end and said what it read
  std::vector<Problem> problems;
  // The reading itself failed: the child could not start, crashed, ran out
  // of time or memory, or sent something malformed. What was read before
  // was handed on all the same.
  std::optional<std::string> failure;
  bool stopped = false;  // a handler said stop
  // Another file or a link was where the container was found: nothing of
  // it was read (`failure` says so).
  bool replaced = false;
};

struct MemberHandlers {
  // An executable member read whole, valid for the call only; false stops
  // the reading.
  std::function<bool(const MemberPath& path, support::Bytes content)> member;
  // An executable member larger than the member limit.
  std::function<bool(const MemberPath& path)> tooLarge;
};

// Reads the container at native path `nativePath`, whose base name is `name`;
// with a file ID, the file opened must be that one (see ChildInput).
ContainerOutcome readContainer(const std::string& nativePath, const std::string& name,
                               const ContainerOptions& options, const MemberHandlers& handlers,
                               std::uint64_t device = 0, std::uint64_t fileId = 0);

}  // namespace brastow::container
