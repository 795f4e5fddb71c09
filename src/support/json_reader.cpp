#include "support/json_reader.hpp"

#include <cmath>

#include "support/utf8.hpp"

namespace brastow::support {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decodeUtf8(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      out.append(kReplacementUtf8);
    }
    i += c.length;
  }
  return out;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  // The parser would skip a leading byte order mark; a JSON text has none, so
  // such a text is not JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  std::string cleaned;
  if (!isValidUtf8(text)) {
    cleaned = replaceInvalidUtf8(text);
    text = cleaned;
  }
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

bool equalFoldToAscii(std::string_view name, std::string_view asciiField) {
  std::size_t i = 0;
  for (char f : asciiField) {
    if (i >= name.size()) return false;
    const char lf = lowerAscii(f);
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      if (lowerAscii(static_cast<char>(b)) != lf) return false;
      ++i;
      continue;
    }
    Utf8Char c = decodeUtf8(name, i);
    if (!c.valid) return false;
    if (!((c.codePoint == 0x212A && lf == 'k') || (c.codePoint == 0x17F && lf == 's'))) return false;
    i += c.length;
  }
  return i == name.size();
}

const Json* findMember(const Json& object, std::string_view field) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k == field) return &it.value();
    if (equalFoldToAscii(k, field)) folded = &it.value();
  }
  return folded;
}

FieldRead readString(const Json& object, std::string_view field, std::string& out) {
  const Json* m = findMember(object, field);
  if (m == nullptr || m->is_null()) return FieldRead::Left;
  if (!m->is_string()) return FieldRead::WrongType;
  out = m->get_ref<const std::string&>();
  return FieldRead::Set;
}

FieldRead readDouble(const Json& object, std::string_view field, double& out) {
  const Json* m = findMember(object, field);
  if (m == nullptr || m->is_null()) return FieldRead::Left;
  if (!m->is_number()) return FieldRead::WrongType;
  double d = m->get<double>();
  // A literal such as 1e400 does not fit a double.
  if (!std::isfinite(d)) return FieldRead::WrongType;
  out = d;
  return FieldRead::Set;
}

}  // namespace brastow::support
