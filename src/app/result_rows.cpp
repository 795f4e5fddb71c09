/*
 * Appends rows into fixed blocks of kBlockRows, hands out slices that share those blocks by
 * pointer, and writes a slice as CSV or JSON lines.
 */
#include "app/result_rows.hpp"

#include "support/json_writer.hpp"

namespace brastow::app {

void ResultRows::push_back(ScanEntry entry) {
  // A block is added only when every existing one is full: with 4096-row blocks, the 4097th row
  // (size_ 4096) opens block 1.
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
  // From index 5000 the first row sits in block 1 at place 904, so the slice holds block 1 onward.
  s.blocks_.assign(blocks_.begin() + static_cast<std::ptrdiff_t>(from / kBlockRows), blocks_.end());
  return s;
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
