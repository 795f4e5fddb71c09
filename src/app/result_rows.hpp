#pragma once
// The result rows of a scan: appended one at a time by the scan task and read
// by the results route while the scan goes on.
//
// Rows live in blocks of fixed capacity. A block never moves, and a row in it
// is never changed once written, so a reader takes under the agent's lock no
// more than the pointers to the blocks it wants and the count of rows, and
// reads the rows themselves after releasing the lock, while the scan appends
// beside them.
// Dropping the rows (a new scan) lets go of the blocks; a reader that still
// holds some keeps them alive until it is done.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/row_text.hpp"
#include "scan/scan.hpp"

namespace brastow::app {

// The rows are the scan's own result rows.
using scan::ScanEntry;

class ResultRows {
 public:
  static constexpr std::size_t kBlockRows = 4096;
  using Block = std::array<ScanEntry, kBlockRows>;

  // Some consecutive rows, readable without any lock.
  class Slice {
   public:
    std::size_t size() const { return count_; }
    template <class F>
    void forEach(F&& f) const {
      std::size_t at = first_, left = count_;
      for (const auto& block : blocks_) {
        for (; at < kBlockRows && left > 0; ++at, --left) f((*block)[at]);
        at = 0;
      }
    }

   private:
    friend class ResultRows;
    std::vector<std::shared_ptr<const Block>> blocks_;
    std::size_t first_ = 0;  // the first row's place in blocks_[0]
    std::size_t count_ = 0;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ScanEntry& operator[](std::size_t i) const { return (*blocks_[i / kBlockRows])[i % kBlockRows]; }

  void push_back(ScanEntry entry);
  void clear();
  // The rows from index `from` to the end; none when `from` is at or past it.
  // Costs one pointer per block of the rows, never a copy of a row.
  Slice from(std::size_t from) const;

 private:
  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t size_ = 0;
};

// The two texts brastow-scan writes rows in, for a download of the rows.
enum class ExportFormat { Csv, Jsonl };

// The whole text of `rows`: csv by RFC 4180 (the header
// Path,FileName,Status,Score,Detail,Member, CR LF line ends, a field quoted
// when it holds a comma, quote or line break, Score as JSON writes it), or one
// results-route row object per line.
std::string exportText(const ResultRows::Slice& rows, ExportFormat format);

// How rows are written is the scan layer's, shared with brastow-scan.
using scan::appendCsvRow;
using scan::csvMemberValue;
using scan::kCsvHeader;
using scan::writeScanEntry;

}  // namespace brastow::app
