// brastow-features [-j N] [--password TEXT] PATH...: what a scan would send, without sending
// it. Each PATH is walked as a scan walks it, each file goes through the
// scan's own local steps, and one JSON object per file is printed on its own
// line: "path", "status" (ok, skipped or error), "detail", "sha256",
// "file_size" and "features" (the 2381 numbers, or null). "sha256" and
// "file_size" are those of the content when it was read whole, and empty and
// 0 otherwise (a file that is not an executable is only read as far as its
// first bytes). What the walk could not look at (a missing PATH, a folder it
// cannot list, an entry whose metadata it cannot read) has an error line of
// the same shape at its place, as a scan gives it a row, and makes the exit
// status 1; a kernel file system below a PATH has a skipped line and is not
// entered.
//
// A container (an archive, a compressed file, a disk image) is opened as the
// scan opens it: each executable member gets a line of its own before the
// container's, with "member" (its path inside each container, outermost
// first) after "path", and the container's line says what was read, as its
// row in a scan does. --password TEXT is tried on encrypted members. At most
// kMaxMemberLines executables of one file are examined (a line of 2,381
// numbers is some 25 KB, and the lines of a file are held until it is done);
// the container's line says when it stopped there.
//
// -j N examines N files at a time (default: one per processor); the lines
// come in the order of the arguments and of the walk all the same. The run
// itself (threads, read buffers, the bound on memory, the read ahead of -j 1)
// is the scan's pipeline (scan/pipeline.hpp). Processors that the jobs leave
// over split the statistics of each file of 256 KiB or more between them
// (with -j 1 on eight processors, a large file's statistics run on seven
// threads beside its digest); the numbers are the same either way.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brastow_version.hpp"
#include "extractor/content_stats.hpp"
#include "scan/pipeline.hpp"
#include "scan/scan.hpp"
#include "scan/step_failure.hpp"
#include "support/json_writer.hpp"
#include "support/sha256.hpp"

namespace {

using brastow::scan::Examined;

// What one line says, taken from the examination so that the content it
// read can be let go before the line is written out.
struct Row {
  std::string path;
  std::vector<std::string> member;  // a member's path inside its containers
  std::string memberLines;          // a container's: the lines of its members, before its own
  bool ok = false;
  std::string status, detail, sha256;
  std::int64_t fileSize = 0;
  std::unique_ptr<brastow::extractor::FeatureVector> features;
  std::string line;  // made from the rest (see readyLine), which is then let go
};

Row rowOf(const std::string& path, Examined ex) {
  Row r;
  r.path = path;
  r.ok = !ex.finished;
  if (ex.extracted) {
    r.sha256 = std::move(ex.result.SHA256);
    r.fileSize = ex.result.FileSize;
  } else if (ex.read) {
    r.sha256 = brastow::support::Sha256Hex(ex.content.bytes());
    r.fileSize = static_cast<std::int64_t>(ex.content.size());
  }
  if (r.ok) {
    r.features = std::move(ex.result.Features);
  } else {
    r.status = std::move(ex.row.Status);
    r.detail = std::move(ex.row.Detail);
  }
  return r;
}

// The row as one line of JSON, newline included.
std::string lineOf(const Row& r) {
  auto write = [&](const std::string& status, const std::string& detail, bool withFeatures) {
    brastow::support::JsonWriter w;
    w.beginObject().key("path").string(r.path);
    if (!r.member.empty()) {
      w.key("member").beginArray();
      for (const std::string& m : r.member) w.string(m);
      w.endArray();
    }
    w.key("status").string(status).key("detail").string(detail);
    w.key("sha256").string(r.sha256).key("file_size").integer(r.fileSize).key("features");
    if (withFeatures) {
      w.numbers(r.features->ToSlice());
    } else {
      w.null();
    }
    w.endObject();
    return w.take();
  };
  auto text = r.ok ? write("ok", "", true) : write(r.status, r.detail, false);
  if (!text) text = write("error", text.error().text(), false);
  std::string out = r.memberLines + std::move(*text);
  out.push_back('\n');
  return out;
}

constexpr std::uint64_t kMaxMemberLines = 1000;

// How containers are read: set once, before any file is examined.
brastow::container::ContainerOptions gContainers;

std::string lineText(const Row& row);

// The row of a file whose examination failed with `what`.
Row errorRow(const std::string& path, const char* what) {
  Row row;
  row.path = path;
  row.status = "error";
  row.detail = what;
  return row;
}

// The row of an examined file, with the lines of its members when it is a
// container.
Row rowWithMembers(const std::string& path, const brastow::scan::FileInfo& info, Examined ex) {
  if (ex.container == nullptr && ex.appended == nullptr) return rowOf(path, std::move(ex));
  // A self-extracting program keeps its own row; its zip's members get
  // theirs, and the zip a row of its own only when it could not be read whole.
  const bool appended = ex.container == nullptr;
  Examined file;
  file.row = ex.row;
  file.container = appended ? ex.appended : ex.container;
  file.nothingInside = ex.nothingInside;
  file.native = ex.native;
  file.device = ex.device;
  file.fileId = ex.fileId;
  Row own = rowOf(path, std::move(ex));
  std::uint64_t given = 0;
  bool stopped = false;
  const brastow::scan::ScanEntry row =
      brastow::scan::examineContainer(file, info, gContainers, nullptr, [&](Examined m) {
        if (given++ >= kMaxMemberLines) {
          stopped = true;
          return false;
        }
        std::vector<std::string> member = m.row.Member;
        Row r = rowOf(path, std::move(m));
        r.member = std::move(member);
        own.memberLines += lineText(r);
        return true;
      });
  std::string status = row.Status, detail = row.Detail;
  if (stopped) {
    status = "error";
    detail += " (limit reached: more than " + std::to_string(kMaxMemberLines) + " executables; the rest was not read)";
  }
  if (appended) {
    if (status == "error") {
      Row zip = errorRow(path, "");
      zip.detail = detail;
      own.memberLines += lineText(zip);
    }
    return own;
  }
  own.ok = false;
  own.status = status;
  own.detail = detail;
  return own;
}

std::string lineText(const Row& row) {
  return brastow::scan::orFailure([&] { return lineOf(row); },
                                  [&](const char* what) { return lineOf(errorRow(row.path, what)); });
}

// The row's line made, and what it was made from let go while it waits to
// be written.
void readyLine(Row& row) {
  row.line = lineText(row);
  row.features.reset();
  row.memberLines = std::string();
}

// The row of a walk entry that is not a file: none for a folder walked
// into, an error row for what the walk could not look at (and `status` 1),
// a skipped row for a folder not entered.
std::optional<Row> walkRow(const std::string& path, const brastow::scan::FileInfo* info,
                           const brastow::support::Error* err, int& status) {
  if (err != nullptr || info == nullptr) {
    status = 1;
    return errorRow(path, brastow::scan::walkErrorRow(path, err).Detail.c_str());
  }
  if (info->notEntered.empty()) return std::nullopt;
  Row row = errorRow(path, ("Not entered: " + info->notEntered).c_str());
  row.status = "skipped";
  return row;
}

// Every PATH walked and examined; the lines are written in the order of the
// walk. Returns the exit status.
int examineAll(char** roots, int count, unsigned jobs) {
  int status = 0;  // written where the walk runs, read once the run is over
  brastow::scan::PipelineSteps<Row> steps;
  steps.entry = [&](const std::string& path, const brastow::scan::FileInfo* info,
                    const brastow::support::Error* err) { return walkRow(path, info, err, status); };
  steps.examined = [](const std::string& path, const brastow::scan::FileInfo& info, Examined ex) {
    return rowWithMembers(path, info, std::move(ex));
  };
  steps.failed = errorRow;
  steps.prepare = readyLine;
  steps.deliver = [](Row row) { std::fwrite(row.line.data(), 1, row.line.size(), stdout); };
  brastow::scan::PipelineOptions options;
  options.jobs = jobs;
  brastow::scan::runPipeline<Row>(
      options, steps, [&](const brastow::scan::WalkFunc& feed, const std::function<bool()>& stopped) {
        for (int i = 0; i < count && !stopped(); ++i) brastow::scan::walk(roots[i], feed, stopped);
      });
  return status;
}

// The N of "-j N" or "-jN"; 0 when it is not a whole number from 1 up.
unsigned parseJobs(const char* text) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || n == 0 || n > 1024 || text[0] == '-') return 0;
  return static_cast<unsigned>(n);
}

const char kUsage[] =
    "usage: brastow-features [-j N] [--password TEXT] [--] PATH...\n"
    "Prints what a scan would send for each file under each PATH, without sending it:\n"
    "one JSON object per line with \"path\", \"status\" (ok, skipped or error), \"detail\",\n"
    "\"sha256\", \"file_size\" and \"features\" (the 2381 numbers, or null). The executable\n"
    "members of a container (an archive, a compressed file, a disk image) get lines of\n"
    "their own, with \"member\", before the container's.\n"
    "\n"
    "options:\n"
    "  -j N       examine N files at a time (default: one per processor); the lines\n"
    "             come in the order of the walk all the same\n"
    "  --password TEXT  tried on the encrypted members of containers\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "  --         the arguments after it are paths, even when they begin with -\n"
    "\n"
    "exit status: 0, or 1 when a PATH could not be walked, or 2 for a usage error\n";

int usageError(const std::string& text) {
  std::fprintf(stderr, "brastow-features: %s\nusage: brastow-features [-j N] [--password TEXT] [--] PATH... (--help for more)\n",
               text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  int first = 1;
  // Options come before the paths; "--" ends them, and "-" alone is a path.
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    const std::string a = argv[first];
    if (a == "--") {
      ++first;
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--version") {
      std::printf("brastow-features %s\n", brastow::kVersion);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--password" || a.starts_with("--password=")) {
      if (a == "--password" && first + 1 >= argc) return usageError("--password takes a text");
      gContainers.password = a == "--password" ? std::string(argv[++first]) : a.substr(11);
      continue;
    }
    if (a.starts_with("-j")) {
      const char* n = a.size() > 2 ? argv[first] + 2 : (first + 1 < argc ? argv[++first] : "");
      jobs = parseJobs(n);
      if (jobs == 0) return usageError("-j takes a whole number from 1 to 1024");
      continue;
    }
    return usageError("unknown option " + a.substr(0, a.find('=')));
  }
  if (first >= argc) return usageError("no PATH to examine");
  brastow::extractor::setContentScanThreads(brastow::scan::contentScanThreadsFor(jobs));
  static char outBuf[1 << 16];
  std::setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  const int status = examineAll(argv + first, argc - first, jobs);
  std::fflush(stdout);
  return status;
}
