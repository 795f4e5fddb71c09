#pragma once
// What watching does with each file that arrives: the scan's own examination
// of it, and only the rows that say something about an executable.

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

// Takes each file the watcher hands out until it stops, and gives it exactly
// the examination a scan gives it (scanFileRows, with `cache` and the run's
// answers in `cache->answers`, or answers of its own when none): `row` gets
// each row shownWhileWatching, as soon as it is finished. `starting` (when
// set) is told of each file before it is examined. A failure of any kind is
// that file's row; the loop goes on.
void scanArrivals(Watcher& watcher, client::Client& apiClient, const ScanCache* cache,
                  const container::ContainerOptions& options, const RowFunc& row,
                  const std::function<void(const WatchedFile&)>& starting = {});

}  // namespace brastow::scan
