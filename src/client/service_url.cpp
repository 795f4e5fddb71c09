/*
 * Checks and takes apart service URLs by hand: checkServiceURL splits scheme, authority, optional
 * user part, host and port, refuses each malformed piece through fail, and admits plain http only
 * to a loopback host. serviceHost repeats the split loosely for display. Every URL piece quoted
 * back passes through excerpt first.
 */
#include <string>
#include <string_view>
#include <vector>

#include "client/excerpt.hpp"
#include "client/scan_client.hpp"
#include "support/ascii.hpp"

namespace brastow::client {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 127.0.0.0/8 written as four plain decimals. Leading zeros are refused:
// some URL parsers read them as octal, which could name another address.
bool isLoopbackIPv4(std::string_view h) {
  // Reads exactly four dot-separated parts; the inner loop stops at three digits, so a longer part
  // is caught by the check that follows it.
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < h.size() && isDigit(h[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(h[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && h[start] == '0')) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (parts < 4) {
      if (i >= h.size() || h[i] != '.') return false;
      ++i;
    }
  }
  // Rejects trailing text: in "127.0.0.1234" the fourth part stops at "123" and the "4" is left
  // over.
  return i == h.size();
}

// ::1 in any of its spellings (::1, 0:0:0:0:0:0:0:1, 0::0:1, ...).
bool isLoopbackIPv6(std::string_view h) {
  std::size_t gap = h.find("::");
  // More than one "::" is refused; ":::" counts as two, since the second search starts one past
  // the first.
  if (gap != std::string_view::npos && h.find("::", gap + 1) != std::string_view::npos) return false;
  // Parses colon-separated groups of one to four hex digits; an empty side of "::" yields none,
  // while an empty group, a trailing colon or a fifth digit in a row fails.
  auto groups = [](std::string_view s, std::vector<unsigned>& out) {
    if (s.empty()) return true;
    std::size_t i = 0;
    while (true) {
      std::size_t start = i;
      unsigned v = 0;
      while (i < s.size() && isHex(s[i]) && i - start < 4) {
        char c = s[i++];
        v = v * 16 + static_cast<unsigned>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (i == start) return false;
      out.push_back(v);
      if (i == s.size()) return true;
      if (s[i] != ':') return false;
      ++i;
    }
  };
  std::vector<unsigned> head, tail;
  if (gap == std::string_view::npos) {
    if (!groups(h, head) || head.size() != 8) return false;
  } else {
    if (!groups(h.substr(0, gap), head) || !groups(h.substr(gap + 2), tail)) return false;
    // "::" stands for at least one zero group, so at most seven may be written: "0::0:1" pads head
    // [0] to six zeros, then appends tail [0,1].
    if (head.size() + tail.size() > 7) return false;
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  for (std::size_t i = 0; i < 7; ++i)
    if (head[i] != 0) return false;
  return head[7] == 1;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return isLoopbackIPv6(host.substr(1, host.size() - 2));
  return support::equalsIgnoringAsciiCase(host, "localhost") || isLoopbackIPv4(host);
}

std::string serviceHost(std::string_view url) {
  url = trimServiceURL(url);
  const std::size_t colon = url.find("://");
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return excerpt(authority);
}

std::string_view trimServiceURL(std::string_view url) {
  while (!url.empty() && isBlank(url.front())) url.remove_prefix(1);
  while (!url.empty() && isBlank(url.back())) url.remove_suffix(1);
  return url;
}

support::Result<void> checkServiceURL(std::string_view url) {
  auto fail = [&](std::string why) {
    return support::Error("parse \"" + excerpt(url) + "\": " + why);
  };
  if (url.empty()) return fail("the URL is empty");
  std::size_t colon = url.find("://");
  // A "://" at the very start means an empty scheme, refused as missing.
  if (colon == std::string_view::npos || colon == 0) return fail("missing \"scheme://\"");
  std::string_view scheme = url.substr(0, colon);
  const bool https = support::equalsIgnoringAsciiCase(scheme, "https");
  if (!https && !support::equalsIgnoringAsciiCase(scheme, "http"))
    return fail("unsupported scheme \"" + excerpt(scheme) +
                "\" (https, or http to localhost or a loopback address)");

  // Whatever the transport would take apart differently from this check
  // (a blank, a control character) is refused outright.
  for (char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Scans the untrimmed URL; tabs and line ends fall under the control check, and bytes from
    // 0x80 up pass.
    if (c == ' ') return fail("the URL holds a space");
    if (c < 0x20 || c == 0x7F) return fail("the URL holds a control character");
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) return fail("more than one \"@\" in the host part");
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  // A bracketed host ends at the first "]" and what follows is the port text; otherwise the first
  // ":" splits, so "[::1]:8080" gives host "::1" and "a:b:c" gives port ":b:c", refused below.
  bool bracketed = !authority.empty() && authority[0] == '[';
  if (bracketed) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated \"[\" in the host");
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  if (host.empty()) return fail("no host");
  if (!bracketed) {
    for (char ch : host) {
      // A name, an IPv4 address or percent-encoded bytes; bytes past ASCII
      // are an international name, which the transport converts.
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || isDigit(ch) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) continue;
      if (std::string_view("-._~!$&'()*+,;=%").find(ch) != std::string_view::npos) continue;
      return fail("invalid character \"" + std::string(1, ch) + "\" in the host");
    }
  } else {
    for (char ch : host)
      if (!isHex(ch) && ch != ':' && ch != '.' && ch != '%')
        return fail("invalid character \"" + std::string(1, ch) + "\" in the host");
  }
  if (!port.empty()) {
    // Reachable only for bracketed hosts, as in "[::1]x"; unbracketed port text always starts with
    // the colon it was split at.
    if (port[0] != ':') return fail("unexpected text after the host");
    const std::string_view digits = port.substr(1);
    for (char ch : digits)
      if (!isDigit(ch)) return fail("invalid port \"" + excerpt(digits) + "\"");
    // An empty port after the colon means the scheme's own.
    if (!digits.empty()) {
      unsigned long value = 0;
      // Stopping once past 65535 keeps a long digit run from overflowing; "0" and "000" both end
      // at 0 and are refused.
      for (char ch : digits) {
        value = value * 10 + static_cast<unsigned long>(ch - '0');
        if (value > 65535) break;
      }
      if (value == 0 || value > 65535) return fail("port " + excerpt(digits) + " is not in 1-65535");
    }
  }
  if (https) return {};
  // Plain http would carry the API key in the clear; that is only acceptable
  // when the service runs on this machine.
  bool loopback = bracketed ? isLoopbackIPv6(host) : isLoopbackHost(host);
  // A bracketed host has already lost its brackets, so it goes straight to the IPv6 test; this
  // error quotes only the host.
  if (!loopback)
    return support::Error("refusing to send the API key over plain http to \"" + excerpt(host) +
                          "\": use https, or http only to localhost or a loopback address");
  return {};
}

}  // namespace brastow::client
