// Feeds arbitrary bytes, made to start with "MZ" as the scan guarantees, to the
// PE extractor. On small inputs the imported-symbol count is also checked
// against the plain walk it must equal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extractor/extract.hpp"
#include "extractor/pe/pe_features.hpp"
#include "pe/import_walk_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(data, data + size);
  if (file.size() < 4) file.resize(4);
  file[0] = 'M';
  file[1] = 'Z';
  const brastow::support::Bytes bytes(file);

  const auto r = brastow::extractor::ExtractPE(bytes);
  if (r.SHA256.size() != 64 || bool(r.Error) == bool(r.Features)) std::abort();

  if (auto pe = brastow::extractor::pe::parse(bytes); pe.has_value()) {
    for (const auto& s : pe->sections()) (void)pe->content(s);
    if (size <= 8192 &&
        brastow::extractor::pe::countImportedSymbols(*pe) != brastow::test::referenceImportCount(*pe))
      std::abort();
  }
  return 0;
}
