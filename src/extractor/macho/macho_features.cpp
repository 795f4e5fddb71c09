// Placeholder body until the Mach-O reader lands: every file is rejected.
#include "extractor/extract.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor {
PEResult ExtractMachO(support::Bytes data) {
  PEResult r;
  r.FileSize = static_cast<std::int64_t>(data.size());
  r.SHA256 = support::Sha256Hex(data);
  r.Error = support::Error("not built yet").wrap("Mach-O parse error");
  return r;
}
}  // namespace brastow::extractor
