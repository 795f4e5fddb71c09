// What brastow-scan shows a person, and the exit status its rows give.

#include <gtest/gtest.h>

#include "output.hpp"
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
  Tally fromCache = tally({"error"});
  fromCache.add("benign", true);
  fromCache.add("malware", true);
  EXPECT_EQ(fromCache.summary(), "3 files: 1 benign, 1 malware, 1 error (2 cached)");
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
