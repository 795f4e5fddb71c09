#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "extractor/pe/lowercase_table.hpp"

namespace brastow::extractor::pe {
namespace {

TEST(SimpleLowercase, SpotChecks) {
  const struct {
    char32_t in, out;
  } cases[] = {
      {U'A', U'a'},       {U'Z', U'z'},       {U'a', U'a'},      {U'@', U'@'},
      {0x00C9, 0x00E9},   // É
      {0x00D7, 0x00D7},   // multiplication sign, inside the Latin-1 letters
      {0x0130, 0x0069},   // İ: the simple mapping is plain i
      {0x0100, 0x0101},   {0x0101, 0x0101},  // alternating pair
      {0x0178, 0x00FF},   // Ÿ
      {0x0391, 0x03B1},   {0x03A3, 0x03C3},  {0x03C2, 0x03C2},  // Greek
      {0x0410, 0x0430},   // Cyrillic
      {0x212A, 0x006B},   // Kelvin sign
      {0x1E9E, 0x00DF},   // capital sharp s
      {0xFF21, 0xFF41},   // fullwidth A
      {0x10400, 0x10428}, // Deseret
      {0x4E00, 0x4E00},   {0xFFFD, 0xFFFD},  {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<std::uint32_t>(simpleLowercase(c.in)), static_cast<std::uint32_t>(c.out))
        << std::hex << static_cast<std::uint32_t>(c.in);
}

// The committed table against the database it was generated from, where the
// machine has it.
TEST(SimpleLowercase, MatchesUnicodeData) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  if (!in) GTEST_SKIP() << "UnicodeData.txt not installed";
  std::vector<char32_t> expected(0x110000);
  for (char32_t c = 0; c < 0x110000; ++c) expected[c] = c;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ';');) fields.push_back(f);
    if (fields.size() > 13 && !fields[13].empty())
      expected[std::stoul(fields[0], nullptr, 16)] = static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
  }
  std::size_t wrong = 0;
  for (char32_t c = 0; c < 0x110000; ++c)
    if (simpleLowercase(c) != expected[c] && ++wrong < 5)
      ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(c);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace brastow::extractor::pe
