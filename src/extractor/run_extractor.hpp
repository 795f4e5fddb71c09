#pragma once
// The common frame of ExtractPE, ExtractELF and ExtractMachO: the size first;
// then the format's reader; on its rejection the digest and the reader's text
// under the format's prefix, and no vector; otherwise one new vector whose
// byte and string groups (and the digest) come from the whole content, handed
// with the parsed file to the format's own steps. The parsed file lives only
// for the call.

#include <memory>
#include <optional>
#include <utility>

#include "extractor/content_stats.hpp"
#include "extractor/extract.hpp"
#include "support/expects.hpp"
#include "support/sha256.hpp"

namespace brastow::extractor {

// parse: Bytes -> support::Result<File>; fill: (const File&, FeatureVector&,
// double fileEntropy, const ChunkCounts&) -> void, where the chunk counts of
// the content serve the entropy of its sections.
// `started`, when not null, is the digest of `data` already under way.
template <class Parse, class Fill>
PEResult runExtractor(support::Bytes data, DigestTask* started, const char* parseErrorPrefix, Parse&& parse,
                      Fill&& fill) {
  BRASTOW_EXPECTS(started == nullptr ||
                  (started->data().data() == data.data() && started->data().size() == data.size()));
  PEResult result;
  result.FileSize = static_cast<std::int64_t>(data.size());
  auto parsed = std::forward<Parse>(parse)(data);
  if (!parsed) {
    result.SHA256 = started != nullptr ? started->get() : support::Sha256Hex(data);
    result.Error = support::Error(parseErrorPrefix, parsed.error());
    return result;
  }
  // The digest's thread runs through the format's steps too, which read the
  // file again (section entropy) while it hashes.
  std::optional<DigestTask> own;
  DigestTask& digest = started != nullptr ? *started : own.emplace(data);
  auto fv = std::make_unique<FeatureVector>();
  double fileEntropy = 0;
  ChunkCounts chunks;
  fillContentStatistics(data, *fv, fileEntropy, chunks);
  std::forward<Fill>(fill)(*parsed, *fv, fileEntropy, chunks);
  result.SHA256 = digest.get();
  result.Features = std::move(fv);
  return result;
}

}  // namespace brastow::extractor
