#pragma once
// What watching does with each file that arrives: the scan's own examination
// of it, and only the rows that say something about an executable.

#include <chrono>
#include <functional>
#include <string>

#include "scan/scan.hpp"
#include "scan/watcher.hpp"

namespace brastow::scan {

// Whether a row of an arrived file is shown: a file that is not an executable
// (too small, another format, an archive with no executable in it, read in
// full) gives no row while watching; everything else does, what could not be
// examined (too large, an error, a member not sent) included.
bool shownWhileWatching(const ScanEntry& row);

// Whether a file's own error row says its content was cut short: the reader
// ran out of bytes where the format promised more, or the file changed while
// it was read. A file still being written reads so between two writes.
bool looksCutShort(const ScanEntry& row);

// The first wait of a paused watch and the longest, which the wait doubles up to.
inline constexpr std::chrono::seconds kFirstPause{5};
inline constexpr std::chrono::seconds kLongestPause{300};

struct ArrivalHooks {
  // Told of each file before it is examined.
  std::function<void(const WatchedFile&)> starting;
  // The service's base URL, named when it cannot be reached.
  std::string serviceURL;
  // The watch pauses: the service refuses the key or cannot be reached
  // (ServiceGuard), said in `why`; it waits `wait`, then tries the file in
  // hand again. Returns false when the watch was stopped during the wait.
  // Empty: the watch waits `wait` on its own, ended by the watcher's stop.
  std::function<bool(const std::string& why, std::chrono::seconds wait)> pause;
  // The service answered again after a pause.
  std::function<void()> resumed;
  // The rows of one arrival have all been given (none, maybe).
  std::function<void(const WatchedFile&)> arrived;
};

// Takes each file the watcher hands out until it stops, and gives it exactly
// the examination a scan gives it (scanFileRows, with `cache` and the run's
// answers in `cache->answers`, or answers of its own when none): `row` gets
// the rows of one arrival that are shownWhileWatching, one after another once
// the file's examination has ended. A failure of any kind is that file's
// row; the loop goes on, with two exceptions. A file whose content looks cut
// short is handed back to the watcher to be examined again after a longer
// quiet period (Watcher::examineAgain), and has a row only once that period
// is the longest. A file whose exchange failed in a way no retry cures soon
// (ServiceGuard) has no row: it is tried again at once while the service is
// only briefly unreachable, else after a pause (hooks.pause) of kFirstPause,
// doubling up to kLongestPause while the failure lasts; the files that
// arrive meanwhile wait in the watcher, in order.
void scanArrivals(Watcher& watcher, client::Client& apiClient, const ScanCache* cache,
                  const container::ContainerOptions& options, const RowFunc& row, const ArrivalHooks& hooks = {});

}  // namespace brastow::scan
