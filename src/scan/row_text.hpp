#pragma once
// How a result row is written, by everything that writes one: the agent's
// results and watch routes, its export, and brastow-scan's jsonl, csv and
// table. One place, so that the same row reads the same wherever it is shown.

#include <string>
#include <string_view>
#include <vector>

#include "scan/scan.hpp"
#include "support/json_writer.hpp"

namespace brastow::scan {

// The JSON object of one row, members in field order; "Member" only for a
// member of a container, so a file's row stays as it always was.
void writeScanEntry(support::JsonWriter& w, const ScanEntry& e);

// The csv header's fields, without the line end.
inline constexpr std::string_view kCsvHeader = "Path,FileName,Status,Score,Detail,Member";

// One csv row of `e` by RFC 4180, without its line end: a field quoted when it
// holds a comma, quote or line break, Score as JSON writes it; `shown`, when
// given, is applied to each text field before it is quoted. A text field that
// begins with =, +, -, @, a tab or a carriage return, which a spreadsheet
// would take for a formula, gets a leading ' and is quoted.
// Only csv is written for spreadsheets: jsonl keeps every text exactly.
void appendCsvRow(std::string& out, const ScanEntry& e, std::string (*shown)(std::string_view) = nullptr);

// A member's path inside its containers as one csv value that no name can
// break up: a JSON array of texts (quoted as a field like any other). Empty
// for a file.
std::string csvMemberValue(const std::vector<std::string>& member);

// `text` safe to show on a terminal: control characters (C0, DEL, C1),
// bidirectional overrides and bytes that are not UTF-8 become '?'.
std::string printable(std::string_view text);

}  // namespace brastow::scan
