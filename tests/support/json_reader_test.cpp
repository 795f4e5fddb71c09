/*
 * Tests the JSON reader through both of its entry points. parseJson builds the whole document,
 * while parseTopLevelMembers keeps only the members of a top-level object. readString and
 * readDouble then look up a name among those members and report Set, Left or WrongType. Names
 * match either exactly or without regard to case, and some non-ASCII letters fold to ASCII.
 * takesOver decides which of several matching members wins.
 */
#include "support/json_reader.hpp"

#include <gtest/gtest.h>

namespace brastow::support {
namespace {

TEST(JsonReaderTest, MemberMatching) {
  const struct {
    const char* json;
    const char* want;  // the field after reading, which starts as "old"
    FieldRead how;
  } cases[] = {
      {R"({"path":"x"})", "x", FieldRead::Set},
      {R"({"PATH":"x"})", "x", FieldRead::Set},
      {R"({"pAtH":"x"})", "x", FieldRead::Set},
      {R"({"Path":"a","path":"b"})", "b", FieldRead::Set},   // exact name wins
      {R"({"path":"b","Path":"a"})", "b", FieldRead::Set},
      {R"({"PATH":"a","Path":"b"})", "b", FieldRead::Set},   // else the last folded one
      {"{\"pa\xc5\xbfh\":\"x\"}", "old", FieldRead::Left},   // U+017F folds to s, not t
      {"{\"\xc5\xbf" "erver\":\"x\"}", "old", FieldRead::Left},  // another field's name
      {R"({"path2":"x","pat":"y"})", "old", FieldRead::Left},
      {R"({"path":null})", "old", FieldRead::Left},
      {R"({})", "old", FieldRead::Left},
      {R"({"path":7})", "old", FieldRead::WrongType},
      {R"({"path":["x"]})", "old", FieldRead::WrongType},
      {R"({"path":""})", "", FieldRead::Set},
      {R"({"path":"\u003c\ud83d\ude00"})", "<\xf0\x9f\x98\x80", FieldRead::Set},
      {R"({"x":{"path":"nested"},"y":[{"path":"no"}]})", "old", FieldRead::Left},
      {R"({"x":{"path":"nested"},"path":"top","z":[[]]})", "top", FieldRead::Set},
      {R"({"path":"a","path":"b"})", "b", FieldRead::Set},
  };
  // The document reader and the top-level reader both use
  // MemberPrecedence::ExactName.
  for (const auto& c : cases) {
    auto doc = parseJson(c.json);
    ASSERT_TRUE(doc) << c.json;
    std::string field = "old";
    // Left and WrongType both leave the field as it was. Only Set writes it, even when the value
    // is an empty string.
    EXPECT_EQ(readString(*doc, "path", field), c.how) << c.json;
    EXPECT_EQ(field, c.want) << c.json;
    // The top-level reader must give the same result and the same field as the document reader for
    // every case, nested members included.
    auto members = parseTopLevelMembers(c.json);
    ASSERT_TRUE(members) << c.json;
    std::string top = "old";
    EXPECT_EQ(readString(*members, "path", top), c.how) << c.json;
    EXPECT_EQ(top, c.want) << c.json;
  }
}

TEST(JsonReaderTest, TopLevelReaderPassesOverDeepNesting) {
  const std::size_t depth = 200000;
  // The skipped value nests 200000 arrays deep. The reader must still reach the Path member after
  // it and match that member without regard to case.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto members = parseTopLevelMembers("{\"skip\":" + deep + ",\"Path\":\"x\"}");
  ASSERT_TRUE(members);
  std::string path;
  EXPECT_EQ(readString(*members, "path", path), FieldRead::Set);
  EXPECT_EQ(path, "x");
  // Unclosed nesting is not JSON.
  EXPECT_FALSE(parseTopLevelMembers("{\"path\":\"x\",\"skip\":" + std::string(depth, '[') + "}"));
  // parseTopLevelMembers accepts only an object at the top, and rejects even an array that holds
  // one.
  for (const char* notObject : {"[]", "\"x\"", "null", "1", "[{\"path\":\"x\"}]"})
    EXPECT_FALSE(parseTopLevelMembers(notObject)) << notObject;
}

// The two precedences differ only where an exact member is followed by one
// that matches without regard to case.
TEST(JsonReaderTest, Precedence) {
  using enum NameMatch;
  const struct {
    NameMatch held, next;
    bool exactName, lastMember;
  } cases[] = {
      {None, None, false, false},           {None, IgnoringCase, true, true}, {None, Exact, true, true},
      {IgnoringCase, IgnoringCase, true, true}, {IgnoringCase, Exact, true, true},
      {Exact, Exact, true, true},           {Exact, IgnoringCase, false, true}, {Exact, None, false, false},
  };
  // Under ExactName a matching next member takes over, except when the held member is exact and
  // the next one only matches ignoring case. Under LastMember any matching next member takes over.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.held) * 10 + static_cast<int>(c.next));
    EXPECT_EQ(takesOver(MemberPrecedence::ExactName, c.held, c.next), c.exactName);
    EXPECT_EQ(takesOver(MemberPrecedence::LastMember, c.held, c.next), c.lastMember);
  }
  EXPECT_EQ(matchMemberName("path", "path"), Exact);
  EXPECT_EQ(matchMemberName("PATH", "path"), IgnoringCase);
  EXPECT_EQ(matchMemberName("pat", "path"), None);
}

TEST(JsonReaderTest, FoldingOfNonAsciiLetters) {
  // The Kelvin sign and long s fold to k and s. é has no ASCII fold, and a name that is shorter or
  // longer than the wanted one never matches.
  EXPECT_TRUE(equalFoldToAscii("\xe2\x84\xaa" "ey", "key"));   // Kelvin sign
  EXPECT_TRUE(equalFoldToAscii("\xc5\xbf" "ize", "SIZE"));     // long s
  EXPECT_FALSE(equalFoldToAscii("\xc3\xa9", "e"));
  EXPECT_FALSE(equalFoldToAscii("ke", "key"));
  EXPECT_FALSE(equalFoldToAscii("keys", "key"));
}

TEST(JsonReaderTest, InvalidTextsParseToNothing) {
  // Each of these is rejected by both parsers: empty text, an unclosed object, a trailing comma,
  // an unquoted name, a misspelt literal, text after the value, a leading byte order mark and
  // single quotes.
  for (const char* bad : {"", "{", R"({"path":"x")", R"({"path":"x",})", "{path:1}", "nul", "{} x",
                          "\xef\xbb\xbf{}", "'x'"}) {
    EXPECT_FALSE(parseJson(bad)) << bad;
    EXPECT_FALSE(parseTopLevelMembers(bad)) << bad;
  }
}

TEST(JsonReaderTest, InvalidUtf8InsideStringsReadsAsReplacement) {
  auto doc = parseJson("{\"path\":\"a\xff" "b\"}");
  ASSERT_TRUE(doc);
  std::string field;
  EXPECT_EQ(readString(*doc, "path", field), FieldRead::Set);
  // Inside a string the invalid byte becomes U+FFFD, stored as EF BF BD, in both readers. The same
  // byte after a complete value makes the whole text invalid.
  EXPECT_EQ(field, "a\xef\xbf\xbd" "b");
  auto members = parseTopLevelMembers("{\"path\":\"a\xff" "b\"}");
  ASSERT_TRUE(members);
  EXPECT_EQ(readString(*members, "path", field), FieldRead::Set);
  EXPECT_EQ(field, "a\xef\xbf\xbd" "b");
  EXPECT_FALSE(parseJson("{\"path\":1}\xff"));
}

TEST(JsonReaderTest, Doubles) {
  const struct {
    const char* json;
    double want;
    FieldRead how;
  } cases[] = {
      {R"({"score":0.25})", 0.25, FieldRead::Set},
      {R"({"Score":-3})", -3, FieldRead::Set},
      {R"({"score":18446744073709551615})", 18446744073709551615.0, FieldRead::Set},
      {R"({"score":"0.5"})", 9, FieldRead::WrongType},
      {R"({"score":true})", 9, FieldRead::WrongType},
      {R"({"score":null})", 9, FieldRead::Left},
  };
  for (const auto& c : cases) {
    auto doc = parseJson(c.json);
    ASSERT_TRUE(doc) << c.json;
    // The field starts at 9 so that WrongType and Left can be told apart from a write. The
    // 20-digit integer is read as the nearest double, and Score matches by folding.
    double field = 9;
    EXPECT_EQ(readDouble(*doc, "score", field), c.how) << c.json;
    EXPECT_EQ(field, c.want) << c.json;
  }
}

TEST(JsonReaderTest, NonObjectsHaveNoMembers) {
  for (const char* text : {"[]", "\"path\"", "null", "3"}) {
    auto doc = parseJson(text);
    ASSERT_TRUE(doc) << text;
    std::string field = "old";
    // parseJson accepts any value at the top, but only an object has members, so each of these
    // leaves the field untouched.
    EXPECT_EQ(readString(*doc, "path", field), FieldRead::Left);
    EXPECT_EQ(field, "old");
  }
}

}  // namespace
}  // namespace brastow::support
