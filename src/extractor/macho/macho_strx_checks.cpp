#include "extractor/macho/macho_strx_checks.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "extractor/macho/macho_reader.hpp"
#include "extractor/macho/macho_records.hpp"
#include "support/number_text.hpp"

namespace brastow::extractor::macho {

using support::dec;
using support::Error;
using support::hex;
using support::Result;

namespace {

Error strxError(const StrxChecks::Check& c, std::uint64_t symbol, std::uint32_t strx) {
  return Error("LC_SYMTAB (load command " + dec(c.command) + "): symbol " + dec(symbol) +
               " has n_strx " + hex(strx) + ", not below strsize " + hex(c.strsize));
}

constexpr std::uint64_t kStrxBlock = 64;

}  // namespace

void StrxChecks::add(std::uint32_t symoff, std::uint32_t nsyms, std::uint32_t strsize,
                     std::uint32_t command) {
  if (nsyms == 0 || !checked_) return;
  // Commands repeating the one before them (a common hostile pattern) wait once.
  const bool repeat = !pending_.empty() && pending_.back().symoff == symoff &&
                      pending_.back().nsyms == nsyms && pending_.back().strsize == strsize;
  if (!repeat) pending_.push_back({symoff, nsyms, strsize, command});
  if (pending_.size() == kMaxPendingStrxChecks) {
    checked_ = checkBatch();
    pending_.clear();
  }
}

Result<void> StrxChecks::finish() {
  if (checked_ && !pending_.empty()) checked_ = checkBatch();
  pending_.clear();
  return checked_;
}

// Tables whose entries lie on the same stride are checked together, in one
// sweep over the entries with a stack of running maxima that answers "largest
// n_strx of a range" for each table as the sweep passes its end. The stack
// holds the maxima of blocks of kStrxBlock entries, not of single entries: a
// table of strictly falling n_strx would otherwise keep one index per entry
// (35 MiB for a 100 MiB file); the partial blocks at a range's two ends are
// read directly. Time: the entries covered plus 2 x kStrxBlock per table;
// memory: one record per block.
Result<void> StrxChecks::checkBatch() {
  std::vector<Check>& checks = pending_;
  const std::uint32_t entrySize = entrySize_;
  // Precondition: every entry read lies in the file (each table was checked
  // to, and the sweep reads only between two tables' entries).
  auto value = [&](std::uint64_t pos) { return records::decodeStrx(data_, pos, endian_); };
  auto direct = [&](const Check& c) -> Result<void> {
    for (std::uint32_t k = 0; k < c.nsyms; ++k) {
      std::uint32_t v = value(c.symoff + std::uint64_t{k} * entrySize);
      if (v >= c.strsize) return strxError(c, k, v);
    }
    return {};
  };
  // Commands over the same table need one check; the first of them is the
  // one an error names.
  std::sort(checks.begin(), checks.end(), [](const Check& a, const Check& b) {
    return std::tie(a.symoff, a.nsyms, a.strsize, a.command) <
           std::tie(b.symoff, b.nsyms, b.strsize, b.command);
  });
  checks.erase(std::unique(checks.begin(), checks.end(),
                           [](const Check& a, const Check& b) {
                             return a.symoff == b.symoff && a.nsyms == b.nsyms &&
                                    a.strsize == b.strsize;
                           }),
               checks.end());
  if (checks.size() == 1) return direct(checks[0]);

  // Entry j of residue class r lies at r + j * entrySize.
  auto residue = [&](const Check& c) { return c.symoff % entrySize; };
  auto first = [&](const Check& c) { return c.symoff / entrySize; };
  auto end = [&](const Check& c) { return first(c) + c.nsyms; };
  std::sort(checks.begin(), checks.end(), [&](const Check& a, const Check& b) {
    return residue(a) != residue(b) ? residue(a) < residue(b) : end(a) < end(b);
  });

  // The largest value of a run of entries, at its last place when it occurs
  // more than once (the symbol an error names).
  struct Peak {
    std::uint64_t at;  // entry index relative to lo
    std::uint32_t value;
  };
  std::vector<Peak> stack;  // one per completed block still a maximum: values strictly falling
  for (std::size_t g = 0; g < checks.size();) {
    std::size_t gEnd = g;
    std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
    while (gEnd < checks.size() && residue(checks[gEnd]) == residue(checks[g])) {
      lo = std::min(lo, first(checks[gEnd]));
      hi = std::max(hi, end(checks[gEnd]));
      ++gEnd;
    }
    const std::uint64_t r = residue(checks[g]);
    if (gEnd - g == 1 || hi - lo > std::numeric_limits<std::uint32_t>::max()) {
      for (std::size_t i = g; i < gEnd; ++i)
        if (auto r = direct(checks[i]); !r) return r;
      g = gEnd;
      continue;
    }
    // Every entry between lo and hi lies between two entries that were
    // checked to be inside the file, so the sweep reads inside it too.
    auto at = [&](std::uint64_t rel) { return value(r + (lo + rel) * entrySize); };
    auto peakOf = [&](std::uint64_t from, std::uint64_t to) {  // from < to
      Peak p{from, at(from)};
      for (std::uint64_t k = from + 1; k < to; ++k)
        if (const std::uint32_t v = at(k); v >= p.value) p = {k, v};
      return p;
    };
    stack.clear();
    Peak block{0, 0};
    std::size_t q = g;
    for (std::uint64_t j = 0; j < hi - lo && q < gEnd; ++j) {
      const std::uint32_t v = at(j);
      if (j % kStrxBlock == 0 || v >= block.value) block = {j, v};
      if ((j + 1) % kStrxBlock == 0) {
        while (!stack.empty() && stack.back().value <= block.value) stack.pop_back();
        stack.push_back(block);
      }
      for (; q < gEnd && end(checks[q]) - lo == j + 1; ++q) {
        const std::uint64_t a = first(checks[q]) - lo, last = j;
        const std::uint64_t headEnd = (a / kStrxBlock + 1) * kStrxBlock;
        Peak max;
        if (headEnd > last) {
          max = peakOf(a, last + 1);
        } else {
          // The head block's part, the completed blocks after it, then the
          // tail block's part: a later part wins a tie.
          max = peakOf(a, headEnd);
          auto it = std::lower_bound(stack.begin(), stack.end(), headEnd,
                                     [](const Peak& p, std::uint64_t x) { return p.at < x; });
          if (it != stack.end() && it->value >= max.value) max = *it;
          const Peak tail = peakOf(last / kStrxBlock * kStrxBlock, last + 1);
          if (tail.value >= max.value) max = tail;
        }
        if (max.value >= checks[q].strsize) return strxError(checks[q], max.at - a, max.value);
      }
    }
    g = gEnd;
  }
  return {};
}

}  // namespace brastow::extractor::macho
