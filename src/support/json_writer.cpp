/*
 * Serializes values to JSON text under fixed rules: appendJsonString escapes strings,
 * appendJsonNumber prints doubles, and JsonWriter calls both as it streams into one buffer.
 * JsonWriter keeps a stack of open containers. beforeValue runs before every key and value and
 * adds the separating comma, plus a line break and two spaces per open level when indenting. A key
 * sets afterKey_, so its value follows on the same line with no comma. A number that cannot be
 * written clears ok_ without stopping the stream, and take reports the error at the end.
 */
#include "support/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "support/utf8.hpp"

namespace brastow::support {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text is safe to embed in HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Utf8Char ch = decodeUtf8(s, i);
    if (!ch.valid) {
      out += "\\ufffd";
    } else if (ch.codePoint == 0x2028 || ch.codePoint == 0x2029) {
      // Line separators end a line in JavaScript source.
      out += ch.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, ch.length));
    }
    i += ch.length;
  }
  out.push_back('"');
}

bool appendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  char buf[64];
  // A whole number below 2^53 prints as its integer: doubles there are at
  // most 1 apart, so no shorter digit string reads back as the same value.
  // Most features are counts, and this skips the digit search for them.
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    // The cast is exact because |d| is below 2^53, so 42.0 prints as 42 rather than 4.2e+01.
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out.append(buf, res.ptr);
    return true;
  }
  // Shortest round-trip digits come from the scientific form: d.ddde±xx.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // The exponent: 'e', a sign, then at least two digits.
  ++p;
  const bool negativeExp = *p == '-';
  int exp10 = 0;
  // The loop starts past the sign, and leading zeros drop out, so e-04 gives exp10 = -4.
  for (++p; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (negativeExp) exp10 = -exp10;

  const double mag = std::fabs(d);
  if (mag >= 1e-6 && mag < 1e21) {
    // Plain notation: the decimal point sits after digit number exp10 + 1.
    const int point = exp10 + 1;
    // For 0.000123 the digits are 123, exp10 is -4 and point is -3, so the output is 0. then three
    // zeros then 123.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (point >= n) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(point - n), '0');
    } else {
      // For 3.25 the digits are 325 and point is 1, so the output is 3, then the point, then 25.
      out.append(digits, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits + point, static_cast<std::size_t>(n - point));
    }
  } else {
    // Here 1e-7 prints as 1e-7 and 1e21 as 1e+21, with an unpadded exponent and no point when
    // there is a single digit.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    auto e = std::to_chars(buf, buf + sizeof buf, exp10 < 0 ? -exp10 : exp10);
    out.append(buf, e.ptr);
  }
  return true;
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  // Only the first member of a level goes without a comma. The flag is per level, so a nested
  // container restarts it.
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) newline();
}

JsonWriter& JsonWriter::open(char bracket, bool array) {
  beforeValue();
  out_.push_back(bracket);
  stack_.push_back({array});
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  // The flag is read before the level is popped, so the newline indents at the parent's depth. An
  // empty container closes on the same line, as {} or []. Indented, beginObject, key a, integer 1,
  // endObject gives {, a newline, two spaces, "a": 1, a newline, then }.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::beginObject() { return open('{', false); }

JsonWriter& JsonWriter::endObject() { return close('}'); }

JsonWriter& JsonWriter::beginArray() { return open('[', true); }

JsonWriter& JsonWriter::endArray() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  beforeValue();
  if (!appendJsonNumber(out_, d)) ok_ = false;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::numbers(const std::vector<double>& values) {
  beginArray();
  for (double v : values) number(v);
  return endArray();
}

Result<std::string> JsonWriter::take() {
  // The buffer is moved out, not copied.
  if (!ok_) return Error("json: unsupported value: NaN or infinity");
  return std::move(out_);
}

}  // namespace brastow::support
