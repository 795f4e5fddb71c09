/*
 * Parses JSON text in two ways, after rejecting a leading byte order mark and replacing any
 * invalid UTF-8 with U+FFFD: parseJson builds a whole document, while parseTopLevelMembers runs a
 * SAX pass that keeps only the top-level object's members, each with its name, a kind (string,
 * list of strings, null or other) and its string content. Both forms are then searched by field
 * name with one rule: an exact name is preferred over one equal when folding ASCII case. The read
 * helpers report whether a field was absent or null (Left), of the wrong type, or set.
 */
#include "support/json_reader.hpp"

#include <cmath>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace brastow::support {

namespace {

// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  // The extra room covers some growth, since each replaced byte becomes three bytes of U+FFFD.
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

// The text as the parser is given it: false when it cannot be JSON at all.
// The parser would skip a leading byte order mark; a JSON text has none, so
// such a text is not JSON.
bool prepare(std::string_view& text, std::string& cleaned) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  // A copy is made only for invalid text; `text` then views `cleaned`, so the caller must keep
  // `cleaned` alive while it parses.
  if (!isValidUtf8(text)) {
    cleaned = replaceInvalidUtf8(text);
    text = cleaned;
  }
  return true;
}

// Tracks nesting in depth_. For {"a":["x",1]}, the key pushes member a as Other, the array makes
// it Strings at depth 2, "x" is added to its items, then 1 turns it back to Other and clears the
// items.
class TopLevelReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<TopMember> members;
  bool topIsObject = false;

  bool null() override { return scalar(TopMember::Kind::Null); }
  bool boolean(bool) override { return scalar(TopMember::Kind::Other); }
  bool number_integer(number_integer_t) override { return scalar(TopMember::Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(TopMember::Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(TopMember::Kind::Other); }
  bool string(string_t& val) override {
    if (inTopObject()) {
      members.back().kind = TopMember::Kind::String;
      members.back().text = std::move(val);
    } else if (inTopArray()) {
      members.back().items.push_back(std::move(val));
    }
    return true;
  }
  bool binary(binary_t&) override { return scalar(TopMember::Kind::Other); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject = true;
    return open();
  }
  bool key(string_t& val) override {
    // Each key, including a repeated one, pushes its own member with kind Other until its value
    // arrives; findTopMember chooses among repeats.
    if (inTopObject()) members.push_back({std::move(val), TopMember::Kind::Other, {}, {}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    // open() is not called here because it would mark the member Other before its items are seen.
    if (inTopObject()) {
      // A list of strings until a value of another kind shows up in it.
      ++depth_;
      members.back().kind = TopMember::Kind::Strings;
      return true;
    }
    return open();
  }
  bool end_array() override { return close(); }
  // Returning false stops sax_parse, which then reports failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value directly inside the top-level object (not inside a top-level array).
  bool inTopObject() const { return topIsObject && depth_ == 1; }
  // A value directly inside an array that is a member of the top-level object.
  bool inTopArray() const {
    // Once a member is demoted to Other, later strings in the same array are no longer collected.
    return topIsObject && depth_ == 2 && !members.empty() && members.back().kind == TopMember::Kind::Strings;
  }
  void notStrings() {
    members.back().kind = TopMember::Kind::Other;
    members.back().items.clear();
  }
  bool scalar(TopMember::Kind kind) {
    if (inTopObject()) members.back().kind = kind;
    else if (inTopArray()) notStrings();
    return true;
  }
  bool open() {
    if (inTopObject()) members.back().kind = TopMember::Kind::Other;
    else if (inTopArray()) notStrings();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  std::string cleaned;
  if (!prepare(text, cleaned)) return std::nullopt;
  // With exceptions off, a parse error yields a discarded value rather than throwing.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<std::vector<TopMember>> parseTopLevelMembers(std::string_view text) {
  std::string cleaned;
  if (!prepare(text, cleaned)) return std::nullopt;
  TopLevelReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  // A top-level array or scalar has no members to read and is rejected.
  if (!reader.topIsObject) return std::nullopt;
  return std::move(reader.members);
}

// Among several matches the last exact name wins; with no exact name, the last case-folded match
// wins.
const TopMember* findTopMember(const std::vector<TopMember>& members, std::string_view field) {
  const TopMember* found = nullptr;
  NameMatch held = NameMatch::None;
  for (const TopMember& m : members) {
    const NameMatch next = matchMemberName(m.name, field);
    if (takesOver(MemberPrecedence::ExactName, held, next)) {
      found = &m;
      held = next;
    }
  }
  return found;
}

FieldRead readString(const std::vector<TopMember>& members, std::string_view field, std::string& out) {
  const TopMember* found = findTopMember(members, field);
  // A null value counts the same as an absent member and leaves `out` untouched.
  if (found == nullptr || found->kind == TopMember::Kind::Null) return FieldRead::Left;
  if (found->kind != TopMember::Kind::String) return FieldRead::WrongType;
  out = found->text;
  return FieldRead::Set;
}

FieldRead readStrings(const std::vector<TopMember>& members, std::string_view field, std::vector<std::string>& out) {
  const TopMember* found = findTopMember(members, field);
  if (found == nullptr || found->kind == TopMember::Kind::Null) return FieldRead::Left;
  if (found->kind != TopMember::Kind::Strings) return FieldRead::WrongType;
  out = found->items;
  return FieldRead::Set;
}

NameMatch matchMemberName(std::string_view name, std::string_view asciiField) {
  if (name == asciiField) return NameMatch::Exact;
  return equalFoldToAscii(name, asciiField) ? NameMatch::IgnoringCase : NameMatch::None;
}

// ExactName lets a case-folded match replace only another case-folded one; LastMember lets every
// match replace the one held.
bool takesOver(MemberPrecedence precedence, NameMatch held, NameMatch next) {
  if (next == NameMatch::None) return false;
  switch (precedence) {
    case MemberPrecedence::ExactName:
      return next == NameMatch::Exact || held != NameMatch::Exact;
    case MemberPrecedence::LastMember:
      return true;
  }
  return false;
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
  // Characters left over in the name mean the two differ in length, so there is no match.
  return i == name.size();
}

const Json* findMember(const Json& object, std::string_view field) {
  if (!object.is_object()) return nullptr;
  // The parser keeps one member per exact name (a repeated name overwrites the
  // value), so only names differing in case can compete here.
  const Json* found = nullptr;
  NameMatch held = NameMatch::None;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const NameMatch next = matchMemberName(it.key(), field);
    if (takesOver(MemberPrecedence::ExactName, held, next)) {
      found = &it.value();
      held = next;
    }
  }
  return found;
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
