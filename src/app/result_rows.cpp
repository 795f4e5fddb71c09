#include "app/result_rows.hpp"

#include "app/app.hpp"
#include "support/json_writer.hpp"

namespace brastow::app {

void ResultRows::push_back(ScanEntry entry) {
  if (size_ == blocks_.size() * kBlockRows) blocks_.push_back(std::make_shared<Block>());
  (*blocks_.back())[size_ % kBlockRows] = std::move(entry);
  ++size_;
}

void ResultRows::clear() {
  blocks_.clear();
  size_ = 0;
}

ResultRows::Slice ResultRows::from(std::size_t from) const {
  Slice s;
  if (from >= size_) return s;
  s.first_ = from % kBlockRows;
  s.count_ = size_ - from;
  s.blocks_.assign(blocks_.begin() + static_cast<std::ptrdiff_t>(from / kBlockRows), blocks_.end());
  return s;
}

namespace {

void appendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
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

std::string exportText(const ResultRows::Slice& rows, ExportFormat format) {
  std::string out;
  if (format == ExportFormat::Csv) {
    out = std::string(kCsvHeader) + "\r\n";
    rows.forEach([&](const ScanEntry& e) {
      appendCsvRow(out, e);
      out += "\r\n";
    });
  } else {
    rows.forEach([&](const ScanEntry& e) {
      support::JsonWriter w;
      writeScanEntry(w, e);
      out += w.text();
      out.push_back('\n');
    });
  }
  return out;
}

}  // namespace brastow::app
