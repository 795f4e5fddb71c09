/*
 * Streams one section's content into a sink, either handing over the raw bytes at once or
 * inflating a zlib or zstd stream through one reused kChunkSize buffer. deliverContent picks the
 * path by codec. Each inflater never asks for more than the declared size minus what it has
 * already delivered, so decompression stops at that size. A stream that breaks or ends early gives
 * an error naming how many bytes were reached.
 */
#include "extractor/section_content.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/number_text.hpp"

namespace brastow::extractor {

using support::Bytes;
using support::dec;
using support::Error;
using support::Result;

namespace {

// Delivers at most size bytes; once inflateInit succeeds, inflateEnd runs on every return path.
Result<void> inflateZlib(Bytes in, std::uint64_t size, const ByteSink& sink) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error("zlib: cannot initialise the decompressor");
  std::vector<std::uint8_t> buf(kChunkSize);
  std::uint64_t done = 0;
  std::size_t consumed = 0;
  int ret = Z_OK;
  while (done < size) {
    if (zs.avail_in == 0 && consumed < in.size()) {
      // avail_in is 32-bit; feed the input in pieces.
      const std::size_t piece = std::min<std::size_t>(in.size() - consumed, 1u << 30);
      zs.next_in = const_cast<Bytef*>(in.data() + consumed);
      zs.avail_in = static_cast<uInt>(piece);
      consumed += piece;
    }
    // Capping each request at size - done stops inflation exactly at the declared size; for
    // example, size 100000 gives requests of 65536 and then 34464.
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), size - done);
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(want);
    ret = inflate(&zs, Z_NO_FLUSH);
    const std::uint64_t got = want - zs.avail_out;
    if (got > 0) sink(Bytes(buf.data(), static_cast<std::size_t>(got)));
    done += got;
    if (ret == Z_STREAM_END) break;
    // Z_BUF_ERROR with no output after all input has been fed means the stream is cut short;
    // leaving the loop lets the size check below report it.
    if (ret == Z_BUF_ERROR && got == 0 && zs.avail_in == 0 && consumed == in.size()) break;
    if (ret != Z_OK) {
      Error e("zlib: " + std::string(zs.msg ? zs.msg : "corrupt stream") + " after " + dec(done) +
              " bytes");
      inflateEnd(&zs);
      return e;
    }
  }
  inflateEnd(&zs);
  if (done < size)
    return Error("zlib: stream ends after " + dec(done) + " of " + dec(size) + " bytes");
  return {};
}

// kMaxZstdWindowLog limits the window a frame may demand, and the unique_ptr frees the context on
// every return.
Result<void> inflateZstd(Bytes in, std::uint64_t size, const ByteSink& sink) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx || ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog)))
    return Error("zstd: cannot initialise the decompressor");
  std::vector<std::uint8_t> buf(kChunkSize);
  ZSTD_inBuffer zin{in.data(), in.size(), 0};
  std::uint64_t done = 0;
  while (done < size) {
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), size - done);
    ZSTD_outBuffer zout{buf.data(), static_cast<std::size_t>(want), 0};
    const std::size_t before = zin.pos;
    const std::size_t r = ZSTD_decompressStream(ctx.get(), &zout, &zin);
    if (ZSTD_isError(r))
      return Error("zstd: " + std::string(ZSTD_getErrorName(r)) + " after " + dec(done) +
                   " bytes");
    if (zout.pos > 0) sink(Bytes(buf.data(), zout.pos));
    done += zout.pos;
    // No output and no input taken: the stream has nothing more to give.
    if (zout.pos == 0 && zin.pos == before) break;
  }
  if (done < size)
    return Error("zstd: stream ends after " + dec(done) + " of " + dec(size) + " bytes");
  return {};
}

}  // namespace

Result<void> deliverContent(const ContentSource& src, const ByteSink& sink) {
  switch (src.codec) {
    case Codec::None:
      if (!src.input.empty()) sink(src.input);
      return {};
    case Codec::Zlib:
      return inflateZlib(src.input, src.size, sink);
    case Codec::Zstd:
      return inflateZstd(src.input, src.size, sink);
  }
  return {};
}

}  // namespace brastow::extractor
