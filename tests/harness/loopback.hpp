#pragma once
// Raw TCP connections of the tests that talk HTTP by hand to a server on this
// machine (half-sent requests, malformed bytes, connections held open).

#include <chrono>
#include <string>

namespace brastow::testing {

// A connection to `host` (a numeric address of either family) and `port`
// whose sends and receives give up after `timeout`; -1 when there is none.
int connectTo(const std::string& host, int port, std::chrono::seconds timeout);

// Sends all of `bytes`; false when the peer closed, or a send timed out,
// before the last byte.
bool sendAll(int fd, const std::string& bytes);

}  // namespace brastow::testing
