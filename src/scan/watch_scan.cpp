#include "scan/watch_scan.hpp"

namespace brastow::scan {

bool shownWhileWatching(const ScanEntry& row) {
  if (row.Status != "skipped" || !row.Member.empty()) return true;
  // The one "skipped" of a file of its own that still concerns an executable
  // is the one that could not be looked at.
  return row.Detail.starts_with("File too large");
}

void scanArrivals(Watcher& watcher, client::Client& apiClient, const ScanCache* cache,
                  const container::ContainerOptions& options, const RowFunc& row,
                  const std::function<void(const WatchedFile&)>& starting) {
  // The buffer is kept shrunk between files (scanFileRows shrinks it before
  // each exchange), so a watcher that waits for hours holds little memory.
  ReadBuffer buffer = scanReadBuffer();
  RunAnswers ownAnswers;
  ScanCache run = cache != nullptr ? *cache : ScanCache{};
  if (run.answers == nullptr) run.answers = &ownAnswers;
  WatchedFile file;
  while (watcher.next(file)) {
    if (starting) starting(file);
    // A file found replaced when it was opened is never judged by what took
    // its place: its path waits to settle again.
    scanFileRowsOrFailure(
        file.path, file.info, apiClient, buffer, &run, options,
        [&](ScanEntry r, bool cached) {
          if (shownWhileWatching(r)) row(std::move(r), cached);
        },
        [&] { watcher.requeue(file); });
  }
  buffer.release();
}

}  // namespace brastow::scan
