#include "container/stream_head.hpp"

#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
// The Windows build links bzip2's static library, whose header would
// otherwise declare its functions as pointers into a DLL.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#define BZ_EXPORT
#endif
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace brastow::container {
namespace {

bool startsWith(support::Bytes b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

// A tar header: the reader takes any first block whose checksum holds (or
// a block of zeros, an empty archive), with or without the "ustar" magic.
bool tarHeader(support::Bytes b) {
  if (b.size() < 512) return false;
  bool zeros = true;
  for (std::size_t i = 0; i < 512 && zeros; ++i) zeros = b[i] == 0;
  if (zeros) return true;
  std::uint64_t stated = 0;
  std::size_t i = 148;
  while (i < 156 && (b[i] == ' ' || b[i] == 0)) ++i;
  bool digits = false;
  for (; i < 156 && b[i] >= '0' && b[i] <= '7'; ++i, digits = true) stated = stated * 8 + (b[i] - '0');
  if (!digits) return false;
  // Both the unsigned sum and the signed one that old tars wrote.
  std::int64_t sumSigned = 0;
  std::uint64_t sumUnsigned = 0;
  for (std::size_t k = 0; k < 512; ++k) {
    const std::uint8_t c = (k >= 148 && k < 156) ? ' ' : b[k];
    sumUnsigned += c;
    sumSigned += static_cast<std::int8_t>(c);
  }
  return stated == sumUnsigned || static_cast<std::int64_t>(stated) == sumSigned;
}

// A raw LZMA stream has no magic: the reader's filter takes a properties
// byte up to 224 followed by one of the usual dictionary sizes.
bool lzmaAlone(support::Bytes b) {
  if (b.size() < 13 || b[0] > 224) return false;
  const std::uint32_t dict = support::loadUnchecked<std::uint32_t>(b.data() + 1, support::Endian::Little);
  for (int n = 12; n <= 31; ++n) {
    const std::uint64_t p = std::uint64_t{1} << n;
    if (dict == p || dict == p + p / 2) return true;
  }
  return false;
}

// A uuencoded file: a "begin NNN " (or "begin-base64 NNN ") line anywhere
// in the first 128 KiB.
bool uuBegin(support::Bytes b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view line = text.substr(at);
    for (const std::string_view begin : {std::string_view("begin "), std::string_view("begin-base64 ")}) {
      if (line.size() >= begin.size() + 4 && line.substr(0, begin.size()) == begin) {
        const std::string_view mode = line.substr(begin.size(), 4);
        if (mode[0] >= '0' && mode[0] <= '7' && mode[1] >= '0' && mode[1] <= '7' && mode[2] >= '0' &&
            mode[2] <= '7' && mode[3] == ' ')
          return true;
      }
    }
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

// The head decoded, up to kStreamHeadBytes; `ended` when the stream ended
// exactly at the end of the input. False when it could not be decoded.
struct Decoded {
  std::size_t size = 0;
  bool ended = false;
};

bool gunzip(support::Bytes in, std::uint8_t* out, Decoded& d) {
  z_stream z{};
  // 16 + 15: a gzip wrapper only, its header and trailer checked.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out;
  z.avail_out = static_cast<uInt>(kStreamHeadBytes);
  int r = Z_OK;
  while (r == Z_OK && z.avail_out > 0 && z.avail_in > 0) r = inflate(&z, Z_NO_FLUSH);
  d.size = kStreamHeadBytes - z.avail_out;
  // A second member after the first (the reader reads on into it) or bytes
  // after the trailer: not this decoder's to judge.
  d.ended = r == Z_STREAM_END && z.avail_in == 0;
  const bool ok = r == Z_STREAM_END ? z.avail_in == 0 : (r == Z_OK || r == Z_BUF_ERROR);
  inflateEnd(&z);
  return ok;
}

bool unzstd(support::Bytes in, std::uint8_t* out, Decoded& d) {
  struct Free {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
  // The decoder's window is allocated whole: a frame that asks for more
  // than 4 MiB is handed on rather than given it here.
  if (!ctx || ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 22))) return false;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out, kStreamHeadBytes, 0};
  std::size_t r = 1;
  while (dst.pos < dst.size && src.pos < src.size) {
    r = ZSTD_decompressStream(ctx.get(), &dst, &src);
    if (ZSTD_isError(r)) return false;
    if (r == 0) break;  // a frame ended
  }
  d.size = dst.pos;
  d.ended = r == 0 && src.pos == src.size;
  // Another frame after the first: handed on.
  return r != 0 || src.pos == src.size;
}

// The largest dictionary or window any of these decoders is given here; a
// stream that asks for more is handed on rather than given it.
constexpr std::uint64_t kDictionaryBytes = 8u << 20;

// An xz stream, block by block, so that each block's filters are seen: only
// a plain LZMA2 chain (what xz writes unless told otherwise) is decoded
// here; branch filters and delta chains, which the two liblzma builds may
// not share, are handed on. The index and footer are checked as the
// stream decoder checks them.
bool unxz(support::Bytes in, std::uint8_t* out, Decoded& d) {
  if (in.size() < LZMA_STREAM_HEADER_SIZE) return false;
  lzma_stream_flags head{};
  if (lzma_stream_header_decode(&head, in.data()) != LZMA_OK) return false;
  struct FreeHash {
    void operator()(lzma_index_hash* h) const { lzma_index_hash_end(h, nullptr); }
  };
  std::unique_ptr<lzma_index_hash, FreeHash> hash(lzma_index_hash_init(nullptr, nullptr));
  if (!hash) return false;
  std::size_t pos = LZMA_STREAM_HEADER_SIZE;
  // Each block takes at least a header's eight bytes; this many without
  // the head filled is no stream worth deciding here.
  constexpr int kBlockBudget = 4096;
  for (int block = 0;; ++block) {
    if (block == kBlockBudget || pos >= in.size()) return false;
    if (in[pos] == 0) break;  // the index
    lzma_block b{};
    b.version = 1;
    b.check = head.check;
    b.header_size = lzma_block_header_size_decode(in[pos]);
    if (in.size() - pos < b.header_size) return false;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    b.filters = filters;
    if (lzma_block_header_decode(&b, nullptr, in.data() + pos) != LZMA_OK) return false;
    const bool plain = filters[0].id == LZMA_FILTER_LZMA2 && filters[1].id == LZMA_VLI_UNKNOWN &&
                       static_cast<const lzma_options_lzma*>(filters[0].options)->dict_size <= kDictionaryBytes;
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret r = plain ? lzma_block_decoder(&s, &b) : LZMA_OPTIONS_ERROR;
    lzma_filters_free(filters, nullptr);
    if (r != LZMA_OK) {
      lzma_end(&s);
      return false;
    }
    pos += b.header_size;
    s.next_in = in.data() + pos;
    s.avail_in = in.size() - pos;
    s.next_out = out + d.size;
    s.avail_out = kStreamHeadBytes - d.size;
    while (r == LZMA_OK && s.avail_out > 0) r = lzma_code(&s, LZMA_RUN);
    d.size = kStreamHeadBytes - s.avail_out;
    pos = in.size() - s.avail_in;
    lzma_end(&s);
    if (r == LZMA_OK) return s.avail_out == 0;  // the head is full
    if (r != LZMA_STREAM_END) return false;
    if (lzma_index_hash_append(hash.get(), lzma_block_unpadded_size(&b), b.uncompressed_size) != LZMA_OK)
      return false;
  }
  if (lzma_index_hash_decode(hash.get(), in.data(), &pos, in.size()) != LZMA_STREAM_END) return false;
  lzma_stream_flags foot{};
  if (in.size() - pos < LZMA_STREAM_HEADER_SIZE ||
      lzma_stream_footer_decode(&foot, in.data() + pos) != LZMA_OK ||
      lzma_stream_flags_compare(&head, &foot) != LZMA_OK ||
      foot.backward_size != lzma_index_hash_size(hash.get()))
    return false;
  pos += LZMA_STREAM_HEADER_SIZE;
  // Padding or a second stream after the first: handed on.
  d.ended = pos == in.size();
  return d.ended;
}

bool bunzip2(support::Bytes in, std::uint8_t* out, Decoded& d) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return false;
  // bzip2 counts in unsigned int; a longer input is only given its head.
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  z.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), 1u << 30));
  z.next_out = reinterpret_cast<char*>(out);
  z.avail_out = static_cast<unsigned>(kStreamHeadBytes);
  int r = BZ_OK;
  while (r == BZ_OK && z.avail_out > 0) {
    const unsigned before = z.avail_in + z.avail_out;
    r = BZ2_bzDecompress(&z);
    if (r == BZ_OK && z.avail_in + z.avail_out == before) break;  // wants more input
  }
  d.size = kStreamHeadBytes - z.avail_out;
  // A second stream after the first (the reader reads on into it) or bytes
  // after the end: handed on.
  d.ended = r == BZ_STREAM_END && z.avail_in == 0 && in.size() < (1u << 30);
  const bool ok = r == BZ_STREAM_END ? d.ended : r == BZ_OK;
  BZ2_bzDecompressEnd(&z);
  return ok;
}

// One lz4 frame. Legacy frames and skippable frames are not what the
// table names lz4; a frame that needs a dictionary is handed on.
bool unlz4(support::Bytes in, std::uint8_t* out, Decoded& d) {
  static constexpr std::uint8_t kMagic[] = {0x04, 0x22, 0x4D, 0x18};
  if (in.size() < 7 || std::memcmp(in.data(), kMagic, 4) != 0 || (in[4] & 0x01) != 0) return false;
  struct Free {
    void operator()(LZ4F_dctx* c) const { LZ4F_freeDecompressionContext(c); }
  };
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) return false;
  std::unique_ptr<LZ4F_dctx, Free> ctx(raw);
  std::size_t inPos = 0;
  std::size_t r = 1;
  while (d.size < kStreamHeadBytes) {
    std::size_t src = in.size() - inPos;
    std::size_t dst = kStreamHeadBytes - d.size;
    r = LZ4F_decompress(ctx.get(), out + d.size, &dst, in.data() + inPos, &src, nullptr);
    if (LZ4F_isError(r)) return false;
    inPos += src;
    d.size += dst;
    if (r == 0) break;  // the frame ended
    if (src == 0 && dst == 0) break;  // wants more input
  }
  d.ended = r == 0 && inPos == in.size();
  // Another frame after the first: handed on.
  return r != 0 || d.ended;
}

}  // namespace

bool mightBeOpened(support::Bytes head) {
  if (extractor::recogniseContent(head) != nullptr) return true;
  // Looser than the table: every zip record, a thin ar, afio's cpio, and the
  // compression filters the table does not name.
  static constexpr std::string_view kMagics[] = {
      "PK", "!<thin>\n", "070727", "\x1F\x9D", "LZIP", "\x89LZO\0\r\n\x1A\n", "LRZI", "GRZipII",
      "\xED\xAB\xEE\xDB", "\x02\x21\x4C\x18", "MSCF", "Rar!", "7z\xBC\xAF\x27\x1C", "xar!", "BZh",
  };
  for (const std::string_view m : kMagics)
    if (startsWith(head, m)) return true;
  // lz4 and zstd skippable frames.
  if (head.size() >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18)
    return true;
  return tarHeader(head) || lzmaAlone(head) || uuBegin(head.first(std::min(head.size(), kStreamHeadBytes)));
}

bool plainlyHoldsNothing(const extractor::ContentFormat& format, support::Bytes file, bool whole) {
  const std::string_view name = format.name;
  bool (*decode)(support::Bytes, std::uint8_t*, Decoded&) = nullptr;
  if (name == "gzip") decode = gunzip;
  else if (name == "zstd") decode = unzstd;
  else if (name == "xz") decode = unxz;
  else if (name == "bzip2") decode = bunzip2;
  else if (name == "lz4") decode = unlz4;
  else return false;
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[kStreamHeadBytes]);
  Decoded d;
  const bool ok = decode(file, out.get(), d);
  if (!ok) return false;
  // Decided by a full head, or by the whole of a stream that ended with the
  // file. An empty content is the reader's to name.
  if (!(d.size == kStreamHeadBytes || (d.ended && whole)) || d.size == 0) return false;
  return !mightBeOpened(support::Bytes(out.get(), d.size));
}

}  // namespace brastow::container
