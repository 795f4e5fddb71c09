#pragma once
// The product's JSON writer. Its number and string rules are part of what the
// scanning service and the page read, so they are fixed here rather than left
// to a library:
//  - doubles: the shortest text that reads back to the same value; plain
//    notation for 0 and 1e-6 <= |x| < 1e21, otherwise d[.ddd]e±N (1e-7, 1e+21);
//    negative zero is -0; NaN and infinities cannot be written;
//  - strings: < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, control
//    characters as \b \f \n \r \t or \u00xx, each invalid UTF-8 byte as \ufffd.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace brastow::support {

// Appends `s` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);

// Appends a double by the number rule; false (nothing appended) for NaN/inf.
bool appendJsonNumber(std::string& out, double d);

// Streaming writer, compact by default; `indent` gives two-space indentation
// with "key": value (one space after the colon) and no final line feed.
class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& number(double d);  // NaN or infinity makes the whole write fail
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& numbers(const std::vector<double>& values);  // an array of doubles

  bool ok() const { return ok_; }
  // The text written, or the error when a number could not be written.
  Result<std::string> take();
  const std::string& text() const { return out_; }

 private:
  void beforeValue();
  void newline();
  JsonWriter& open(char bracket, bool array);
  JsonWriter& close(char bracket);

  struct Level {
    bool array;
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool indent_;
  bool afterKey_ = false;
  bool ok_ = true;
};

}  // namespace brastow::support
