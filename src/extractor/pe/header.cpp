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
  h[at::kTimestamp] = static_cast<double>(fh.TimeDateStamp);
  hashStringInto(MachineString(fh.Machine), block(h, at::kMachine));
  for (std::string_view s : FileCharacteristicsStrings(fh.Characteristics))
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
  hashStringInto(SubsystemString(oh.Subsystem), block(h, at::kSubsystem));
  for (std::string_view s : DLLCharacteristicsStrings(oh.DllCharacteristics))
    hashStringInto(s, block(h, at::kDllCharacteristics));
  hashStringInto(MagicString(oh.Magic), block(h, at::kMagic));
  h[at::kMajorImageVersion] = oh.MajorImageVersion;
  h[at::kMinorImageVersion] = oh.MinorImageVersion;
  h[at::kMajorLinkerVersion] = oh.MajorLinkerVersion;
  h[at::kMinorLinkerVersion] = oh.MinorLinkerVersion;
  h[at::kMajorOperatingSystemVersion] = oh.MajorOperatingSystemVersion;
  h[at::kMinorOperatingSystemVersion] = oh.MinorOperatingSystemVersion;
  h[at::kMajorSubsystemVersion] = oh.MajorSubsystemVersion;
  h[at::kMinorSubsystemVersion] = oh.MinorSubsystemVersion;
  h[at::kSizeOfCode] = static_cast<double>(oh.SizeOfCode);
  h[at::kSizeOfHeaders] = static_cast<double>(oh.SizeOfHeaders);
  h[at::kSizeOfHeapCommit] = static_cast<double>(oh.SizeOfHeapCommit);  // full 64 bits for PE32+
  return h;
}

}  // namespace brastow::extractor::pe
