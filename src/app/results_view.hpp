#pragma once
// What one answer of the results route shows, and its JSON: the rows listed,
// whether a scan runs and, in answers to a since= query, the scan number and
// the progress.

#include <cstdint>
#include <optional>
#include <string>

#include "app/result_rows.hpp"

namespace brastow::app {

// The progress as a results answer shows it, its times made relative.
struct ProgressView {
  std::string state;  // "idle", "running", "stopping", "complete", "stopped", "failed"
  std::string path, error, current, waitReason;
  std::uint64_t examined = 0, sent = 0, cached = 0, excluded = 0, notExamined = 0, processed = 0, members = 0;
  std::int64_t windowSent = -1;  // after a stop during a wait: the requests of its window
  std::int64_t elapsedMs = 0;  // from the start to now, or to the end once ended
  std::int64_t waitLeftMs = 0;
};

// Which rows a results answer lists.
struct ResultsQuery {
  // Absent: every row, in the answer as it has always been. Present: the rows
  // from this index on, and the scan number in the answer.
  std::optional<std::uint64_t> since;
  // The scan the caller's rows are of, when it said so; `scan` is absent when
  // the caller's text was not a number, which matches no scan. When it is not
  // the current scan, the rows are listed from the first again.
  bool scanGiven = false;
  std::optional<std::uint64_t> scan;
};

// The rows and state one results answer shows, readable without any lock.
struct ResultsView {
  ResultRows::Slice rows;  // the rows listed
  bool scanning = false;
  std::uint64_t total = 0;  // every row of the list, listed or not
  std::optional<std::uint64_t> scan;  // the scan number, in answers to a since= query
  std::optional<ProgressView> progress;  // likewise, after it
};

// The results answer: compact JSON, without the final line feed.
std::string resultsJson(const ResultsView& view);

}  // namespace brastow::app
