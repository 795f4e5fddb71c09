// The unpacking child as the Windows scan starts it: once it is confined
// (restricted token at low integrity, a job of one process, its pipes only,
// an empty environment), what a reader taken over by a hostile archive would
// try is refused. Wine enforces neither tokens, integrity levels nor the
// job's process limit, so under Wine only the empty environment is asserted,
// and that the child started under its token and made its attempts.

#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "container/container_reader.hpp"

namespace brastow::container {
namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void put16(std::string& s, std::uint32_t v) { s.append({char(v & 255), char(v >> 8 & 255)}); }
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A zip of stored members, by the format's rules (local headers, the
// central directory, its end record).
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, central;
  for (const auto& [name, data] : members) {
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    put16(out, 10), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, data.size()), put32(out, data.size());
    put16(out, name.size()), put16(out, 0);
    out += name + data;
    central += "PK\x01\x02";
    put16(central, 10), put16(central, 10), put16(central, 0), put16(central, 0), put16(central, 0),
        put16(central, 0);
    put32(central, crc), put32(central, data.size()), put32(central, data.size());
    put16(central, name.size()), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, offset);
    central += name;
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += central + "PK\x05\x06";
  put16(out, 0), put16(out, 0), put16(out, members.size()), put16(out, members.size());
  put32(out, central.size()), put32(out, at), put16(out, 0);
  return out;
}

TEST(ChildConfinementTest, TheConfinedChildCanOpenNothingAndStartNothing) {
  const auto dir = std::filesystem::temp_directory_path() / ("brastow-confine-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const std::string program = "MZ" + std::string(200, 'p');
  {
    std::ofstream f(dir / "in.zip", std::ios::binary);
    f << storedZip({{"a.exe", program}, {"b.exe", program + "b"}});
  }
  SetEnvironmentVariableW(L"BRASTOW_API_KEY", L"secret-key-in-the-environment");
  ContainerOptions o;
  o.unpacker = std::string(BRASTOW_BIN_DIR) + "/brastow-unpack-faulty.exe";
  o.fault = "escape:" + dir.string();
  int members = 0;
  MemberHandlers h;
  h.member = [&](const MemberPath&, support::Bytes) { return ++members, true; };
  const ContainerOutcome out = readContainer((dir / "in.zip").string(), "in.zip", o, h);
  SetEnvironmentVariableW(L"BRASTOW_API_KEY", nullptr);
  EXPECT_FALSE(out.failure) << *out.failure;
  EXPECT_EQ(members, 2);
  std::string said;
  for (const Problem& p : out.problems) said += p.text + "\n";
  // The environment block is the child's own under Wine too.
  EXPECT_NE(said.find("read the API key: refused"), std::string::npos) << said;
  if (underWine()) {
    // The attempts were made, by a child started under its restricted token.
    EXPECT_NE(said.find("create a file: "), std::string::npos) << said;
    EXPECT_NE(said.find("start a process: "), std::string::npos) << said;
  } else {
    EXPECT_NE(said.find("create a file: refused"), std::string::npos) << said;
    EXPECT_NE(said.find("start a process: refused"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(dir / "created"));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace brastow::container
