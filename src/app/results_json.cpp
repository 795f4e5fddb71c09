/*
 * Builds one results answer as a single JSON object: the entries, scanning and total always, then
 * scan and a progress object when the view has them. The unsigned progress counts are clamped into
 * the signed range the writer takes.
 */
#include "app/results_view.hpp"

#include <algorithm>
#include <cstdint>

#include "support/json_writer.hpp"

namespace brastow::app {

std::string resultsJson(const ResultsView& view) {
  support::JsonWriter w;
  w.beginObject().key("entries");
  // null when the list holds no row at all; a list of the rows asked for,
  // possibly none, otherwise.
  if (view.total == 0) {
    w.null();
  } else {
    w.beginArray();
    view.rows.forEach([&](const ScanEntry& e) { writeScanEntry(w, e); });
    w.endArray();
  }
  w.key("scanning").boolean(view.scanning).key("total").integer(static_cast<std::int64_t>(view.total));
  if (view.scan) w.key("scan").integer(static_cast<std::int64_t>(*view.scan));
  if (view.progress) {
    const ProgressView& p = *view.progress;
    // A count above INT64_MAX, such as 2^63, is written as INT64_MAX rather than wrapping to a
    // negative number.
    const auto count = [](std::uint64_t n) { return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)); };
    w.key("progress").beginObject()
        .key("state").string(p.state)
        .key("path").string(p.path)
        .key("examined").integer(count(p.examined))
        .key("current").string(p.current)
        .key("wait");
    // wait is null when no reason is set, and otherwise an object with the reason and the
    // milliseconds left.
    if (p.waitReason.empty()) {
      w.null();
    } else {
      w.beginObject().key("reason").string(p.waitReason).key("left_ms").integer(p.waitLeftMs).endObject();
    }
    w.key("elapsed_ms").integer(p.elapsedMs)
        .key("sent").integer(count(p.sent))
        .key("cached").integer(count(p.cached))
        .key("excluded").integer(count(p.excluded))
        .key("not_examined").integer(count(p.notExamined))
        .key("processed").integer(count(p.processed))
        .key("members").integer(count(p.members));
    // The default of -1 leaves window_sent out of the answer; any value of zero or more is
    // written.
    if (p.windowSent >= 0) w.key("window_sent").integer(p.windowSent);
    w.key("error").string(p.error).endObject();
  }
  w.endObject();
  return w.text();
}

}  // namespace brastow::app
