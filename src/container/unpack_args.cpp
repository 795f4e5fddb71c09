/*
 * Turns UnpackArguments into the unpacking child's command line and parses it back in the child.
 * Each argument is "--key=value". Texts are lowercase hexadecimal, and numbers are decimal.
 * Parsing checks every value against its type's range and some extra bounds, and an unknown or
 * malformed argument fails the whole parse.
 */
#include "container/unpack_args.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace brastow::container {
namespace {

// Each byte becomes two lowercase digits, high half first: byte 0x2F gives "2f", so the output is
// twice the input's length.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Only lowercase digits are accepted, matching hex(); 'A' gives -1 and fails the decode.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An odd length fails. out is cleared first, so a repeated --name replaces rather than appends.
bool unhex(std::string_view s, std::string& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Parses into 64 bits, then rejects anything above the largest value of unsigned T: T(~T(0)) is
// 255 for an 8-bit T, so "256" fails. A sign, trailing characters or an empty value also fail.
template <class T>
bool number(std::string_view s, T& out) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<std::uint64_t>(T(~T(0)))) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

std::vector<std::string> unpackArguments(const UnpackArguments& a) {
  const UnpackLimits& l = a.options.limits;
  std::vector<std::string> args{
      "--name=" + hex(a.options.name),
      "--max-depth=" + std::to_string(l.maxDepth),
      "--max-members=" + std::to_string(l.maxMembers),
      "--max-member-bytes=" + std::to_string(l.maxMemberBytes),
      "--max-total-bytes=" + std::to_string(l.maxTotalBytes),
      "--max-held-bytes=" + std::to_string(l.maxHeldBytes),
      "--memory=" + std::to_string(l.memoryBytes),
      "--cpu=" + std::to_string(l.cpuSeconds),
      "--cpu-per-mib-in=" + std::to_string(l.cpuPerMiBIn.count()),
      "--cpu-per-mib-out=" + std::to_string(l.cpuPerMiBOut.count()),
      "--max-cpu=" + std::to_string(l.maxCpuSeconds),
  };
  // An absent password writes no argument, so the child's optional stays empty; an empty password
  // writes "--password=", which parses to an engaged empty string.
  if (a.options.password) args.push_back("--password=" + hex(*a.options.password));
  if (!a.fault.empty()) args.push_back("--fault=" + a.fault);
  return args;
}

// argv starts after the program name. Keys not given keep UnpackLimits' defaults, and a later
// duplicate overwrites an earlier one.
support::Result<UnpackArguments> parseUnpackArguments(int argc, const char* const* argv) {
  UnpackArguments a;
  UnpackLimits& l = a.options.limits;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (arg.substr(0, 2) != "--" || eq == std::string_view::npos)
      return support::Error("unexpected argument " + std::string(arg));
    const std::string_view key = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    bool ok = false;
    if (key == "name") ok = unhex(value, a.options.name);
    else if (key == "password") ok = unhex(value, a.options.password.emplace());
    else if (key == "max-depth") ok = number(value, l.maxDepth) && l.maxDepth > 0 && l.maxDepth <= 255;
    else if (key == "max-members") ok = number(value, l.maxMembers);
    else if (key == "max-member-bytes") ok = number(value, l.maxMemberBytes) && l.maxMemberBytes < (std::uint64_t{1} << 32) - 1;
    else if (key == "max-total-bytes") ok = number(value, l.maxTotalBytes);
    else if (key == "max-held-bytes") ok = number(value, l.maxHeldBytes);
    else if (key == "memory") ok = number(value, l.memoryBytes);
    else if (key == "cpu") ok = number(value, l.cpuSeconds) && l.cpuSeconds > 0;
    else if (key == "max-cpu") ok = number(value, l.maxCpuSeconds) && l.maxCpuSeconds > 0;
    else if (key == "cpu-per-mib-in" || key == "cpu-per-mib-out") {
      // Parsed as 32 bits, so milliseconds above 4294967295 are rejected.
      std::uint32_t ms = 0;
      ok = number(value, ms);
      (key == "cpu-per-mib-in" ? l.cpuPerMiBIn : l.cpuPerMiBOut) = std::chrono::milliseconds(ms);
    }
    else if (key == "fault") { a.fault = std::string(value); ok = true; }
    // Also reached for an unknown key, since ok stays false.
    if (!ok) return support::Error("bad argument " + std::string(arg));
  }
  return a;
}

}  // namespace brastow::container
