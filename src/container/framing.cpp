/*
 * Encodes and decodes the record stream between the unpacking child and the scanner. Each record
 * is one type byte and a little-endian 32-bit payload length, followed by the payload. A 'D'
 * header is produced without its payload, which the writer sends after it. FrameReader::feed
 * rebuilds records across any chunk boundaries and bounds each length by type before allocating,
 * and finishRecord decodes the payload and calls the handlers. A 'B' must be followed directly by
 * its 'D', nothing may follow 'S', and after the first error every feed returns false.
 */
#include "container/framing.hpp"

#include <algorithm>
#include <cstring>

namespace brastow::container {
namespace {

void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 16-bit length is the truncated one: a 10-byte text with max 4 writes length 4 and then the
// first 4 bytes.
void putText(std::string& out, const std::string& text, std::size_t max) {
  const std::size_t n = std::min(text.size(), max);
  putU16(out, static_cast<std::uint16_t>(n));
  out.append(text, 0, n);
}

// Paths deeper than 255 elements are cut to 255, so that the count fits in one byte.
void putPath(std::string& out, const MemberPath& path) {
  const std::size_t n = std::min<std::size_t>(path.size(), 255);
  out.push_back(static_cast<char>(n));
  for (std::size_t i = 0; i < n; ++i) putText(out, path[i], kMaxPathElementBytes);
}

// A 3-byte payload of type 'B' gives 'B', 03 00 00 00, then the payload, 8 bytes in all.
std::string record(char type, const std::string& payload) {
  std::string out(1, type);
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

}  // namespace

std::string encodeMemberBegin(const MemberPath& path) {
  std::string p;
  putPath(p, path);
  return record('B', p);
}

std::string encodeDataHeader(std::uint64_t size) {
  std::string out(1, 'D');
  putU32(out, static_cast<std::uint32_t>(size));
  return out;
}

std::string encodeTooLarge(const MemberPath& path) {
  std::string p;
  putPath(p, path);
  return record('L', p);
}

std::string encodeProblem(const Problem& pr) {
  std::string p(1, static_cast<char>(pr.kind));
  putPath(p, pr.path);
  putText(p, pr.text, kMaxProblemTextBytes);
  return record('P', p);
}

// Four 8-byte counts make exactly the 32 bytes that the reader's 'S' case bounds and requires.
std::string encodeSummary(const Summary& s) {
  std::string p;
  putU64(p, s.entries);
  putU64(p, s.executables);
  putU64(p, s.containers);
  putU64(p, s.bytes);
  return record('S', p);
}

// Refused when the count is zero (unless allowEmpty, which only problem records pass), above
// maxDepth, when an element exceeds kMaxPathElementBytes, or when the input runs short.
std::optional<MemberPath> decodePath(support::ByteReader& r, std::uint32_t maxDepth, bool allowEmpty) {
  const std::uint8_t n = r.u8();
  if (!r.ok() || (n == 0 && !allowEmpty) || n > maxDepth) return std::nullopt;
  MemberPath path;
  for (std::uint8_t i = 0; i < n; ++i) {
    const std::uint16_t len = r.u16();
    if (len > kMaxPathElementBytes) return std::nullopt;
    support::Bytes b = r.bytes(len);
    if (!r.ok()) return std::nullopt;
    path.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return path;
}

bool FrameReader::fail(std::string why) {
  // Only the first error is kept. Returning false lets callers write `return fail(...)`.
  if (!error_) error_ = support::Error("the archive reader's output is malformed: " + why);
  return false;
}

bool FrameReader::feed(support::Bytes chunk) {
  if (error_) return false;
  while (!chunk.empty()) {
    if (!inPayload_) {
      // The header may arrive split over several chunks, and have_ counts how much of it is in so
      // far.
      const std::size_t take = std::min(chunk.size(), sizeof header_ - have_);
      std::memcpy(header_ + have_, chunk.data(), take);
      have_ += take;
      chunk = chunk.subspan(take);
      if (have_ < sizeof header_) return true;
      type_ = header_[0];
      length_ = support::loadUnchecked<std::uint32_t>(header_ + 1, support::Endian::Little);
      have_ = 0;
      if (summarised_) return fail("a record after the summary");
      // Each type's bound is checked before anything is allocated.
      std::uint64_t bound = 0;
      switch (type_) {
        case 'B': case 'L': case 'P': bound = kMaxSmallRecordBytes; break;
        case 'D':
          if (!begun_) return fail("member content without a member");
          bound = maxMemberBytes_;
          break;
        case 'S': bound = 32; break;
        default: return fail("unknown record type " + std::to_string(type_));
      }
      if (length_ > bound) return fail("a record of " + std::to_string(length_) + " bytes");
      // Together with the 'D' check above, this makes 'B' and 'D' strictly alternate.
      if (type_ != 'D' && begun_) return fail("a member without its content");
      // Allocated at the checked length; the pages become resident only as
      // the content arrives.
      if (length_ > capacity_ || payload_ == nullptr) {
        payload_.reset();
        capacity_ = std::max<std::size_t>(length_, 64);
        payload_.reset(new std::uint8_t[capacity_]);
      }
      got_ = 0;
      inPayload_ = true;
    }
    // With a zero length nothing is taken and the record completes at once, e.g. an empty member's
    // 'D'.
    const std::size_t take = std::min(chunk.size(), length_ - got_);
    if (take > 0) std::memcpy(payload_.get() + got_, chunk.data(), take);
    got_ += take;
    chunk = chunk.subspan(take);
    if (got_ < length_) return true;
    inPayload_ = false;
    // On false, the rest of the chunk is dropped.
    if (!finishRecord()) return false;
  }
  return true;
}

bool FrameReader::finishRecord() {
  support::ByteReader r(support::Bytes(payload_.get(), length_));
  switch (type_) {
    case 'B': {
      auto path = decodePath(r, maxDepth_);
      if (!path || r.remaining() != 0) return fail("a bad member path");
      begun_ = std::move(*path);
      return true;
    }
    case 'D': {
      // feed refused any 'D' without a begun member, so begun_ holds a value here.
      MemberPath path = std::move(*begun_);
      begun_.reset();
      // The content points into payload_, which the next record overwrites, so it is valid only
      // during this call.
      return !handlers_.member || handlers_.member(path, support::Bytes(payload_.get(), length_));
    }
    case 'L': {
      auto path = decodePath(r, maxDepth_);
      if (!path || r.remaining() != 0) return fail("a bad member path");
      return !handlers_.tooLarge || handlers_.tooLarge(*path);
    }
    case 'P': {
      Problem p;
      const std::uint8_t kind = r.u8();
      if (kind < 1 || kind > 3) return fail("an unknown problem kind");
      p.kind = static_cast<ProblemKind>(kind);
      auto path = decodePath(r, maxDepth_, true);
      if (!path) return fail("a bad problem path");
      p.path = std::move(*path);
      const std::uint16_t len = r.u16();
      support::Bytes text = r.bytes(len);
      // r.bytes is checked through r.ok() afterwards, and no bytes may follow the text.
      if (!r.ok() || len > kMaxProblemTextBytes || r.remaining() != 0) return fail("a bad problem text");
      p.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
      if (handlers_.problem) handlers_.problem(std::move(p));
      return true;
    }
    case 'S': {
      if (length_ != 32) return fail("a short summary");
      // Braced initialisation evaluates left to right, so the four reads match encodeSummary's
      // order: entries, executables, containers, bytes.
      Summary s{r.u64(), r.u64(), r.u64(), r.u64()};
      summarised_ = true;
      if (handlers_.summary) handlers_.summary(s);
      return true;
    }
    default: return fail("unknown record type");
  }
}

}  // namespace brastow::container
