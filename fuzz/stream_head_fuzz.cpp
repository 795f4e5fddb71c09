// Any bytes as a gzip, zstd, xz, bzip2 or lz4 stream, and as the tail of a
// file: the scanning process's own decoding of a stream's head, checked against the
// reader it stands in for. Whenever it says a stream plainly holds nothing,
// libarchive, reading the same bytes as the unpacking child does, must find
// one member, no executable, nothing nested and no problem. Nothing may
// crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "container/framing.hpp"
#include "container/stream_head.hpp"
#include "container/unpack.hpp"
#include "container/zip_end.hpp"
#include "extractor/formats.hpp"

namespace {

using namespace brastow::container;

class Drop : public RecordSink {
 public:
  explicit Drop(FrameReader& r) : reader_(r) {}
  bool write(std::string_view bytes) override {
    if (!reader_.feed(brastow::support::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
      std::abort();
    return true;
  }

 private:
  FrameReader& reader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  const brastow::support::Bytes bytes(buf.get(), size);
  (void)zipEndRecord(bytes.last(std::min(bytes.size(), kZipTailBytes)), size - std::min(size, kZipTailBytes));
  const brastow::extractor::ContentFormat* f = brastow::extractor::recogniseContent(bytes);
  if (f == nullptr || !plainlyHoldsNothing(*f, bytes, true)) return 0;
  UnpackOptions o;
  o.name = "input.gz";
  o.limits.maxTotalBytes = 64 << 20;
  brastow::container::Summary summary;
  bool problem = false;
  FrameHandlers h;
  h.member = [](const MemberPath&, brastow::support::Bytes) -> bool { std::abort(); };
  h.tooLarge = [](const MemberPath&) -> bool { std::abort(); };
  h.problem = [&](Problem) { problem = true; };
  h.summary = [&](const brastow::container::Summary& s) { summary = s; };
  FrameReader reader(o.limits.maxMemberBytes, o.limits.maxDepth, h);
  Drop sink(reader);
  unpackMemory(bytes, o, sink);
  if (!reader.summarised() || problem || summary.entries != 1 || summary.executables != 0 || summary.containers != 1)
    std::abort();
  return 0;
}
