#include <memory>

#include "extractor/content_stats.hpp"
#include "extractor/extract.hpp"
#include "extractor/pe/pe_features.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor {

PEResult ExtractPE(support::Bytes data) {
  PEResult result;
  result.FileSize = static_cast<std::int64_t>(data.size());
  auto opened = pe::openPE(data);
  if (!opened) {
    result.SHA256 = support::Sha256Hex(data);
    result.Error = support::Error("PE parse error", opened.error());
    return result;
  }
  const pe::PEFile& peFile = *opened;

  auto fv = std::make_unique<FeatureVector>();
  double fileEntropy = 0;
  // The digest and the byte and string groups come from the whole content.
  result.SHA256 = fillContentGroups(data, *fv, fileEntropy);
  fv->GeneralFileInfo = pe::extractGeneralInfo(data, peFile);
  fv->HeaderFileInfo = pe::extractHeaderInfo(peFile);
  fv->SectionInfo = pe::extractSectionInfo(peFile);
  fv->ImportsInfo = pe::extractImportsInfo(peFile);
  fv->ExportsInfo = pe::extractExportsInfo(data, peFile);
  fv->DataDirectories = pe::extractDataDirectories(peFile);
  result.Features = std::move(fv);
  return result;
}

}  // namespace brastow::extractor
