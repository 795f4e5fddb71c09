#pragma once
// The content of one section as the readers hand it to the feature steps: the
// bytes themselves, or a compressed stream with the size it inflates to. Every
// format's reader returns its section content in this one shape, so the steps
// that count or hash a content never ask which format it came from.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "extractor/limits.hpp"
#include "support/byte_reader.hpp"
#include "support/error.hpp"

namespace brastow::extractor {

enum class Codec { None, Zlib, Zstd };

// Where a section's content comes from: `input` is the content itself (Codec::None)
// or the compressed stream that inflates to exactly `size` bytes.
struct ContentSource {
  Codec codec = Codec::None;
  support::Bytes input;
  std::uint64_t size = 0;
};

// Receives a content in order, in chunks of at most kChunkSize bytes when inflated.
using ByteSink = std::function<void(support::Bytes)>;
inline constexpr std::size_t kChunkSize = 64 * 1024;

// Streams `src` into `sink`: exactly src.size bytes or an error. Output beyond
// the declared size is never delivered (decompression stops at the size); a
// stream that ends or breaks before the size is a fault.
support::Result<void> deliverContent(const ContentSource& src, const ByteSink& sink);

}  // namespace brastow::extractor
