// What brastow-scan shows a person, and the exit status its rows give.

#include <gtest/gtest.h>

#include "output.hpp"
#include "support/json_writer.hpp"
#include "progress.hpp"
#include "platform.hpp"

namespace brastow::scantool {
namespace {

TEST(Printable, ReplacesWhatATerminalWouldActOn) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain.exe", "plain.exe"},
      {"caf\xC3\xA9 \xE6\x97\xA5" ".exe", "caf\xC3\xA9 \xE6\x97\xA5" ".exe"},       // UTF-8 stays
      {"a\x1b]0;title\x07" "z", "a?]0;title?z"},                             // escape sequences
      {"line\nbreak\ttab\r", "line?break?tab?"},
      {"del\x7f" " c1\xC2\x9b", "del? c1?"},                                 // DEL, C1 CSI
      {"evil\xE2\x80\xAE" "exe.txt", "evil?exe.txt"},                        // right-to-left override
      {"bad\xFF\xC3", "bad??"},                                           // not UTF-8
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(printable(in), want) << in;
  EXPECT_EQ(clipToColumns("\xE6\x97\xA5\xE6\x97\xA5" "x", 2), "\xE6\x97\xA5\xE6\x97\xA5");
}

// Every field of a csv row, the service's texts included, is shown on a
// terminal as the table shows it, and quoted by what is left of it.
TEST(CsvRow, OnATerminalEveryFieldIsPrintable) {
  scan::ScanEntry e;
  e.Path = "dir/a\rb.exe";
  e.FileName = "a\rb.exe";
  e.Status = "mal\x1b[8mware";
  e.Score = 0.5;
  e.Detail = "clear\x1b[2J, \"bell\"\a\xE2\x80\xAE";
  e.Member = {"evil\xE2\x80\xAE" "exe.zip"};  // JSON leaves a bidirectional override as it is
  const std::pair<bool, std::string> rows[] = {
      {false, "\"dir/a\rb.exe\",\"a\rb.exe\",mal\x1b[8mware,0.5,\"clear\x1b[2J, \"\"bell\"\"\a\xE2\x80\xAE\","
              "\"[\"\"evil\xE2\x80\xAE" "exe.zip\"\"]\",true\r\n"},
      {true, "dir/a?b.exe,a?b.exe,mal?[8mware,0.5,\"clear?[2J, \"\"bell\"\"??\",\"[\"\"evil?exe.zip\"\"]\",true\r\n"},
  };
  for (const auto& [terminal, want] : rows) EXPECT_EQ(formatRow(Format::Csv, e, true, terminal), want) << terminal;
}

// A name a spreadsheet would take for a formula is text there: a leading '
// and quotes in csv, in any field that can begin with one; jsonl keeps it as
// it is.
TEST(CsvRow, FormulaLeadingFieldsAreTextInASpreadsheet) {
  const std::pair<std::string, std::string> rows[] = {
      {"=HYPERLINK(\"http://x/\",\"y\")", "\"'=HYPERLINK(\"\"http://x/\"\",\"\"y\"\")\""},
      {"+1", "\"'+1\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(1)", "\"'@SUM(1)\""},
      {"\tcmd", "\"'\tcmd\""},
      {"\rcmd", "\"'\rcmd\""},
      {"a=1+2.exe", "a=1+2.exe"},  // only the first character counts
      {"'quoted", "'quoted"},
  };
  for (const auto& [name, field] : rows) {
    SCOPED_TRACE(name);
    scan::ScanEntry e{name, name, "benign", 0.25, name};
    EXPECT_EQ(formatRow(Format::Csv, e), field + "," + field + ",benign,0.25," + field + ",\r\n");
    e.Member = {name};
    EXPECT_EQ(formatRow(Format::Csv, e).substr(0, field.size() + 1), field + ",") << "a member's row too";
    support::JsonWriter w;
    w.string(name);
    EXPECT_NE(formatRow(Format::Jsonl, e).find("\"FileName\":" + w.text() + ","), std::string::npos);
  }
}

TEST(ExitStatus, FoundBeforeInterruptionBeforeErrors) {
  auto tally = [](std::initializer_list<const char*> statuses) {
    Tally t;
    for (const char* s : statuses) t.add(s);
    return t;
  };
  const struct {
    Tally t;
    bool failOnError, interrupted;
    int want;
  } rows[] = {
      {tally({}), false, false, 0},
      {tally({"benign", "skipped"}), false, false, 0},
      {tally({"benign", "malware", "error"}), false, false, 1},
      {tally({"ransomware"}), false, false, 1},
      {tally({"suspicious"}), false, false, 1},  // a verdict the page has no counter for
      {tally({""}), false, false, 1},            // an empty verdict is not benign either
      {tally({"benign", "error"}), false, false, 2},
      {tally({"benign", "error"}), true, false, 1},
      {tally({"benign"}), false, true, kInterruptedStatus},
      {tally({"error"}), false, true, kInterruptedStatus},
      {tally({"error"}), true, true, 1},
      {tally({"malware"}), false, true, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.t.summary());
    EXPECT_EQ(exitStatus(r.t, r.failOnError, r.interrupted), r.want);
  }
  EXPECT_EQ(tally({"benign", "benign", "x", "error"}).summary(), "4 files: 2 benign, 1 other verdict, 1 error");
  // A run that the service failed ends on its own status, below what was found.
  EXPECT_EQ(exitStatus(tally({"error"}), false, false, true), kServiceFailedStatus);
  EXPECT_EQ(exitStatus(tally({"malware"}), false, false, true), 1);
}

// Files on disk and the members inside them are counted apart, with their
// plurals; what the cache answered, what was left and what a stop's window
// held are said after.
TEST(Summary, CountsFilesAndMembersApart) {
  Tally one;
  one.add("error");
  EXPECT_EQ(one.summary(), "1 file: 1 error");
  Tally t;
  t.add("error");
  t.add("x");
  t.add("x", false, true);
  t.add("benign", true, true);
  t.add("malware", true, true);
  t.add("skipped");
  EXPECT_EQ(t.summary(), "3 files, 3 members: 1 benign, 1 malware, 2 other verdicts, 1 error, 1 skipped (2 from the cache)");
  t.excluded = 3;
  t.notExamined = 40;
  t.windowSent = 55;
  EXPECT_EQ(t.summary(), "3 files, 3 members: 1 benign, 1 malware, 2 other verdicts, 1 error, 1 skipped (2 from the cache), "
                         "3 excluded, 40 not examined; 55 requests sent in this window");
}

}  // namespace
// A member's row: its path inside the containers as one csv field that no
// name can break up, and after the file's path in the table; a file's row
// has an empty Member field.
TEST(FormatRow, MembersInCsvAndTable) {
  scan::ScanEntry file{"d/a.exe", "a.exe", "benign", 0.25, "Score: 0.2500, Confidence: 0.7500"};
  scan::ScanEntry member = file;
  member.Path = "d/setup.zip";
  member.FileName = "app.exe";
  member.Member = {"inner,\"x\".tar.gz", "setup/app.exe"};
  EXPECT_EQ(formatHeader(Format::Csv), "Path,FileName,Status,Score,Detail,Member\r\n");
  EXPECT_EQ(formatHeader(Format::Csv, true), "Path,FileName,Status,Score,Detail,Member,cached\r\n");
  EXPECT_EQ(formatRow(Format::Csv, file), "d/a.exe,a.exe,benign,0.25,\"Score: 0.2500, Confidence: 0.7500\",\r\n");
  EXPECT_EQ(formatRow(Format::Csv, member, true),
            "d/setup.zip,app.exe,benign,0.25,\"Score: 0.2500, Confidence: 0.7500\","
            "\"[\"\"inner,\\\"\"x\\\"\".tar.gz\"\",\"\"setup/app.exe\"\"]\",true\r\n");
  EXPECT_EQ(formatRow(Format::Table, member),
            "benign      0.2500  d/setup.zip \u203A inner,\"x\".tar.gz \u203A setup/app.exe\n");
  // A verdict's score of 0 is a number; only a row without an answer has "-".
  for (const auto& [status, detail, shown] :
       {std::tuple{"benign", "Score: 0.0000, Confidence: 1.0000", "0.0000"},
        std::tuple{"error", "Read error: permission denied", "-"}, std::tuple{"skipped", "Not an executable", "-"}}) {
    scan::ScanEntry e{"d/b", "b", status, 0.0, detail};
    EXPECT_EQ(formatRow(Format::Table, e), std::string(status) + std::string(12 - std::string(status).size(), ' ') +
                                               std::string(6 - std::string(shown).size(), ' ') + shown + "  d/b\n");
  }
  // jsonl is the results route's row: Member only where there is one.
  EXPECT_EQ(formatRow(Format::Jsonl, file).find("Member"), std::string::npos);
  EXPECT_EQ(formatRow(Format::Jsonl, member).rfind("{\"Path\":\"d/setup.zip\",\"Member\":[\"inner,\\\"x\\\".tar.gz\","
                                                 "\"setup/app.exe\"],\"FileName\":\"app.exe\"", 0),
            0u);
}

}  // namespace brastow::scantool

// The progress line never passes the terminal's width, and however it is cut
// the counts end in "]" and a blank before the activity, which keeps its
// countdown.
TEST(ProgressLine, FitsTheWidthAndKeepsCountsApartFromTheActivity) {
  const std::string counts = "1234 files: 1200 benign, 20 ransomware, 10 malware, 4 error (1180 cached), 7 excluded";
  const std::string wait = "Rate limit reached (55/55), waiting 61s";
  struct Case {
    std::string counts, activity;
    std::size_t columns;
    std::string line;
  } cases[] = {
      {"2 files: 2 benign", "zz", 79, "[2 files: 2 benign] zz"},
      {"0 files", "", 79, "[0 files] "},
      // An 80-column terminal, one column left free.
      {counts, wait, 79, "[1234 files: 1200 benign, 20 ransomwa\u2026] " + wait},
      {"3 files: 3 benign", std::string(100, 'n'), 79, "[3 files: 3 benign] " + std::string(59, 'n')},
      {counts, std::string(100, 'n'), 79, "[1234 files: 1200 benign, 20 ransomwa\u2026] " + std::string(39, 'n')},
      {"1 file", "a\u00e9\u00e9\u00e9\u00e9", 8, "[\u2026] a\u00e9\u00e9\u00e9"},
      {counts, wait, 1, " "},
  };
  for (const Case& c : cases) {
    const std::string line = brastow::scantool::progressLine(c.counts, c.activity, c.columns);
    EXPECT_EQ(line, c.line) << c.columns << " columns";
    EXPECT_LE(brastow::scantool::displayLength(line), c.columns) << line;
  }
}
