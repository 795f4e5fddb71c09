#include "scan/row_text.hpp"

#include "support/utf8.hpp"

namespace brastow::scan {

void writeScanEntry(support::JsonWriter& w, const ScanEntry& e) {
  w.beginObject()
      .key("Path").string(e.Path);
  // Only a member's row has it: a file's row stays as it always was.
  if (!e.Member.empty()) {
    w.key("Member").beginArray();
    for (const std::string& m : e.Member) w.string(m);
    w.endArray();
  }
  w.key("FileName").string(e.FileName)
      .key("Status").string(e.Status)
      .key("Score").number(e.Score)
      .key("Detail").string(e.Detail)
      .endObject();
}

namespace {

// What a spreadsheet reads as the start of a formula (a tab or carriage
// return before one is skipped by some), so a field that a file name or the
// service can make begin with one of them could run as a formula in whoever
// opens the export.
bool formulaLead(std::string_view field) {
  return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

void appendCsvField(std::string& out, std::string_view field) {
  const bool formula = formulaLead(field);
  if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  // A leading apostrophe makes a spreadsheet take the rest as text, and shows
  // nothing of itself.
  if (formula) out.push_back('\'');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// A file name can hold anything but a separator and NUL; these are what a
// terminal would act on instead of showing.
bool unsafeOnTerminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
         // Bidirectional embeddings, overrides and isolates reorder what
         // follows them: a name could pass for another one.
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

}  // namespace

std::string csvMemberValue(const std::vector<std::string>& member) {
  if (member.empty()) return {};
  support::JsonWriter w;
  w.beginArray();
  for (const std::string& m : member) w.string(m);
  w.endArray();
  return w.text();
}

void appendCsvRow(std::string& out, const ScanEntry& e, std::string (*shown)(std::string_view)) {
  auto field = [&](std::string_view text) {
    if (shown == nullptr) return appendCsvField(out, text);
    appendCsvField(out, shown(text));
  };
  field(e.Path);
  out.push_back(',');
  field(e.FileName);
  out.push_back(',');
  field(e.Status);
  out.push_back(',');
  // Scores are finite: the service answer's reader refuses any other number.
  (void)support::appendJsonNumber(out, e.Score);
  out.push_back(',');
  field(e.Detail);
  out.push_back(',');
  field(csvMemberValue(e.Member));
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const support::Utf8Char c = support::decodeUtf8(text, i);
    if (!c.valid || unsafeOnTerminal(c.codePoint)) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace brastow::scan
