#pragma once
// The bytes of an HTTP/1.1 exchange, read and written under fixed bounds:
// the request head is scanned as it arrives, so that a line or a head over its
// cap is refused before more of it is kept, and then parsed into the
// library's request record that the routes take.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace brastow::app {

// Longest request line or header line, its line end included. Browsers send a
// Cookie header for localhost that other local servers may have set, so this
// is twice the usual 8 KiB.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;
// Longest request head, its final empty line included.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Most header lines in one head.
inline constexpr std::size_t kMaxHeaderLines = 100;

// Where the scan of a request head that is still arriving has got to.
struct HeadScan {
  std::size_t scanned = 0;    // bytes looked at
  std::size_t lineStart = 0;  // where the line being read began
  std::size_t lines = 0;      // complete lines, the request line included
};

enum class HeadState {
  Incomplete,      // no end yet, and nothing over its cap
  Complete,        // `headEnd` is set
  RequestLineTooLong,
  HeaderTooLarge,  // a header line, the head or the number of lines over its cap
};

// Scans the bytes of `buffer` after `scan.scanned` for the empty line that
// ends a head; each byte is looked at once however the head arrives. A line
// may end in CR LF or in LF alone.
HeadState scanHead(std::string_view buffer, HeadScan& scan, std::size_t& headEnd);

// How the body of a parsed request is framed.
struct BodyFraming {
  bool chunked = false;
  std::uint64_t length = 0;  // when not chunked
  bool expectContinue = false;
  bool keepAlive = true;     // the connection may carry another request
};

// Parses a complete head (as found by scanHead) into `req`: method, target,
// path and query parameters (both percent-decoded), version and headers; the
// body's framing into `framing`. 0 when it is a request to answer, otherwise
// the status to refuse it with.
int parseRequestHead(std::string_view head, httplib::Request& req, BodyFraming& framing);

// The size of a chunk from its size line (without the line end): hexadecimal
// digits, then perhaps extensions after ';'. Nothing when it is not one.
std::optional<std::uint64_t> chunkSize(std::string_view line);

// The status line and headers of `res` for a body of `bodyLength` bytes,
// with "Connection: close" when the connection ends after it. Header lines
// that would break the framing (line ends in a name or value, a framing
// header of the route's own) are left out.
std::string responseHead(const httplib::Response& res, std::size_t bodyLength, bool close);

}  // namespace brastow::app
