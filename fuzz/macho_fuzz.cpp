// libFuzzer target: any bytes through the Mach-O extractor. The scan hands it
// only files of at least 4 bytes that begin with a Mach-O prefix, so the
// fuzzer's input is given such a prefix when it lacks one, which keeps the
// search on the load commands instead of the first bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "extractor/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kPrefixes[3][3] = {{0xFE, 0xED, 0xFA}, {0xCE, 0xFA, 0xED}, {0xCF, 0xFA, 0xED}};
  bool prefixed = false;
  for (const auto& p : kPrefixes) prefixed = prefixed || (size >= 3 && std::memcmp(data, p, 3) == 0);
  if (size >= 4 && prefixed) {
    auto r = brastow::extractor::ExtractMachO({data, size});
    if (!r.Error && !r.Features) __builtin_trap();
    return 0;
  }
  std::vector<std::uint8_t> file(data, data + size);
  if (file.size() < 4) file.resize(4, 0);
  std::memcpy(file.data(), kPrefixes[size % 3], 3);
  auto r = brastow::extractor::ExtractMachO({file.data(), file.size()});
  if (!r.Error && !r.Features) __builtin_trap();
  return 0;
}
