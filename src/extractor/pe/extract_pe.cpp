// ExtractPE: the PE driver. The reader accepts the file, then the steps of
// pe_features.hpp fill the PE groups of the vector.
#include "extractor/extract.hpp"
#include "extractor/pe/pe_features.hpp"
#include "extractor/run_extractor.hpp"

namespace brastow::extractor {

PEResult ExtractPE(support::Bytes data) {
  return runExtractor(data, "PE parse error", pe::parse, [&](const pe::File& peFile, FeatureVector& fv, double, const ChunkCounts& chunks) {
    fv.GeneralFileInfo = pe::extractGeneralInfo(data, peFile);
    fv.HeaderFileInfo = pe::extractHeaderInfo(peFile);
    fv.SectionInfo = pe::extractSectionInfo(peFile, chunks);
    fv.ImportsInfo = pe::extractImportsInfo(peFile);
    fv.ExportsInfo = pe::extractExportsInfo(data, peFile);
    fv.DataDirectories = pe::extractDataDirectories(peFile);
  });
}

}  // namespace brastow::extractor
