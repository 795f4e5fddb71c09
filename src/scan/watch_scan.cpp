#include "scan/watch_scan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "scan/service_guard.hpp"

namespace brastow::scan {

bool shownWhileWatching(const ScanEntry& row) {
  if (row.Status != "skipped" || !row.Member.empty()) return true;
  // The one "skipped" of a file of its own that still concerns an executable
  // is the one that could not be looked at.
  return row.Detail.starts_with("File too large");
}

bool looksCutShort(const ScanEntry& row) {
  if (row.Status != "error" || !row.Member.empty()) return false;
  const std::string& d = row.Detail;
  // The readers' words for bytes that are not there (PE: "EOF" and
  // "unexpected EOF"; ELF and Mach-O: a table or section that runs past the
  // end, a file shorter than its header), and the read's for a file that
  // changed under it.
  for (std::string_view words : {"EOF", "past the end of the file", "beyond the end", "bytes is shorter than the",
                                 "the file changed while it was read"})
    if (d.find(words) != std::string::npos) return true;
  return false;
}

void scanArrivals(Watcher& watcher, client::Client& apiClient, const ScanCache* cache,
                  const container::ContainerOptions& options, const RowFunc& row, const ArrivalHooks& hooks) {
  // The buffer is kept shrunk between files (scanFileRows shrinks it before
  // each exchange), so a watcher that waits for hours holds little memory.
  ReadBuffer buffer = scanReadBuffer();
  RunAnswers ownAnswers;
  ScanCache run = cache != nullptr ? *cache : ScanCache{};
  if (run.answers == nullptr) run.answers = &ownAnswers;
  ServiceGuard guard(apiClient, hooks.serviceURL);
  std::chrono::seconds pause = kFirstPause;
  bool paused = false;
  std::string why;
  WatchedFile file;
  bool inHand = false;  // `file` is to be tried again
  std::vector<std::pair<ScanEntry, bool>> rows;
  while (true) {
    if (!inHand && !watcher.next(file)) break;
    inHand = false;
    if (hooks.starting) hooks.starting(file);
    rows.clear();
    // A file found replaced when it was opened is never judged by what took
    // its place: its path waits to settle again.
    bool replaced = false;
    scanFileRowsOrFailure(
        file.path, file.info, guard, buffer, &run, options,
        [&](ScanEntry r, bool cached) { rows.emplace_back(std::move(r), cached); },
        [&] {
          replaced = true;
          watcher.requeue(file);
        });
    if (replaced) continue;
    if (guard.lastIncurable() || !guard.failure().empty()) {
      // Nothing of this file is shown: it is tried again, the service being
      // what failed, not the file.
      inHand = true;
      // Briefly unreachable: tried again at once. Once paused, every such
      // failure waits.
      if (guard.failure().empty() && !paused) continue;
      if (!guard.failure().empty()) why = guard.failure();
      paused = true;
      if (hooks.pause ? !hooks.pause(why, pause) : watcher.waitForStop(pause)) break;
      pause = std::min<std::chrono::seconds>(pause * 2, kLongestPause);
      guard.reset();
      continue;
    }
    if (paused) {
      paused = false;
      pause = kFirstPause;
      if (hooks.resumed) hooks.resumed();
    }
    // A content cut short is most likely still being written: looked at
    // again once it has been quiet for longer, with no row before.
    const bool cutShort = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return looksCutShort(r.first); });
    if (cutShort && watcher.examineAgain(file)) continue;
    for (auto& [r, cached] : rows) {
      if (r.Status == "error" && r.Detail.ends_with(ServiceGuard::kNotSent)) continue;
      if (shownWhileWatching(r)) row(std::move(r), cached);
    }
    if (hooks.arrived) hooks.arrived(file);
  }
  buffer.release();
}

}  // namespace brastow::scan
