#pragma once
// The head of a file that is one compressed stream (gzip, zstd, xz, bzip2,
// lz4), decoded in the scanning process, so that the many compressed files
// that hold only text (manual pages, change logs) cost no reading child at
// all.
//
// It may only ever say that a stream's head is plainly neither an
// executable nor anything the archive reader would open; whatever it cannot
// decide is handed on to the reader. The reader, given such a file, reads
// it as one member whose head is tested by the same format table, and finds
// nothing either: so a file passed over here gets the row the reader would
// give it ("1 entry, 0 executables").

#include "extractor/formats.hpp"
#include "support/byte_reader.hpp"

namespace brastow::container {

// Bytes of decoded content looked at: the furthest any of the reader's
// tests looks (its uuencode filter looks for a "begin" line that far).
inline constexpr std::size_t kStreamHeadBytes = 128 * 1024 + 64;

// Whether the file whose leading bytes are `file` (all of it when `whole`),
// recognised as `format`, is one compressed stream whose head plainly holds
// nothing to examine. False for anything it cannot decide: a format it
// does not decode, damage, a stream too short to decide that does not end
// exactly at the end of the file, a second stream after the first.
bool plainlyHoldsNothing(const extractor::ContentFormat& format, support::Bytes file, bool whole);

// Whether decoded content beginning with `head` (the whole content when it
// is shorter than kStreamHeadBytes) could be anything the archive reader
// would read as more than one plain member: an executable, a container of
// the format table, or any other format or compression filter the reader
// might recognise by looser rules than the table's.
bool mightBeOpened(support::Bytes head);

}  // namespace brastow::container
