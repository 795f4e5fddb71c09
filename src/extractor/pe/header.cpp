#include <span>

#include "extractor/feature_hashing.hpp"
#include "extractor/pe/pe_features.hpp"

namespace brastow::extractor::pe {

namespace {

constexpr std::size_t kBins = 10;

std::span<double> block(std::array<double, 62>& h, std::size_t first) {
  return std::span<double>(h).subspan(first, kBins);
}

}  // namespace

std::array<double, 62> extractHeaderInfo(const PEFile& peFile) {
  std::array<double, 62> h{};
  const FileHeader& fh = peFile.fileHeader;
  h[0] = static_cast<double>(fh.TimeDateStamp);
  hashStringInto(MachineString(fh.Machine), block(h, 1));
  for (std::string_view s : FileCharacteristicsStrings(fh.Characteristics)) hashStringInto(s, block(h, 11));

  if (!peFile.optionalHeader) {
    // Without an optional header the subsystem and magic lists each hold one
    // empty text (which hashes to 0, bin 0), the DLL flags list is empty and
    // the numbers are 0.
    hashStringInto("", block(h, 21));
    hashStringInto("", block(h, 41));
    return h;
  }
  const OptionalHeader& oh = *peFile.optionalHeader;
  hashStringInto(SubsystemString(oh.Subsystem), block(h, 21));
  for (std::string_view s : DLLCharacteristicsStrings(oh.DllCharacteristics)) hashStringInto(s, block(h, 31));
  hashStringInto(MagicString(oh.Magic), block(h, 41));
  h[51] = oh.MajorImageVersion;
  h[52] = oh.MinorImageVersion;
  h[53] = oh.MajorLinkerVersion;
  h[54] = oh.MinorLinkerVersion;
  h[55] = oh.MajorOperatingSystemVersion;
  h[56] = oh.MinorOperatingSystemVersion;
  h[57] = oh.MajorSubsystemVersion;
  h[58] = oh.MinorSubsystemVersion;
  h[59] = static_cast<double>(oh.SizeOfCode);
  h[60] = static_cast<double>(oh.SizeOfHeaders);
  h[61] = static_cast<double>(oh.SizeOfHeapCommit);  // full 64 bits for PE32+
  return h;
}

}  // namespace brastow::extractor::pe
