#pragma once
// The records the unpacking child writes on its standard output and the
// scanning process reads back. Each is one type byte, a 32-bit little-endian
// payload length and the payload. The reader trusts nothing: every length is
// checked against its type's bound before a byte of the payload is kept, and
// a record out of place ends the reading as malformed.
//
//   'B' begin of an executable member: its path (see below)
//   'D' the content of the member begun, whole
//   'L' an executable member larger than the member limit: its path
//   'P' a problem: kind byte, path, u16 text length, text
//   'S' the summary, last: u64 entries listed, u64 executables, u64
//       containers opened, u64 bytes decompressed
//
// A path is a count byte (1..maxDepth) and that many u16-length texts: the
// path inside each container, from the outermost inward.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::container {

using MemberPath = std::vector<std::string>;

// Bounds of what one record may carry.
inline constexpr std::size_t kMaxPathElementBytes = 4096;
inline constexpr std::size_t kMaxProblemTextBytes = 1024;
inline constexpr std::size_t kMaxSmallRecordBytes = 1 + 255 * (2 + kMaxPathElementBytes) + 2 + kMaxProblemTextBytes;

enum class ProblemKind : std::uint8_t { Damaged = 1, Limit = 2, Encrypted = 3 };

struct Problem {
  ProblemKind kind = ProblemKind::Damaged;
  MemberPath path;  // where it happened: the entry, or the container itself
  std::string text;
};

struct Summary {
  std::uint64_t entries = 0;
  std::uint64_t executables = 0;
  std::uint64_t containers = 0;
  std::uint64_t bytes = 0;
};

// The child's side: records as bytes.
std::string encodeMemberBegin(const MemberPath& path);
std::string encodeDataHeader(std::uint64_t size);  // the header; the content follows as it is
std::string encodeTooLarge(const MemberPath& path);
std::string encodeProblem(const Problem& p);
std::string encodeSummary(const Summary& s);

// What the reader hands on, record by record.
struct FrameHandlers {
  // An executable member read whole, valid for the call only (the reader
  // reuses its memory for the next one). False stops the reading.
  std::function<bool(const MemberPath& path, support::Bytes content)> member;
  std::function<bool(const MemberPath& path)> tooLarge;
  std::function<void(Problem p)> problem;
  std::function<void(const Summary& s)> summary;
};

// The scanning process's side: fed the child's output as it arrives.
class FrameReader {
 public:
  FrameReader(std::uint64_t maxMemberBytes, std::uint32_t maxDepth, FrameHandlers handlers)
      : maxMemberBytes_(maxMemberBytes), maxDepth_(maxDepth), handlers_(std::move(handlers)) {}
  // False when the reading is to stop: a handler said so, or the output is
  // malformed (see error()).
  bool feed(support::Bytes chunk);
  // Set once the output broke the framing rules.
  const std::optional<support::Error>& error() const { return error_; }
  bool summarised() const { return summarised_; }
  // The bytes of a record begun and not finished.
  bool midRecord() const { return have_ > 0 || inPayload_; }

 private:
  bool fail(std::string why);
  bool finishRecord();

  std::uint64_t maxMemberBytes_;
  std::uint32_t maxDepth_;
  FrameHandlers handlers_;
  std::uint8_t header_[5] = {};
  std::size_t have_ = 0;  // header bytes so far
  bool inPayload_ = false;
  std::uint8_t type_ = 0;
  std::size_t length_ = 0;
  // Kept from one record to the next and grown only for a larger one: a
  // fresh block for each member would cost its page faults every time.
  std::unique_ptr<std::uint8_t[]> payload_;
  std::size_t capacity_ = 0;
  std::size_t got_ = 0;  // payload bytes so far
  std::optional<MemberPath> begun_;
  bool summarised_ = false;
  std::optional<support::Error> error_;
};

// A path record's payload read back; nullopt when it is malformed.
// An empty path (the top-level container itself) only where `allowEmpty`.
std::optional<MemberPath> decodePath(support::ByteReader& r, std::uint32_t maxDepth, bool allowEmpty = false);

}  // namespace brastow::container
