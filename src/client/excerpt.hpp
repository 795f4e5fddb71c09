#pragma once
// What of a service's text may be kept in a result row. The service writes
// what it likes into an error answer (an HTML page, a stack trace, megabytes
// of padding, terminal escapes); the row keeps only a short, printable part.

#include <cstddef>
#include <string>
#include <string_view>

namespace brastow::client {

// The most bytes of a service's text an excerpt keeps, the mark of a cut
// not included.
inline constexpr std::size_t kExcerptBytes = 1024;

// At most kExcerptBytes of `text`, cut between whole characters:
// - each run of blanks and control characters (C0, DEL, C1, the line and
//   paragraph separators) becomes one space, and none is left at either
//   end, so a body's line breaks cannot forge lines or move a terminal's
//   cursor;
// - the invisible direction and joiner controls (U+200B..U+200F,
//   U+202A..U+202E, U+2060..U+2069, U+061C, U+FEFF) are dropped, so the
//   excerpt reads in the order it was written;
// - a byte that is not part of valid UTF-8 becomes U+FFFD.
// When something visible had to be left out, "… (N bytes)" follows, N the
// size of the whole text. Linear in the size of `text`.
std::string excerpt(std::string_view text);

}  // namespace brastow::client
