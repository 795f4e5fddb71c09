// The header group: the COFF time stamp, the names of the header constants
// hashed into their lists, and the optional header's versions and sizes.
#include <span>

#include "extractor/feature_hashing.hpp"
#include "extractor/feature_layout.hpp"
#include "extractor/pe/pe_features.hpp"

namespace brastow::extractor::pe {

namespace {

namespace at = layout::pe::header;

std::span<double> block(std::array<double, 62>& h, std::size_t first) {
  return std::span<double>(h).subspan(first, at::kHashBins);
}

}  // namespace

std::array<double, 62> extractHeaderInfo(const File& peFile) {
  std::array<double, 62> h{};
  const FileHeader& fh = peFile.fileHeader();
  h[at::kTimestamp] = static_cast<double>(fh.timeDateStamp);
  hashStringInto(MachineString(fh.machine), block(h, at::kMachine));
  for (std::string_view s : FileCharacteristicsStrings(fh.characteristics))
    hashStringInto(s, block(h, at::kCharacteristics));

  if (!peFile.optionalHeader()) {
    // Without an optional header the subsystem and magic lists each hold one
    // empty text (which hashes to 0, bin 0), the DLL flags list is empty and
    // the numbers are 0.
    hashStringInto("", block(h, at::kSubsystem));
    hashStringInto("", block(h, at::kMagic));
    return h;
  }
  const OptionalHeader& oh = *peFile.optionalHeader();
  hashStringInto(SubsystemString(oh.subsystem), block(h, at::kSubsystem));
  for (std::string_view s : DLLCharacteristicsStrings(oh.dllCharacteristics))
    hashStringInto(s, block(h, at::kDllCharacteristics));
  hashStringInto(MagicString(oh.magic), block(h, at::kMagic));
  h[at::kMajorImageVersion] = oh.majorImageVersion;
  h[at::kMinorImageVersion] = oh.minorImageVersion;
  h[at::kMajorLinkerVersion] = oh.majorLinkerVersion;
  h[at::kMinorLinkerVersion] = oh.minorLinkerVersion;
  h[at::kMajorOperatingSystemVersion] = oh.majorOperatingSystemVersion;
  h[at::kMinorOperatingSystemVersion] = oh.minorOperatingSystemVersion;
  h[at::kMajorSubsystemVersion] = oh.majorSubsystemVersion;
  h[at::kMinorSubsystemVersion] = oh.minorSubsystemVersion;
  h[at::kSizeOfCode] = static_cast<double>(oh.sizeOfCode);
  h[at::kSizeOfHeaders] = static_cast<double>(oh.sizeOfHeaders);
  h[at::kSizeOfHeapCommit] = static_cast<double>(oh.sizeOfHeapCommit);  // full 64 bits for PE32+
  return h;
}

}  // namespace brastow::extractor::pe
