/*
 * Exercises FrameReader, which reassembles the records made by encodeMemberBegin,
 * encodeDataHeader, encodeTooLarge, encodeProblem and encodeSummary and passes each to the
 * matching FrameHandlers callback. The first test feeds a valid stream one byte per feed() call
 * and checks the callbacks fire in stream order with every field intact. The second feeds
 * malformed streams in one call and expects feed() to return false, error() to mention
 * "malformed", and the member callback never to run. A summary closes the stream: summarised()
 * turns true and any later record is rejected.
 */
#include "container/framing.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brastow::container {
namespace {

support::Bytes bytesOf(const std::string& s) {
  return support::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Writes a record header by hand: one type character, then the length as four little-endian bytes;
// header('D', 1025) gives 'D', 0x01, 0x04, 0x00, 0x00.
std::string header(char type, std::uint32_t length) {
  std::string h(1, type);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return h;
}

// A content record is the data header for c's size followed by c's bytes.
std::string content(const std::string& c) { return encodeDataHeader(c.size()) + c; }

// Fed one byte at a time, as a pipe may deliver it.
TEST(FramingTest, RecordsComeBackWhateverTheChunks) {
  const Problem problem{ProblemKind::Encrypted, {"a.zip", "x.exe"}, "encrypted"};
  // The member-begin record must be followed by its content record; the member handler receives
  // the path and the content together in one call.
  const std::string stream = encodeMemberBegin({"inner.tar.gz", "setup/app.exe"}) + content(std::string("MZ\x90\0rest", 8)) +
                             encodeTooLarge({"big.exe"}) + encodeProblem(problem) +
                             encodeProblem(Problem{ProblemKind::Damaged, {}, "truncated"}) +
                             encodeSummary(Summary{5, 2, 3, 12345});
  std::vector<std::string> got;
  FrameHandlers h;
  h.member = [&](const MemberPath& p, support::Bytes c) {
    got.push_back("member " + p[0] + "|" + p[1] + "=" + std::string(reinterpret_cast<const char*>(c.data()), c.size()));
    return true;
  };
  h.tooLarge = [&](const MemberPath& p) {
    got.push_back("large " + p[0]);
    return true;
  };
  // The kind is printed as its integer value, so the expected lines read 3 for Encrypted and 1 for
  // Damaged.
  h.problem = [&](Problem p) { got.push_back("problem " + std::to_string(int(p.kind)) + " " + std::to_string(p.path.size()) + " " + p.text); };
  h.summary = [&](const Summary& s) {
    got.push_back("summary " + std::to_string(s.entries) + " " + std::to_string(s.executables) + " " +
                  std::to_string(s.containers) + " " + std::to_string(s.bytes));
  };
  // The first argument bounds a member's content in bytes and the second the path depth, as the
  // second test's 1025-byte content and three-element path show against 1024 and 2.
  FrameReader r(1 << 20, 17, h);
  // Every single-byte feed must succeed, so the reader has to hold partial headers and payloads
  // across calls.
  for (char c : stream) ASSERT_TRUE(r.feed(bytesOf(std::string(1, c))));
  EXPECT_TRUE(r.summarised());
  EXPECT_FALSE(r.midRecord());
  EXPECT_EQ(got, (std::vector<std::string>{"member inner.tar.gz|setup/app.exe=" + std::string("MZ\x90\0rest", 8),
                                           "large big.exe", "problem 3 2 encrypted", "problem 1 0 truncated",
                                           "summary 5 2 3 12345"}));
}

// The child is outside code's host: nothing it sends is trusted.
TEST(FramingTest, MalformedOutputStopsTheReading) {
  const std::string begin = encodeMemberBegin({"a.exe"});
  // A path payload: one element-count byte, then per element a two-byte little-endian length and
  // its bytes; here three elements "x", one more than the depth limit of 2.
  std::string deep;
  deep.push_back(3);
  for (int i = 0; i < 3; ++i) deep += std::string("\x01\x00", 2) + "x";
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"unknown type", header('Z', 0)},
      {"content without a member", content("MZ..")},
      {"member without content", begin + begin},
      {"content over the member limit", begin + header('D', 1025)},
      {"content length at 4 GiB", begin + header('D', 0xFFFFFFFF)},
      {"small record over its bound", header('P', static_cast<std::uint32_t>(kMaxSmallRecordBytes + 1))},
      {"path deeper than the limit", header('B', static_cast<std::uint32_t>(deep.size())) + deep},
      {"empty member path", header('B', 1) + std::string(1, '\0')},
      {"path element past its record", header('B', 3) + std::string("\x01\x09\x00", 3)},
      {"trailing bytes in a path record", header('L', 5) + std::string("\x01\x01\x00xy", 5)},
      {"unknown problem kind", header('P', 4) + std::string("\x09\x00\x00\x00", 4)},
      {"short summary", header('S', 31) + std::string(31, '\0')},
      {"record after the summary", encodeSummary({}) + encodeSummary({})},
  };
  for (const auto& c : cases) {
    bool delivered = false;
    FrameHandlers h;
    h.member = [&](const MemberPath&, support::Bytes) { return delivered = true; };
    // Only the member handler is set, because the check is that no member reaches it.
    FrameReader r(1024, 2, h);
    EXPECT_FALSE(r.feed(bytesOf(c.stream))) << c.what;
    ASSERT_TRUE(r.error().has_value()) << c.what;
    EXPECT_NE(r.error()->text().find("malformed"), std::string::npos) << c.what;
    // Holds even for cases that contain a valid member-begin record, so delivery waits until the
    // whole member has been validated.
    EXPECT_FALSE(delivered) << c.what;
  }
  // A record cut short is not an error of the framing; the reader's end is.
  FrameReader cut(1024, 2, {});
  EXPECT_TRUE(cut.feed(bytesOf(begin.substr(0, 3))));
  EXPECT_TRUE(cut.midRecord());
  EXPECT_FALSE(cut.summarised());
}

}  // namespace
}  // namespace brastow::container
