// libFuzzer target: any bytes through the ELF extractor. The result must be
// consistent whatever the input: a digest and size always, and either an error
// with the reader's prefix or a vector, never both.
#include <cstdint>
#include <cstdlib>

#include "extractor/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const brastow::extractor::PEResult r = brastow::extractor::ExtractELF({data, size});
  if (r.FileSize != static_cast<std::int64_t>(size) || r.SHA256.size() != 64) std::abort();
  if (r.Error) {
    if (r.Features || r.Error->text().rfind("ELF parse error: ", 0) != 0) std::abort();
  } else if (!r.Features) {
    std::abort();
  }
  return 0;
}
