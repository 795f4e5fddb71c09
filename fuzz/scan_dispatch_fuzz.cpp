// Any bytes as the content of a scanned file: the small check, the choice of
// extractor by the leading bytes and the extractor itself never crash, and
// every outcome is a finished row or a full feature vector.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "scan/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brastow::scan;
  // An exact-size buffer, as the read gives, so reads past the end are caught.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  Examined ex;
  ex.row.Path = "fuzz/input";
  ex.row.FileName = "input";
  ex.content = FileBytes(std::move(buf), size);
  classifyContent(ex);
  if (ex.finished) {
    if (ex.row.Status != "skipped" && ex.row.Status != "error") std::abort();
    if (ex.row.Detail.empty()) std::abort();
  } else if (!ex.extracted || !ex.result.Features || ex.result.Features->ToSlice().size() != 2381) {
    std::abort();
  }
  return 0;
}
