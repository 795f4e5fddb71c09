#include "container/stream_head.hpp"

#include <zlib.h>
#include <zstd.h>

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
  if (name != "gzip" && name != "zstd") return false;
  const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[kStreamHeadBytes]);
  Decoded d;
  const bool ok = name == "gzip" ? gunzip(file, out.get(), d) : unzstd(file, out.get(), d);
  if (!ok) return false;
  // Decided by a full head, or by the whole of a stream that ended with the
  // file. An empty content is the reader's to name.
  if (!(d.size == kStreamHeadBytes || (d.ended && whole)) || d.size == 0) return false;
  return !mightBeOpened(support::Bytes(out.get(), d.size));
}

}  // namespace brastow::container
