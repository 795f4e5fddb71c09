/*
 * Checks that ResultRows, which groups its rows by kBlockRows, hands out slices from any index
 * that keep reading their own rows after later additions and after a clear.
 */
#include "app/result_rows.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brastow::app {
namespace {

std::vector<std::string> names(const ResultRows::Slice& s) {
  std::vector<std::string> out;
  s.forEach([&](const ScanEntry& e) { out.push_back(e.FileName); });
  return out;
}

std::vector<std::string> range(std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(ResultRowsTest, SlicesAcrossBlocksOutliveTheRowsThatMadeThem) {
  constexpr std::size_t kBlock = ResultRows::kBlockRows;
  ResultRows rows;
  EXPECT_EQ(rows.from(0).size(), 0u);
  // 2 * kBlock + 1 rows fill two blocks and start a third with one row.
  const std::size_t n = 2 * kBlock + 1;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({"p", std::to_string(i), "benign", 0, ""});
  ASSERT_EQ(rows.size(), n);
  EXPECT_EQ(rows[kBlock].FileName, std::to_string(kBlock));
  // Starts are taken at each block boundary and on either side of it; starts past the end give an
  // empty slice.
  for (const std::size_t from : {std::size_t{0}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, n - 1, n, n + 1})
    EXPECT_EQ(names(rows.from(from)), range(std::min(from, n), n)) << from;

  // A slice taken before more rows and before the list is dropped still reads
  // its own rows, and only those.
  const ResultRows::Slice tail = rows.from(kBlock - 1);
  rows.push_back({"p", "late", "benign", 0, ""});
  rows.clear();
  EXPECT_TRUE(rows.empty());
  rows.push_back({"p", "new", "benign", 0, ""});
  // The slice sees neither the row pushed after it nor the one added after the clear.
  EXPECT_EQ(names(tail), range(kBlock - 1, n));
  EXPECT_EQ(names(rows.from(0)), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace brastow::app
