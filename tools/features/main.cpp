// brastow-features PATH...: what a scan would send, without sending it. Each
// PATH is walked as a scan walks it, each file goes through the scan's own
// local steps, and one JSON object per file is printed on its own line:
// "path", "status" (ok, skipped or error), "detail", "sha256", "file_size"
// and "features" (the 2381 numbers, or null).

#include <cstdio>
#include <string>

#include "app/scan.hpp"
#include "support/json_writer.hpp"
#include "support/sha256.hpp"

namespace {

using brastow::app::Examined;

std::string line(const std::string& path, const Examined& ex) {
  const bool ok = !ex.finished;
  std::string sha256;
  std::int64_t fileSize = 0;
  if (ex.extracted) {
    sha256 = ex.result.SHA256;
    fileSize = ex.result.FileSize;
  } else if (ex.read) {
    sha256 = brastow::support::Sha256Hex(ex.content.bytes());
    fileSize = static_cast<std::int64_t>(ex.content.size());
  }
  auto write = [&](const std::string& status, const std::string& detail, bool withFeatures) {
    brastow::support::JsonWriter w;
    w.beginObject().key("path").string(path).key("status").string(status).key("detail").string(detail);
    w.key("sha256").string(sha256).key("file_size").integer(fileSize).key("features");
    if (withFeatures) {
      w.numbers(ex.result.Features->ToSlice());
    } else {
      w.null();
    }
    w.endObject();
    return w.take();
  };
  auto text = ok ? write("ok", "", true) : write(ex.row.Status, ex.row.Detail, false);
  if (text) return std::move(*text);
  // A feature that is not a finite number cannot be written as JSON.
  return write("error", text.error().text(), false).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: brastow-features PATH...\n");
    return 2;
  }
  static char outBuf[1 << 16];
  std::setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    brastow::app::walk(argv[i], [&](const std::string& path, const brastow::app::FileInfo* info,
                                    const brastow::support::Error* err) {
      if (err != nullptr) {
        // A scan passes over these without a row; here they are at least named.
        std::fflush(stdout);
        std::fprintf(stderr, "brastow-features: %s\n", err->text().c_str());
        status = 1;
        return;
      }
      if (info->isDir()) return;
      std::string out = line(path, brastow::app::examineFile(path, *info));
      out.push_back('\n');
      std::fwrite(out.data(), 1, out.size(), stdout);
    });
  }
  std::fflush(stdout);
  return status;
}
