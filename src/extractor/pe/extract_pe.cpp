// ExtractPE: the PE driver. The reader accepts the file, then the steps of
// pe_features.hpp fill the PE groups of the vector.
#include "extractor/extract.hpp"
#include "extractor/pe/pe_features.hpp"
#include "extractor/run_extractor.hpp"

namespace brastow::extractor {

namespace {

PEResult extract(support::Bytes data, DigestTask* digest) {
  return runExtractor(data, digest, "PE parse error", pe::parse,
                      [&](const pe::File& peFile, FeatureVector& fv, double, const ChunkCounts& chunks) {
    fv.GeneralFileInfo = pe::extractGeneralInfo(data, peFile);
    fv.HeaderFileInfo = pe::extractHeaderInfo(peFile);
    fv.SectionInfo = pe::extractSectionInfo(peFile, chunks);
    fv.ImportsInfo = pe::extractImportsInfo(peFile);
    fv.ExportsInfo = pe::extractExportsInfo(data, peFile);
    fv.DataDirectories = pe::extractDataDirectories(peFile);
  });
}

}  // namespace

PEResult ExtractPE(support::Bytes data) { return extract(data, nullptr); }
PEResult ExtractPE(support::Bytes data, DigestTask& digest) { return extract(data, &digest); }

}  // namespace brastow::extractor
