// A request head as any bytes, arriving in pieces: the scan must find the
// same end (or the same refusal) however the bytes are split, never pass its
// caps, and the parse of a complete head must give a request that the
// answer's head can be written for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/http_request.hpp"

using namespace brastow::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the size of the pieces the rest arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  HeadScan whole;
  std::size_t wholeEnd = 0;
  const HeadState wholeState = scanHead(bytes, whole, wholeEnd);

  HeadScan split;
  std::size_t splitEnd = 0;
  HeadState splitState = HeadState::Incomplete;
  for (std::size_t have = 0; have < bytes.size() && splitState == HeadState::Incomplete;) {
    have = std::min(bytes.size(), have + piece);
    splitState = scanHead(bytes.substr(0, have), split, splitEnd);
  }
  if (splitState != wholeState) std::abort();
  if (wholeState != HeadState::Complete) return 0;
  if (splitEnd != wholeEnd || wholeEnd > kMaxHeadBytes) std::abort();

  httplib::Request req;
  BodyFraming framing;
  if (parseRequestHead(bytes.substr(0, wholeEnd), req, framing) != 0) return 0;
  if (req.path.empty() && req.target.empty()) std::abort();
  if (framing.chunked && framing.length != 0) std::abort();
  (void)chunkSize(bytes.substr(wholeEnd));

  httplib::Response res;
  res.status = 200;
  for (const auto& [name, value] : req.headers) res.headers.emplace(name, value);
  const std::string head = responseHead(res, req.body.size(), !framing.keepAlive);
  // Whatever the request held, the answer's head has one end, at its end.
  if (head.find("\r\n\r\n") != head.size() - 4) std::abort();
  return 0;
}
