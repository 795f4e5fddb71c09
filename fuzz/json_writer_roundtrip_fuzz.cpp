// What the JSON writer writes parses back to the same value: a string with
// each byte outside valid UTF-8 read as U+FFFD, and doubles bit for bit
// (zeros apart: the reader does not keep the sign of -0).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace {

std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const brastow::support::Utf8Char c = brastow::support::decodeUtf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.length));
    } else {
      out.append(brastow::support::kReplacementUtf8);
    }
    i += c.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brastow::support;
  // The first byte splits the input: doubles from the head, a string from the rest.
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(data[0], (size - 1) / 8);
  std::vector<double> numbers(count);
  if (count > 0) std::memcpy(numbers.data(), data + 1, count * 8);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + count * 8), size - 1 - count * 8);

  bool finite = true;
  for (double d : numbers) finite = finite && std::isfinite(d);

  for (bool indent : {false, true}) {
    JsonWriter w(indent);
    w.beginArray().string(text).numbers(numbers).beginObject().key(text).integer(1).endObject().endArray();
    auto written = w.take();
    if (written.has_value() != finite) std::abort();
    if (!finite) continue;
    auto doc = parseJson(*written);
    if (!doc || !doc->is_array() || doc->size() != 3) std::abort();
    const std::string expected = replaceInvalid(text);
    if ((*doc)[0] != expected) std::abort();
    const Json& s = (*doc)[1];
    if (!s.is_array() || s.size() != numbers.size()) std::abort();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const double back = s[i].get<double>();
      // The parser reads "-0" as the integer 0, so zeros compare by value only.
      if (numbers[i] == 0 ? back != 0 : std::memcmp(&back, &numbers[i], sizeof back) != 0) std::abort();
    }
    const Json& o = (*doc)[2];
    if (!o.is_object() || o.size() != 1 || o.begin().key() != expected) std::abort();
  }
  return 0;
}
