#pragma once
// Reading JSON into the product's records. The document is parsed by
// nlohmann/json; members are then matched to fields by one rule everywhere:
// the member with exactly the field's name, failing that one whose name equals
// it without regard to letter case. Members that match no field are ignored,
// absent and null members leave a field as it was, and a text that is not valid
// JSON changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brastow::support {

// Document order is kept so that, among members differing only in case, the
// last one counts, as it would when the members were applied in turn.
using Json = nlohmann::ordered_json;

// The parsed document, or nothing when the text is not valid JSON. A byte that
// is not part of valid UTF-8 reads as U+FFFD (inside a string it becomes that
// character; elsewhere it is a syntax error anyway).
std::optional<Json> parseJson(std::string_view text);

// The member of `object` that matches `field` by the rule above, or nullptr
// (also when `object` is not an object). `field` is ASCII.
const Json* findMember(const Json& object, std::string_view field);

// What became of one field.
enum class FieldRead {
  Left,       // absent or null: the field keeps its value
  Set,        // the field took the member's value
  WrongType,  // the member has another type: the field keeps its value
};

FieldRead readString(const Json& object, std::string_view field, std::string& out);
// Any JSON number that is finite as a double.
FieldRead readDouble(const Json& object, std::string_view field, double& out);

// The members of a top-level object, read without building a document:
// nested values are passed over with nothing kept but their depth, so a
// deeply nested text costs no more memory than its own bytes. For records
// whose fields are all plain members, as the agent's requests are.
struct TopMember {
  enum class Kind { String, Null, Other };
  std::string name;
  Kind kind = Kind::Other;
  std::string text;  // the value, for a string
};
// Nothing when the text is not valid JSON or its top level is not an object.
std::optional<std::vector<TopMember>> parseTopLevelMembers(std::string_view text);
FieldRead readString(const std::vector<TopMember>& members, std::string_view field, std::string& out);

// Letter-case-blind comparison of a member name (UTF-8) with an ASCII field
// name. Besides the ASCII letters, U+212A (Kelvin sign) matches k and U+017F
// (long s) matches s, the two non-ASCII characters whose simple case folding
// reaches an ASCII letter.
bool equalFoldToAscii(std::string_view name, std::string_view asciiField);

}  // namespace brastow::support
