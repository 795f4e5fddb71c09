// What of a service's text a row keeps: short, printable, cut between
// characters, and saying when it was cut.
#include <gtest/gtest.h>

#include <string>

#include "client/excerpt.hpp"
#include "client/http_transport.hpp"
#include "support/utf8.hpp"

namespace brastow::client {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(Excerpt, ControlsAndInvisibleFormattingAreNotKept) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  } rows[] = {
      {"empty", "", ""},
      {"plain", "unknown API key", "unknown API key"},
      {"line break at the end", "unknown API key\n", "unknown API key"},
      {"runs become one space", "  <html>\r\n\t<body>  x\n\n", "<html> <body> x"},
      {"NUL", std::string("a\0b", 3), "a b"},
      {"DEL", "a\x7f" "b", "a b"},
      {"terminal escape", "\x1b[2J\x1b[31mred\x1b[0m", "[2J [31mred [0m"},
      {"C1 NEL and CSI", "a\xC2\x85" "b\xC2\x9B" "c", "a b c"},
      {"line separator", "a\xE2\x80\xA8" "b", "a b"},
      {"right-to-left override", "invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},
      {"isolates, marks, zero width, BOM",
       "\xEF\xBB\xBF" "a\xE2\x81\xA6" "b\xE2\x81\xA9\xE2\x80\x8F" "c\xE2\x80\x8B" "d\xD8\x9C" "e", "abcde"},
      {"not UTF-8", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"other scripts kept", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"exactly the bound", std::string(kExcerptBytes, 'x'), std::string(kExcerptBytes, 'x')},
      {"the bound and trailing blanks", std::string(kExcerptBytes, 'x') + "\r\n  ", std::string(kExcerptBytes, 'x')},
      {"one byte over", std::string(kExcerptBytes + 1, 'x'), std::string(kExcerptBytes, 'x') + kEllipsis + " (1025 bytes)"},
      // A two-byte character that would end past the bound is left out whole.
      {"cut between characters", std::string(kExcerptBytes - 1, 'x') + "\xC3\xA9",
       std::string(kExcerptBytes - 1, 'x') + kEllipsis + " (1025 bytes)"},
      // The space before a cut word is not kept either.
      {"cut after a blank", std::string(kExcerptBytes, 'x') + " y",
       std::string(kExcerptBytes, 'x') + kEllipsis + " (1026 bytes)"},
      {"dropped controls cost nothing", std::string(5000, '\x01') + "ok" + std::string(5000, '\x7f'), "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(excerpt(row.text), row.want);
  }
}

TEST(Excerpt, AnyBodyWithinTheReadingBoundGivesAShortValidText) {
  // Patterns a hostile body might use to get past the cut: replacement-
  // heavy bytes (each one grows to three), long characters, a cut inside a
  // sequence.
  const std::string patterns[] = {"\xFF", "\xF0\x9F\x98\x80", "\xE2\x80\xAE" "a", "\xC3", "a\n"};
  for (const std::string& p : patterns) {
    SCOPED_TRACE(p);
    std::string body;
    while (body.size() + p.size() <= kMaxAnswerBytes) body += p;
    const std::string e = excerpt(body);
    EXPECT_TRUE(support::isValidUtf8(e));
    const std::string mark = kEllipsis + " (" + std::to_string(body.size()) + " bytes)";
    ASSERT_TRUE(e.ends_with(mark)) << e.substr(0, 80);
    EXPECT_LE(e.size() - mark.size(), kExcerptBytes);
    EXPECT_GT(e.size() - mark.size(), kExcerptBytes - 4);
  }
}

}  // namespace
}  // namespace brastow::client
