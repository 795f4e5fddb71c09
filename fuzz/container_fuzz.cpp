// Any bytes as a container: libarchive's readers as the unpacking child runs
// them (every format the scan recognises, nested containers opened in turn,
// the limits scaled down so that one input stays quick), and the records
// they give read back as the scanning process reads them. Nothing may crash,
// the records must always frame correctly, end with the summary, and carry
// only executables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "container/framing.hpp"
#include "container/unpack.hpp"
#include "extractor/formats.hpp"

namespace {

using namespace brastow::container;

class ReaderSink : public RecordSink {
 public:
  explicit ReaderSink(FrameReader& r) : reader_(r) {}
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
  UnpackOptions o;
  o.name = "input.tar.gz";
  o.limits.maxMemberBytes = 4 << 20;
  o.limits.maxTotalBytes = 16 << 20;
  o.limits.maxHeldBytes = 8 << 20;
  o.limits.maxMembers = 2000;
  o.password = "infected";
  FrameHandlers h;
  h.member = [](const MemberPath& path, brastow::support::Bytes content) {
    const auto* f = brastow::extractor::recogniseContent(content);
    if (path.empty() || content.size() < 4 || f == nullptr || f->kind != brastow::extractor::ContentKind::Executable) std::abort();
    return true;
  };
  FrameReader reader(o.limits.maxMemberBytes, o.limits.maxDepth, h);
  ReaderSink sink(reader);
  // An exact-size copy, so reads past the end are caught.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  unpackMemory(brastow::support::Bytes(buf.get(), size), o, sink);
  if (!reader.summarised() || reader.midRecord() || reader.error()) std::abort();
  return 0;
}
