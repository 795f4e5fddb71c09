#pragma once
// What brastow-scan writes: the rows in one of three formats, the tally of
// the rows by status, and the exit status that follows from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scan/row_text.hpp"
#include "scan/scan.hpp"
#include "options.hpp"

namespace brastow::scantool {

// The rows so far by status. A verdict other than these texts, the empty
// one included, counts as `other`.
struct Tally {
  std::int64_t rows = 0;
  std::int64_t members = 0;  // rows of members inside archives; the rest are of files on disk
  std::int64_t benign = 0, ransomware = 0, malware = 0, other = 0, error = 0, skipped = 0;
  std::int64_t cached = 0;  // rows answered from the verdict cache
  std::int64_t excluded = 0;  // entries left alone by --exclude: no row
  std::int64_t notExamined = 0;  // files on disk left once the service could not be used: no row
  std::int64_t windowSent = -1;  // after a stop that cut a wait short: the requests of its window
  void add(std::string_view status, bool fromCache = false, bool member = false);
  // Some verdict is not benign.
  bool found() const { return ransomware + malware + other > 0; }
  // "12 files: 10 benign, 1 malware, 1 error" (statuses with no row left
  // out), ", 58 members" after the files when archives held executables,
  // then " (9 from the cache)" when some rows came from the cache, then
  // ", 3 excluded" when --exclude left entries alone, ", 40 not examined"
  // when the service could not be used, and "; 55 requests sent in this
  // window" after a stop during a wait.
  std::string summary() const;
};

// "1 file", "2 files".
std::string counted(std::int64_t n, const char* one, const char* many);

// The exit status when the service refused the key or could not be reached.
inline constexpr int kServiceFailedStatus = 4;

// 0 clean, 1 found (errors too with failOnError), 2 errors; an interrupted
// run that found nothing is kInterruptedStatus; one that the service failed
// and that found nothing is kServiceFailedStatus.
int exitStatus(const Tally& t, bool failOnError, bool interrupted, bool serviceFailed = false);

// The header line of a format ("" for jsonl) and the line of one row, each
// with its line end: jsonl members as the results route writes a row; csv by
// RFC 4180 (CR LF, a field quoted when it holds a comma, quote or line break);
// csv's Member column is a member's path inside its containers as a JSON
// array of texts, empty for a file;
// the table shows status, score (four decimals, 0 included; "-" for a row
// the service gave no answer for) and path (for a
// member, the path inside each container after a " › "), with
// every character a terminal could act on replaced. With `cached` given
// (the run uses the verdict cache), jsonl rows end with a "cached" member and
// csv rows with a "cached" column, true or false. With `toTerminal`, csv
// fields are made printable() as the table's are before they are quoted; a
// file or pipe gets them byte for byte.
std::string formatHeader(Format f, bool withCached = false);
std::string formatRow(Format f, const scan::ScanEntry& e, std::optional<bool> cached = std::nullopt,
                      bool toTerminal = false);

using scan::printable;

// The number of characters of a UTF-8 text (each invalid byte one).
std::size_t displayLength(std::string_view text);
// At most `columns` characters of `text`.
std::string clipToColumns(std::string_view text, std::size_t columns);

}  // namespace brastow::scantool
