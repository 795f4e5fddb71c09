/*
 * Checks the PE header group: the tables that turn machine, subsystem and magic codes and
 * characteristic bits into names, and the 62-slot array from extractHeaderInfo. Text fields are
 * hashed with HashStrings into blocks of kHashBins slots. Numeric fields run from
 * kMajorImageVersion to the end. The helpers build and extract an image, cut out one block, and
 * hash the expected names the same way.
 */
#include <gtest/gtest.h>

#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/pe/pe_features.hpp"
#include "pe/pe_builder.hpp"

namespace brastow::test {
namespace {

namespace pe = extractor::pe;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string_view>;

namespace at = extractor::layout::pe::header;

// The image is built and extracted; a parse failure is reported and gives an all-zero array.
std::array<double, 62> header(PEBuilder p) {
  const ParsedPE f(p.build());
  EXPECT_TRUE(f.ok()) << f.error();
  return f.ok() ? pe::extractHeaderInfo(f.file()) : std::array<double, 62>{};
}

// Copies the kHashBins slots that begin at `first`.
std::vector<double> block(const std::array<double, 62>& h, std::size_t first) {
  return std::vector<double>(h.begin() + first, h.begin() + first + at::kHashBins);
}

// The expected block for the given texts, hashed into 10 bins.
std::vector<double> hashed(std::vector<std::string> texts) { return extractor::HashStrings(texts, 10); }

TEST(PENames, Tables) {
  // Both code 0 and an unlisted code such as 0x1234 map to "UNKNOWN".
  const std::pair<std::uint16_t, std::string_view> machines[] = {
      {0x0, "UNKNOWN"}, {0x14c, "I386"},   {0x8664, "AMD64"}, {0x1c0, "ARM"},
      {0xaa64, "ARM64"}, {0x9041, "M32R"}, {0x5128, "RISCV128"}, {0x1234, "UNKNOWN"}};
  for (auto [v, name] : machines) EXPECT_EQ(pe::MachineString(v), name) << v;

  // Gaps such as 4, 8 and 15, and 17 past the end, map to "UNKNOWN".
  const std::pair<std::uint16_t, std::string_view> subsystems[] = {
      {0, "UNKNOWN"}, {1, "NATIVE"},  {4, "UNKNOWN"}, {8, "UNKNOWN"}, {14, "XBOX"},
      {15, "UNKNOWN"}, {16, "WINDOWS_BOOT_APPLICATION"}, {17, "UNKNOWN"}};
  for (auto [v, name] : subsystems) EXPECT_EQ(pe::SubsystemString(v), name) << v;

  EXPECT_EQ(pe::MagicString(0x10b), "PE32");
  EXPECT_EQ(pe::MagicString(0x20b), "PE32_PLUS");
  EXPECT_EQ(pe::MagicString(0x107), "UNKNOWN");

  // Names come in ascending bit order, and bits without a name are dropped. 0xffff gives 15 names
  // because 0x0040 has none.
  const std::pair<std::uint16_t, Names> fileChars[] = {
      {0x0102, {"EXECUTABLE_IMAGE", "32BIT_MACHINE"}},
      {0x0040, {}},
      {0x8001, {"RELOCS_STRIPPED", "BYTES_REVERSED_HI"}},
      {0xffff, {"RELOCS_STRIPPED", "EXECUTABLE_IMAGE", "LINE_NUMS_STRIPPED", "LOCAL_SYMS_STRIPPED",
                "AGGRESSIVE_WS_TRIM", "LARGE_ADDRESS_AWARE", "BYTES_REVERSED_LO", "32BIT_MACHINE",
                "DEBUG_STRIPPED", "REMOVABLE_RUN_FROM_SWAP", "NET_RUN_FROM_SWAP", "SYSTEM", "DLL",
                "UP_SYSTEM_ONLY", "BYTES_REVERSED_HI"}},
  };
  for (const auto& [v, names] : fileChars) EXPECT_EQ(pe::FileCharacteristicsStrings(v), names) << v;

  // The low five bits have no names, so 0x001f gives an empty list. 0x0140 is DYNAMIC_BASE (0x40)
  // plus NX_COMPAT (0x100).
  const std::pair<std::uint16_t, Names> dllChars[] = {
      {0x0140, {"DYNAMIC_BASE", "NX_COMPAT"}},
      {0x001f, {}},
      {0xffff, {"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "FORCE_INTEGRITY", "NX_COMPAT", "NO_ISOLATION",
                "NO_SEH", "NO_BIND", "APPCONTAINER", "WDM_DRIVER", "GUARD_CF", "TERMINAL_SERVER_AWARE"}},
  };
  for (const auto& [v, names] : dllChars) EXPECT_EQ(pe::DLLCharacteristicsStrings(v), names) << v;
}

TEST(PEHeader, WithoutOptionalHeader) {
  PEBuilder p;
  p.hasOptionalHeader = false;
  // The largest timestamp must come through as exactly 4294967295.0.
  p.timeDateStamp = 0xffffffff;
  p.characteristics = 0x0040;  // a bit without a name
  const auto h = header(p);
  EXPECT_EQ(h[at::kTimestamp], 4294967295.0);
  EXPECT_EQ(block(h, at::kMachine), hashed({"I386"}));
  // No names at all hash to all zeros, unlike one empty text.
  EXPECT_EQ(block(h, at::kCharacteristics), std::vector<double>(10, 0.0));
  // The subsystem and magic texts are empty: +1 in the first bin of each.
  std::vector<double> emptyText(10, 0.0);
  emptyText[0] = 1;
  EXPECT_EQ(block(h, at::kSubsystem), emptyText);
  EXPECT_EQ(block(h, at::kDllCharacteristics), std::vector<double>(10, 0.0));
  EXPECT_EQ(block(h, at::kMagic), emptyText);
  // Without an optional header, every numeric slot is 0.
  for (std::size_t i = at::kMajorImageVersion; i < at::kCount; ++i) EXPECT_EQ(h[i], 0.0) << i;
}

TEST(PEHeader, PE32AndPE32Plus) {
  for (bool pe64 : {false, true}) {
    SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
    PEBuilder p;
    p.machine = pe64 ? pe::kMachineAMD64 : pe::kMachineI386;
    p.timeDateStamp = 0x12345678;
    // 0x0122 is EXECUTABLE_IMAGE (0x2), LARGE_ADDRESS_AWARE (0x20) and 32BIT_MACHINE (0x100).
    p.characteristics = 0x0122;
    auto& o = p.optional;
    o.magic = pe64 ? pe::kMagicPE32Plus : pe::kMagicPE32;
    // Subsystem 2 must hash as "WINDOWS_GUI".
    o.subsystem = 2;
    // 0x8160 is HIGH_ENTROPY_VA (0x20), DYNAMIC_BASE (0x40), NX_COMPAT (0x100) and
    // TERMINAL_SERVER_AWARE (0x8000).
    o.dllCharacteristics = 0x8160;
    o.majorImageVersion = 10;
    o.minorImageVersion = 11;
    o.majorLinkerVersion = 14;
    o.minorLinkerVersion = 29;
    o.majorOperatingSystemVersion = 6;
    o.minorOperatingSystemVersion = 1;
    o.majorSubsystemVersion = 5;
    o.minorSubsystemVersion = 2;
    // A value with the top bit set checks that the field is read as unsigned.
    o.sizeOfCode = 0xfffffe00;
    o.sizeOfHeaders = 0x400;
    // PE32 stores 32 bits of it; PE32+ all 64, reported in full.
    o.sizeOfHeapCommit = pe64 ? 0x123456789abcdef0ull : 0x1000;
    const auto h = header(p);
    EXPECT_EQ(h[at::kTimestamp], double(0x12345678));
    EXPECT_EQ(block(h, at::kMachine), hashed({pe64 ? "AMD64" : "I386"}));
    EXPECT_EQ(block(h, at::kCharacteristics), hashed({"EXECUTABLE_IMAGE", "LARGE_ADDRESS_AWARE", "32BIT_MACHINE"}));
    EXPECT_EQ(block(h, at::kSubsystem), hashed({"WINDOWS_GUI"}));
    EXPECT_EQ(block(h, at::kDllCharacteristics), hashed({"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"}));
    EXPECT_EQ(block(h, at::kMagic), hashed({pe64 ? "PE32_PLUS" : "PE32"}));
    const std::vector<double> numbers(h.begin() + at::kMajorImageVersion, h.end());
    // The numeric slots are in this order: image, linker, OS and subsystem versions (major, then
    // minor), then code size, header size and heap commit.
    const std::vector<double> want = {10, 11, 14, 29, 6, 1, 5, 2, double(0xfffffe00u), 0x400,
                                      pe64 ? double(0x123456789abcdef0ull) : 4096.0};
    EXPECT_EQ(numbers, want);
  }
}

}  // namespace
}  // namespace brastow::test
