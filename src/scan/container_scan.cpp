// The rows of a container: its executable members, read by the unpacking
// child and examined as files, then the container's own row.

#include <exception>

#include "scan/scan.hpp"

namespace brastow::scan {
namespace {

constexpr const char* kInside = " \u203A ";

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joinedPath(const container::MemberPath& path) {
  std::string out;
  for (const std::string& p : path) {
    if (!out.empty()) out += kInside;
    out += p;
  }
  return out;
}

// The last element of a member's path: archives from Windows may separate
// with backslashes, and a directory-like name keeps what precedes its
// trailing separators.
std::string memberBaseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const std::size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

std::string problemText(const container::Problem& p) {
  const std::string at = p.path.empty() ? std::string() : " at " + joinedPath(p.path);
  switch (p.kind) {
    case container::ProblemKind::Damaged: return "damaged" + at + ": " + p.text;
    case container::ProblemKind::Limit: return "limit reached" + at + ": " + p.text;
    case container::ProblemKind::Encrypted: return "encrypted" + at + ": " + p.text;
  }
  return p.text;
}

// The problems named one by one in a row's detail.
constexpr std::size_t kProblemsShown = 3;

}  // namespace

std::optional<RunAnswers::Digest> RunAnswers::parse(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return d;
}

const RunAnswers::Answer* RunAnswers::find(const std::string& sha256) const {
  const auto d = parse(sha256);
  if (!d) return nullptr;
  auto it = answers_.find(*d);
  return it == answers_.end() ? nullptr : &it->second;
}

void RunAnswers::remember(const std::string& sha256, Answer a) {
  const auto d = parse(sha256);
  if (!d) return;
  auto it = answers_.find(*d);
  if (it != answers_.end()) {
    it->second = std::move(a);
    return;
  }
  if (answers_.size() >= kMaxAnswers) return;
  answers_.emplace(*d, std::move(a));
}

ScanEntry examineContainer(const Examined& file, const FileInfo& info, const container::ContainerOptions& options,
                           const ScanCache* cache, const MemberFunc& member, bool* replaced) {
  ScanEntry own;
  own.Path = file.row.Path;
  own.FileName = file.row.FileName;
  const std::string format = file.container != nullptr ? file.container->name : "archive";
  if (file.nothingInside) {
    // What the reader would say of it: one member, not an executable.
    own.Status = "skipped";
    own.Detail = format + ": 1 entry, 0 executables";
    return own;
  }
  std::uint64_t given = 0;
  container::MemberHandlers handlers;
  auto start = [&](const container::MemberPath& path) {
    Examined m;
    m.row.Path = file.row.Path;
    m.row.Member = path;
    m.row.FileName = memberBaseName(path.back());
    return m;
  };
  handlers.member = [&](const container::MemberPath& path, support::Bytes bytes) {
    const std::size_t size = bytes.size();
    // Only executables are sent, and a member is one by the rule a file is.
    const extractor::ContentFormat* f = extractor::recogniseContent(bytes);
    if (size < kLeadingBytes || f == nullptr || f->kind != extractor::ContentKind::Executable) return true;
    Examined m = start(path);
    if (size > kMaxFileSize) {
      m.row.Status = "skipped";
      m.row.Detail = "File too large (>100MB)";
      m.finished = true;
    } else {
      // Borrowed: the member's examination ends within this call.
      m.content = FileBytes::borrowed(bytes);
      m.read = true;
      classifyContent(m, cache);
    }
    const bool go = member(std::move(m));
    given += go ? 1 : 0;
    return go;
  };
  handlers.tooLarge = [&](const container::MemberPath& path) {
    Examined m = start(path);
    m.row.Status = "skipped";
    m.row.Detail = "File too large (>100MB)";
    m.finished = true;
    const bool go = member(std::move(m));
    given += go ? 1 : 0;
    return go;
  };
  const container::ContainerOutcome out =
      container::readContainer(!file.native.empty() ? file.native : info.native.empty() ? file.row.Path : info.native,
                               file.row.FileName, options, handlers, file.device, file.fileId);
  if (out.replaced && replaced != nullptr) *replaced = true;

  std::string detail = format + ": ";
  if (out.summarised) {
    detail += counted(out.summary.entries, "entry", "entries") + ", " +
              counted(out.summary.executables, "executable", "executables");
    if (out.summary.containers > 1) detail += ", " + counted(out.summary.containers - 1, "nested archive", "nested archives");
  } else {
    detail += counted(given, "executable", "executables") + " read";
  }
  bool complete = out.summarised && !out.failure && !out.stopped;
  for (std::size_t i = 0; i < out.problems.size() && i < kProblemsShown; ++i) detail += "; " + problemText(out.problems[i]);
  if (out.problems.size() > kProblemsShown)
    detail += "; " + counted(out.problems.size() - kProblemsShown, "more problem", "more problems");
  if (!out.problems.empty()) complete = false;
  if (out.failure) detail += "; " + *out.failure;
  if (out.stopped) detail += "; stopped before the end";
  // Whatever was not examined is said: such a container is never "skipped"
  // as if all of it had been looked at.
  own.Status = complete ? "skipped" : "error";
  own.Detail = std::move(detail);
  return own;
}

void scanFileRows(const std::string& path, const FileInfo& info, client::Client& apiClient, ReadBuffer& buffer,
                  const ScanCache* cache, const container::ContainerOptions& options, const RowFunc& row,
                  const std::function<void()>& replaced) {
  auto answeredWithout = [&](const Examined& ex) {
    return ex.cached || (ex.answeredInRun && cache != nullptr && cache->store != nullptr);
  };
  Examined ex = examineFile(path, info, buffer, cache);
  // The container's reader opens the file itself; a self-extracting
  // program's zip is read as a container of the same file.
  Examined file;
  file.row.Path = ex.row.Path;
  file.row.FileName = ex.row.FileName;
  file.container = ex.container != nullptr ? ex.container : ex.appended;
  file.nothingInside = ex.nothingInside;
  file.native = ex.native;
  file.device = ex.device;
  file.fileId = ex.fileId;
  ex.content = FileBytes();
  buffer.shrink();
  if (ex.replaced && replaced) return replaced();
  const bool appended = ex.container == nullptr;
  if (appended) {
    const bool cached = answeredWithout(ex);
    row(askService(std::move(ex), apiClient, cache), cached);
    if (file.container == nullptr) return;
  }
  std::uint64_t sent = 0;
  bool limitHit = false;
  bool containerReplaced = false;
  ScanEntry own = examineContainer(file, info, options, cache, [&](Examined m) {
    if (!m.finished) {
      if (sent >= options.limits.maxExecutablesSent) {
        limitHit = true;
        m.row.Status = "skipped";
        m.row.Detail = "Not sent: more than " + std::to_string(options.limits.maxExecutablesSent) +
                       " executables of this file to send";
        row(std::move(m.row), false);
        return false;
      }
      ++sent;
    }
    const bool cached = answeredWithout(m);
    row(askService(std::move(m), apiClient, cache), cached);
    return true;
  }, &containerReplaced);
  if (containerReplaced && replaced) return replaced();
  if (limitHit) {
    own.Status = "error";
    own.Detail += " (limit reached: more than " + std::to_string(options.limits.maxExecutablesSent) +
                  " executables to send; the rest was not read)";
  }
  // A self-extracting program's row is its own; its zip adds a row only to
  // say that it could not be read whole.
  if (appended && own.Status != "error") return;
  row(std::move(own), false);
}

}  // namespace brastow::scan
