#include "client/wire.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>

#include "client/excerpt.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace brastow::client {

support::Result<std::string> marshalScanRequest(const ScanRequest& req) {
  support::JsonWriter w;
  w.beginObject();
  w.key("sha256").string(req.SHA256);
  if (!req.FileName.empty()) w.key("file_name").string(req.FileName);
  if (req.FileSize != 0) w.key("file_size").integer(req.FileSize);
  w.key("features");
  if (req.Features) {
    w.numbers(*req.Features);
  } else {
    w.null();
  }
  w.endObject();
  return w.take();
}

namespace {

enum class FieldKind { String, Number };

struct Field {
  std::string_view name;
  FieldKind kind;
  std::string ScanResponse::*text = nullptr;
  double ScanResponse::*number = nullptr;
};

const Field kFields[] = {
    {"sha256", FieldKind::String, &ScanResponse::SHA256, nullptr},
    {"verdict", FieldKind::String, &ScanResponse::Verdict, nullptr},
    {"confidence", FieldKind::Number, nullptr, &ScanResponse::Confidence},
    {"ransomware_score", FieldKind::Number, nullptr, &ScanResponse::RansomwareScore},
    {"scan_time_ms", FieldKind::Number, nullptr, &ScanResponse::ScanTimeMs},
    {"threshold", FieldKind::Number, nullptr, &ScanResponse::Threshold},
    {"model_version", FieldKind::String, &ScanResponse::ModelVersion, nullptr},
};

// The answer is read as a stream, each member applied as it is met, so the
// last member matching a field is the one that counts.
constexpr support::MemberPrecedence kPrecedence = support::MemberPrecedence::LastMember;

// Reads the members of the top-level object as the parser meets them, so a
// later member overrides an earlier one that matched the same field, and
// values of members that match nothing (nested as deep as they like) are
// never built.
class ResponseReader {
 public:
  using json = nlohmann::json;
  explicit ResponseReader(ScanResponse& out) : out_(out) {}

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  // The parser itself refuses a number too large for a double.
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v); }
  bool string(json::string_t& s) {
    if (depth_ == 0) return topLevel("string");
    if (depth_ == 1 && field_) {
      if (field_->kind != FieldKind::String) {
        wrongType("string");
      } else if (s.size() > kMaxAnswerText) {
        typeError("member \"" + std::string(field_->name) + "\": a text of " + std::to_string(s.size()) +
                  " bytes, more than " + std::to_string(kMaxAnswerText));
      } else {
        out_.*(field_->text) = std::move(s);
      }
      field_ = nullptr;
    }
    return true;
  }
  bool binary(json::binary_t&) { return scalar("binary"); }
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { --depth_; return true; }
  bool end_array() { --depth_; return true; }
  bool key(json::string_t& k) {
    if (depth_ == 1) field_ = takeField(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The parser quotes the token it failed in, which can be most of the body.
    syntaxError_ = excerpt(ex.what());
    return false;
  }

  const std::string& syntaxError() const { return syntaxError_; }
  const std::string& typeError() const { return typeError_; }

 private:
  // The field whose value the member named `key` is, or nullptr when that
  // member matches no field or does not take the field over. Field names are
  // distinct in lower-case ASCII, so a name matches one field at most.
  const Field* takeField(std::string_view key) {
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      const support::NameMatch next = support::matchMemberName(key, kFields[i].name);
      if (next == support::NameMatch::None) continue;
      if (!support::takesOver(kPrecedence, held_[i], next)) return nullptr;
      held_[i] = next;
      return &kFields[i];
    }
    return nullptr;
  }

  bool number(double v) {
    if (depth_ == 0) return topLevel("number");
    if (depth_ == 1 && field_) {
      if (field_->kind == FieldKind::Number) {
        out_.*(field_->number) = v;
      } else {
        wrongType("number");
      }
      field_ = nullptr;
    }
    return true;
  }

  // A scalar other than a string or a number; null leaves the field as it
  // is, and a top-level null leaves the whole answer empty.
  bool scalar(std::string_view kind) {
    bool isNull = kind == "null";
    if (depth_ == 0) return isNull || topLevel(kind);
    if (depth_ == 1 && field_) {
      if (!isNull) wrongType(kind);
      field_ = nullptr;
    }
    return true;
  }

  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "object") topLevel(kind);
    if (depth_ == 1 && field_) {
      wrongType(kind);
      field_ = nullptr;
    }
    ++depth_;
    return true;
  }

  bool topLevel(std::string_view kind) {
    typeError("cannot read a JSON " + std::string(kind) + " as a scan response object");
    return true;
  }
  void wrongType(std::string_view kind) {
    const char* want = field_->kind == FieldKind::String ? "string" : "number";
    typeError("member \"" + std::string(field_->name) + "\": cannot read a JSON " + std::string(kind) +
              " as a " + want);
  }
  void typeError(std::string text) {
    if (typeError_.empty()) typeError_ = std::move(text);
  }

  ScanResponse& out_;
  int depth_ = 0;
  const Field* field_ = nullptr;
  std::array<support::NameMatch, std::size(kFields)> held_{};  // how each field's member matched
  std::string syntaxError_;
  std::string typeError_;
};

}  // namespace

support::Result<ScanResponse> unmarshalScanResponse(std::string_view body) {
  ScanResponse resp;
  ResponseReader reader(resp);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception& ex) {  // allocation failure inside the parser
    return support::Error(ex.what());
  }
  // A syntax error anywhere outranks a type error met before it: a text that
  // is not JSON is reported as such.
  if (!ok) return support::Error(reader.syntaxError().empty() ? "invalid JSON" : reader.syntaxError());
  if (!reader.typeError().empty()) return support::Error(reader.typeError());
  return resp;
}

}  // namespace brastow::client
