// libFuzzer target: any bytes through the Mach-O extractor, and through the
// reader's accessors one by one, so that every precondition they assert is
// tried on every input the reader accepts. The scan hands the extractor only
// files of at least 4 bytes that begin with a Mach-O prefix, so the fuzzer's
// input is given such a prefix when it lacks one, which keeps the search on
// the load commands instead of the first bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "extractor/extract.hpp"
#include "extractor/macho/macho_reader.hpp"

namespace {

void exercise(brastow::support::Bytes file) {
  auto r = brastow::extractor::ExtractMachO(file);
  if (!r.Error && !r.Features) __builtin_trap();
  auto m = brastow::extractor::macho::parse(file);
  if (!m) return;
  for (const auto& s : m->sections()) (void)m->content(s);
  m->forEachLoadDylib([](std::string_view) {});
  if (const auto& t = m->symtab())
    for (std::uint32_t i = 0; i < t->count(); ++i) (void)t->name(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kPrefixes[3][3] = {{0xFE, 0xED, 0xFA}, {0xCE, 0xFA, 0xED}, {0xCF, 0xFA, 0xED}};
  bool prefixed = false;
  for (const auto& p : kPrefixes) prefixed = prefixed || (size >= 3 && std::memcmp(data, p, 3) == 0);
  if (size >= 4 && prefixed) {
    exercise({data, size});
    return 0;
  }
  std::vector<std::uint8_t> file(data, data + size);
  if (file.size() < 4) file.resize(4, 0);
  std::memcpy(file.data(), kPrefixes[size % 3], 3);
  exercise({file.data(), file.size()});
  return 0;
}
