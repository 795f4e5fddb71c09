/*
 * Reads the head of an HTTP/1.0 or 1.1 request and writes the head of a response. A caller feeds
 * scanHead a growing receive buffer, keeping the same HeadScan between calls, until it reports the
 * head complete or over a limit. It then passes that head to parseRequestHead, which fills the
 * httplib::Request and the BodyFraming, or returns the status to refuse with. chunkSize reads each
 * size line of a chunked body, and responseHead builds the status line and headers of the answer,
 * setting the framing headers itself.
 */
#include "app/http_request.hpp"

#include <vector>

#include "support/ascii.hpp"

namespace brastow::app {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // `| 0x20` folds an upper-case letter onto its lower-case one ('Q' 0x51 becomes 'q' 0x71), so
  // one range covers both cases; no other byte lands in 'a'..'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // An empty name is never a token, so "GET" passes but ": x" as a header line does not.
  if (s.empty()) return false;
  for (const char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives -1 for any other character; callers test for a negative value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences become their byte; a '%' not followed by two hexadecimal
// digits stays as it is. In a query '+' stands for a blank.
std::string percentDecoded(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // `i + 2 < s.size()` makes sure two characters follow the '%'. For example "a%2Fb" gives
    // 2*16+15 = 47, '/', so the result is "a/b", while a trailing "%4" is copied unchanged.
    if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A pair with no '=' gets an empty value, and empty pairs ("a=1&&b=2") are skipped. Each pair is
// added, so a repeated key gives two entries.
void parseQuery(std::string_view query, httplib::Params& params) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(percentDecoded(key, true), percentDecoded(value, true));
  }
}

// A decimal Content-Length; nothing when it is not digits alone or does not
// fit in 64 bits.
std::optional<std::uint64_t> decimalLength(std::string_view s) {
  // UINT64_MAX has 20 digits. The test before each step refuses any value that v*10+d would push
  // past the maximum.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// True when the comma-separated list `value` holds `token`, in any case.
bool listHas(std::string_view value, std::string_view token) {
  // Each element is trimmed before it is compared, so "keep-alive, Close" holds "close".
  while (true) {
    const std::size_t comma = value.find(',');
    if (support::equalsIgnoringAsciiCase(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Any status not listed still gets a phrase, so the status line stays well formed.
    default: return "Status";
  }
}

bool fitsInHeaderLine(std::string_view s) {
  for (const char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

HeadState scanHead(std::string_view buffer, HeadScan& scan, std::size_t& headEnd) {
  // Resumes at scan.scanned, so each byte is examined once across calls. The head limit counts
  // from the start of the buffer.
  for (std::size_t i = scan.scanned; i < buffer.size(); ++i) {
    if (i + 1 > kMaxHeadBytes) return HeadState::HeaderTooLarge;
    if (buffer[i] != '\n') {
      // An over-long first line is reported apart from over-long header lines, so that each can
      // get its own status.
      if (i + 1 - scan.lineStart > kMaxLineBytes)
        return scan.lines == 0 ? HeadState::RequestLineTooLong : HeadState::HeaderTooLarge;
      continue;
    }
    const std::size_t length = i - scan.lineStart;  // without the LF
    // A line ends in either LF or CRLF.
    const bool empty = length == 0 || (length == 1 && buffer[scan.lineStart] == '\r');
    scan.lineStart = i + 1;
    scan.scanned = i + 1;
    // An empty first line ends the head as well; the parse refuses it.
    if (empty) {
      headEnd = i + 1;
      return HeadState::Complete;
    }
    // The count includes the request line, hence the +1.
    if (++scan.lines > kMaxHeaderLines + 1) return HeadState::HeaderTooLarge;
  }
  scan.scanned = buffer.size();
  return HeadState::Incomplete;
}

int parseRequestHead(std::string_view head, httplib::Request& req, BodyFraming& framing) {
  std::vector<std::string_view> lines;
  // Splits at LF, drops a trailing CR and stops at the first empty line, the one scanHead ended
  // on.
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return 400;

  // method SP target SP version, each part non-empty and single blanks.
  const std::string_view requestLine = lines[0];
  const std::size_t sp1 = requestLine.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
  // Exactly two blanks: "GET  / HTTP/1.1" or a target holding a blank gives 400.
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);
  // Only targets in origin form, beginning with '/', are taken, so "*" and absolute URLs are
  // refused.
  if (!isToken(method) || target.empty() || target[0] != '/') return 400;
  for (const char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 400;
  // A well-formed but unknown version such as "HTTP/2.0" gets 505; anything else gets 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return version.rfind("HTTP/", 0) == 0 ? 505 : 400;

  req.method = std::string(method);
  req.target = std::string(target);
  req.version = std::string(version);
  const std::size_t q = target.find('?');
  // The path is decoded with '+' kept as it is; only the query maps '+' to a blank.
  req.path = percentDecoded(target.substr(0, q), false);
  if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.params);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A continuation line (obsolete folding) and a blank before the colon
    // are refused: either lets two readers see different headers.
    const std::size_t colon = line.find(':');
    // A blank is not a token character, so "Host : x" and a line beginning with a blank both fail
    // here.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return 400;
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    for (const char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return 400;
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }

  // Resets the framing to its defaults, so a request with neither header is read as having no
  // body.
  framing = {};
  // An HTTP/1.0 connection ends after its answer, whatever it asks: such a
  // client only keeps one open when told so in the answer, and no browser
  // sends one any more.
  framing.keepAlive = version == "HTTP/1.1";
  // Any Connection header whose list holds "close" ends the connection, whatever the version.
  for (std::size_t i = 0, n = req.get_header_value_count("Connection"); i < n; ++i)
    if (listHas(req.get_header_value("Connection", i), "close")) framing.keepAlive = false;

  const std::size_t encodings = req.get_header_value_count("Transfer-Encoding");
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (encodings > 0) {
    // Both framings at once is how requests are smuggled past another reader.
    if (lengths > 0 || encodings > 1) return 400;
    // Only "chunked" on its own is handled: "gzip, chunked" gets 501.
    if (!support::equalsIgnoringAsciiCase(req.get_header_value("Transfer-Encoding"), "chunked")) return 501;
    framing.chunked = true;
  } else if (lengths > 0) {
    const auto first = decimalLength(req.get_header_value("Content-Length"));
    if (!first) return 400;
    // Repeated lengths are compared as numbers, so "5" and "005" agree but "5" and "6" give 400.
    for (std::size_t i = 1; i < lengths; ++i)
      if (decimalLength(req.get_header_value("Content-Length", i)) != first) return 400;
    framing.length = *first;
  }
  if (req.has_header("Expect")) {
    if (!support::equalsIgnoringAsciiCase(req.get_header_value("Expect"), "100-continue")) return 417;
    // An HTTP/1.0 client gets no interim 100 Continue, even though its Expect value is accepted.
    framing.expectContinue = version == "HTTP/1.1";
  }
  return 0;
}

std::optional<std::uint64_t> chunkSize(std::string_view line) {
  const std::size_t semi = line.find(';');
  const std::string_view digits = trimBlanks(line.substr(0, semi));
  // Sixteen hex digits fit in 64 bits, so the loop cannot overflow. Any extensions after ';' are
  // ignored.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    const int d = hexValue(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::string responseHead(const httplib::Response& res, std::size_t bodyLength, bool close) {
  // A status outside 100..999 is sent as 200, so the status line always has three digits.
  const int status = res.status < 100 || res.status > 999 ? 200 : res.status;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    // Headers whose names are not tokens, or whose values would break the line, are dropped
    // without notice.
    if (!isToken(name) || !fitsInHeaderLine(value)) continue;
    // The caller's framing headers are dropped; the real body length and the close decision are
    // written below.
    if (support::equalsIgnoringAsciiCase(name, "Content-Length") ||
        support::equalsIgnoringAsciiCase(name, "Transfer-Encoding") ||
        support::equalsIgnoringAsciiCase(name, "Connection"))
      continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("Content-Length: ").append(std::to_string(bodyLength)).append("\r\n");
  if (close) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace brastow::app
