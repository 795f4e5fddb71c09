/*
 * Runs the unpacking child on one container and turns its framed output back into the caller's
 * callbacks. readContainer wraps the caller's MemberHandlers in FrameHandlers that also note
 * whether a handler asked to stop. It feeds every output chunk from runChild into a FrameReader,
 * and then reduces the child's end and the reader's state to one ContainerOutcome. The child's
 * memory, processor and wall-clock limits all come from the same UnpackLimits, as functions of
 * bytes in and out.
 */
#include "container/container_reader.hpp"

#include <filesystem>
#include <system_error>

#include "container/child_process.hpp"
#include "container/unpack_args.hpp"

namespace brastow::container {
namespace {

// Wall-clock seconds are truncated and processor seconds rounded up: 2500 ms reads "2 s", while a
// 1001 ms processor limit reads "2 s". Stopped leaves the switch and gets the generic text.
std::string endText(const ChildEnd& end) {
  switch (end.kind) {
    case ChildEnd::Kind::TimedOut:
      return "the archive reader took longer than " + std::to_string(end.wallClockLimit.count() / 1000) +
             " s and was stopped";
    case ChildEnd::Kind::OverTime:
      return "the archive reader reached its processor-time limit (" +
             std::to_string((end.cpuLimit.count() + 999) / 1000) + " s) and was stopped";
    case ChildEnd::Kind::Killed:
      return "the archive reader failed (ended by " +
#ifdef _WIN32
             std::string("status ") + std::to_string(static_cast<unsigned>(end.code)) +
#else
             std::string("signal ") + std::to_string(end.code) +
#endif
             "; a crash, or its memory or processor-time limit)";
    case ChildEnd::Kind::Exited:
      return "the archive reader ended early (status " + std::to_string(end.code) + ")";
    case ChildEnd::Kind::Stopped: break;
  }
  return "the archive reader was stopped";
}

// The archive reader: beside the running program (a build, the Windows
// folder, the zip), else where the Debian package puts a helper that is no
// command, ../libexec/brastow-agent/ from the program's folder.
const std::string& unpackerProgram() {
  // Worked out on the first call and reused afterwards. If nothing is found in either place, the
  // path beside the program is returned anyway, and runChild then fails to start it.
  static const std::string program = [] {
    const std::string beside = besideThisProgram("brastow-unpack");
#ifndef _WIN32
    std::error_code ec;
    if (!std::filesystem::exists(beside, ec)) {
      // Two parent_path calls go from the program's folder to its parent: a beside path of
      // /usr/bin/brastow-unpack yields /usr/libexec/brastow-agent/brastow-unpack.
      const std::filesystem::path installed =
          std::filesystem::path(beside).parent_path().parent_path() / "libexec" / "brastow-agent" / "brastow-unpack";
      if (std::filesystem::exists(installed, ec)) return installed.string();
    }
#endif
    return beside;
  }();
  return program;
}

}  // namespace

ContainerOutcome readContainer(const std::string& nativePath, const std::string& name,
                               const ContainerOptions& options, const MemberHandlers& handlers,
                               std::uint64_t device, std::uint64_t fileId) {
  ContainerOutcome out;
  UnpackArguments args;
  args.options.limits = options.limits;
  args.options.name = name;
  args.options.password = options.password;
  args.fault = options.fault;
  bool handlerStopped = false;
  FrameHandlers frames;
  // Both a handler's refusal and a framing error make feed return false, which makes runChild end
  // the child. handlerStopped is what tells the two apart afterwards.
  frames.member = [&](const MemberPath& path, support::Bytes content) {
    const bool go = !handlers.member || handlers.member(path, content);
    if (!go) handlerStopped = true;
    return go;
  };
  frames.tooLarge = [&](const MemberPath& path) {
    const bool go = !handlers.tooLarge || handlers.tooLarge(path);
    if (!go) handlerStopped = true;
    return go;
  };
  // The child's problems are bounded in number; a flood of them is malformed.
  frames.problem = [&](Problem p) {
    // Problems past 64 are dropped, but reading goes on.
    if (out.problems.size() < 64) out.problems.push_back(std::move(p));
  };
  frames.summary = [&](const Summary& s) {
    out.summary = s;
    out.summarised = true;
  };
  FrameReader reader(options.limits.maxMemberBytes, options.limits.maxDepth, std::move(frames));
  const UnpackLimits budget = options.limits;
  ChildLimits limits;
  limits.memoryBytes = budget.memoryBytes;
  // Passed as functions of bytes read and written, so runChild can raise the processor and
  // wall-clock limits while the output grows.
  limits.cpu = [budget](std::uint64_t in, std::uint64_t out) { return budget.cpuAfter(in, out); };
  limits.wallClock = [budget](std::uint64_t in, std::uint64_t out) { return budget.wallClockAfter(in, out); };
  const std::string program = options.unpacker.empty() ? unpackerProgram() : options.unpacker;
  auto end = runChild(program, unpackArguments(args), ChildInput{nativePath, device, fileId}, limits,
                      [&](support::Bytes chunk) { return reader.feed(chunk); }, &out.replaced);
  // A file found replaced also lands here, with out.replaced already set through the pointer.
  if (!end) {
    out.failure = "cannot read the archive: " + end.error().text();
    return out;
  }
  // Checked first, so a stop the caller asked for is not reported as the child's failure, even
  // though the child was terminated.
  if (handlerStopped) {
    out.stopped = true;
    return out;
  }
  // Order matters: malformed output outranks how the child ended. A missing summary or a record
  // cut off midway means the child ended early, and endText says why. A complete summary with a
  // bad end is still a failure, but the summary and problems are kept.
  if (reader.error()) {
    out.failure = reader.error()->text();
  } else if (!out.summarised || reader.midRecord()) {
    out.failure = endText(*end);
  } else if (end->kind != ChildEnd::Kind::Exited || end->code != 0) {
    // It said all it read and then failed: what it said stands.
    out.failure = endText(*end);
  }
  return out;
}

}  // namespace brastow::container
