#include "extractor/pe/section_entropy.hpp"

#include <algorithm>
#include <array>

#include "extractor/byte_stats.hpp"
#include "extractor/counts_math.hpp"

namespace brastow::extractor::pe {

namespace {

// Prefix histograms every kBlock bytes: (file size / kBlock) KiB of counters,
// an eighth of the file, and at most kBlock bytes of counting per section.
constexpr std::uint64_t kBlock = 8192;

// Sections that together cover no more than this many times the file's size
// are counted directly; ordinary files cover each byte at most once.
constexpr std::uint64_t kDirectFactor = 2;

using Counts = std::array<std::uint32_t, 256>;

struct Range {
  std::uint64_t offset;
  std::uint64_t size;
  bool operator<(const Range& o) const {
    return offset != o.offset ? offset < o.offset : size < o.size;
  }
  bool operator==(const Range& o) const = default;
};

void countInto(Counts& c, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ++c[p[i]];
}

class PrefixCounts {
 public:
  explicit PrefixCounts(support::Bytes data) : data_(data) {
    const std::uint64_t n = data.size();
    const std::uint64_t blocks = (n + kBlock - 1) / kBlock;
    marks_.reserve(static_cast<std::size_t>(blocks + 1));
    // Four interleaved tables keep runs of one byte value from stalling on
    // the same counter.
    std::array<Counts, 4> lanes{};
    Counts running{};
    marks_.push_back(running);
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint64_t lo = b * kBlock, hi = std::min(n, lo + kBlock);
      const std::uint8_t* p = data.data() + lo;
      std::size_t len = static_cast<std::size_t>(hi - lo), i = 0;
      for (; i + 4 <= len; i += 4) {
        ++lanes[0][p[i]];
        ++lanes[1][p[i + 1]];
        ++lanes[2][p[i + 2]];
        ++lanes[3][p[i + 3]];
      }
      for (; i < len; ++i) ++lanes[0][p[i]];
      for (std::size_t v = 0; v < 256; ++v) {
        running[v] += lanes[0][v] + lanes[1][v] + lanes[2][v] + lanes[3][v];
        lanes[0][v] = lanes[1][v] = lanes[2][v] = lanes[3][v] = 0;
      }
      marks_.push_back(running);
    }
  }

  // Counts of the bytes before position x (x <= file size), from the nearer
  // of the two marks around it.
  Counts before(std::uint64_t x) const {
    const std::uint64_t n = data_.size();
    const std::uint64_t b = x / kBlock;
    const std::uint64_t lo = b * kBlock;
    if (x == lo) return marks_[static_cast<std::size_t>(b)];
    const std::uint64_t hi = std::min(n, lo + kBlock);
    if (x - lo <= hi - x) {
      Counts c = marks_[static_cast<std::size_t>(b)];
      countInto(c, data_.data() + lo, static_cast<std::size_t>(x - lo));
      return c;
    }
    Counts ahead{};
    countInto(ahead, data_.data() + x, static_cast<std::size_t>(hi - x));
    Counts c = marks_[static_cast<std::size_t>(b + 1)];
    for (std::size_t v = 0; v < 256; ++v) c[v] -= ahead[v];
    return c;
  }

 private:
  support::Bytes data_;
  std::vector<Counts> marks_;
};

}  // namespace

SectionEntropies::SectionEntropies(const File& peFile, const ChunkCounts& chunks)
    : entropy_(peFile.sections().size(), 0.0) {
  const support::Bytes file = peFile.data();
  const auto sections = peFile.sections();
  std::vector<Range> ranges(sections.size(), Range{0, 0});
  std::vector<Range> distinct;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto raw = peFile.content(sections[i]);
    if (!raw || raw->input.empty()) continue;
    ranges[i] = {static_cast<std::uint64_t>(raw->input.data() - file.data()), raw->input.size()};
    distinct.push_back(ranges[i]);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  std::uint64_t covered = 0;
  for (const auto& r : distinct) covered += r.size;
  std::vector<double> values(distinct.size());
  // Counters are 32-bit; files of 4 GiB or more (never passed by the scan)
  // are simply counted directly.
  const bool direct = covered <= kDirectFactor * file.size() + kBlock ||
                      file.size() >= (std::uint64_t{1} << 32);
  if (direct) {
    for (std::size_t k = 0; k < distinct.size(); ++k)
      values[k] = chunks.entropy(file.subspan(static_cast<std::size_t>(distinct[k].offset),
                                              static_cast<std::size_t>(distinct[k].size)));
  } else {
    const PrefixCounts prefix(file);
    for (std::size_t k = 0; k < distinct.size(); ++k) {
      const Counts lo = prefix.before(distinct[k].offset);
      const Counts hi = prefix.before(distinct[k].offset + distinct[k].size);
      std::uint64_t counts[256];
      for (std::size_t v = 0; v < 256; ++v) counts[v] = hi[v] - lo[v];
      values[k] = entropyOfCounts(counts, static_cast<double>(distinct[k].size));
    }
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].size == 0) continue;
    const auto it = std::lower_bound(distinct.begin(), distinct.end(), ranges[i]);
    entropy_[i] = values[static_cast<std::size_t>(it - distinct.begin())];
  }
}

}  // namespace brastow::extractor::pe
