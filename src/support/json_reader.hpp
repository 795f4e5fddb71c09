#pragma once
// Reading JSON into the product's records. The document is parsed by
// nlohmann/json; members are then matched to fields by one naming rule
// (matchMemberName): the member's name equals the field's exactly, or else
// without regard to letter case. Where several members match one field, a
// MemberPrecedence says which of them counts; the readers here use
// MemberPrecedence::ExactName, the scanning service's answers (client/wire)
// MemberPrecedence::LastMember. Members that match no field are ignored,
// absent and null members leave a field as it was, and a text that is not
// valid JSON changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brastow::support {

// How a member's name stands to a field's name.
enum class NameMatch {
  None,
  IgnoringCase,  // equal without regard to letter case (equalFoldToAscii), not exactly
  Exact,
};
NameMatch matchMemberName(std::string_view name, std::string_view asciiField);

// Letter-case-blind comparison of a member name (UTF-8) with an ASCII field
// name, the way simple Unicode case folding ignores case. Besides the ASCII
// letters, U+212A (Kelvin sign) matches k and U+017F (long s) matches s, the
// two non-ASCII characters whose simple case folding reaches an ASCII letter.
bool equalFoldToAscii(std::string_view name, std::string_view asciiField);

// Which member gives a field its value when several members of one object
// match it. This is the one point where the readers differ.
enum class MemberPrecedence {
  // The last member with exactly the field's name; failing that, the last one
  // equal without regard to case.
  ExactName,
  // The last member that matches either way, as when the members are applied
  // in turn while the text is read.
  LastMember,
};

// Whether a member matching as `next` takes the field over from the member
// that holds it so far, which matched as `held` (NameMatch::None when no
// member has matched yet). Members are offered in document order.
bool takesOver(MemberPrecedence precedence, NameMatch held, NameMatch next);

// Document order is kept so that, among members differing only in case, the
// last one counts, as it would when the members were applied in turn.
using Json = nlohmann::ordered_json;

// The parsed document, or nothing when the text is not valid JSON. A byte that
// is not part of valid UTF-8 reads as U+FFFD (inside a string it becomes that
// character; elsewhere it is a syntax error anyway).
std::optional<Json> parseJson(std::string_view text);

// The member of `object` that gives `field` its value under
// MemberPrecedence::ExactName, or nullptr (also when `object` is not an
// object). `field` is ASCII.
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
  enum class Kind { String, Strings, Null, Other };  // Strings: an array of strings only
  std::string name;
  Kind kind = Kind::Other;
  std::string text;                 // the value, for a string
  std::vector<std::string> items;   // the values, for an array of strings
};
// Nothing when the text is not valid JSON or its top level is not an object.
std::optional<std::vector<TopMember>> parseTopLevelMembers(std::string_view text);
FieldRead readString(const std::vector<TopMember>& members, std::string_view field, std::string& out);
// An array whose elements are all strings (none included).
FieldRead readStrings(const std::vector<TopMember>& members, std::string_view field, std::vector<std::string>& out);
// The member that gives `field` its value, as findMember picks it; nullptr when none.
const TopMember* findTopMember(const std::vector<TopMember>& members, std::string_view field);

}  // namespace brastow::support
