#include "scan/scan.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "container/stream_head.hpp"
#include "container/zip_end.hpp"
#include "extractor/content_stats.hpp"
#include "scan/service_guard.hpp"
#include "scan/step_failure.hpp"
#include "support/expects.hpp"
#include "support/sha256.hpp"

namespace brastow::scan {

namespace {

// How a path is cut back to its parent's once the walk leaves a directory.
// A path below the root is its parent's followed by one element, so only the
// length is kept; where joining cleaned the parent's path (the root as given,
// "dist/./"), the parent's path is kept whole. So the walk holds one path of
// each kind, not one per level, which would grow with the square of the depth.
struct PathMark {
  std::size_t length = 0;
  std::string whole;
  bool kept = false;

  static PathMark of(const std::string& parent, const std::string& child) {
    PathMark m;
    m.length = parent.size();
    if (child.size() <= parent.size() || child.compare(0, parent.size(), parent) != 0) {
      m.whole = parent;
      m.kept = true;
    }
    return m;
  }
  void restore(std::string& path) {
    if (kept)
      path = std::move(whole);
    else
      path.resize(length);
  }
};

// One directory being walked: what is still to be visited in it, in reverse
// order so that each name is taken from the back and its memory let go, and
// the way back to its parent's paths.
struct WalkFrame {
  PathMark parentPath, parentNative;
  std::size_t parentRelative = 0;  // the length of the parent's path below the root
  std::uint64_t device = 0;
  std::vector<DirEntryName> pending;
};

// The names of directory `info` in reverse byte order, or the error of
// listing it. Listed by the native path (`info` is always statNoFollow's), so
// that each entry below is looked at under its own name, however its display
// path shows it.
support::Result<std::vector<DirEntryName>> listBackwards(const FileInfo& info) {
  auto names = readDirEntries(info.native);
  if (!names) return names.error();
  // Byte order of the UTF-8 names (std::string compares as unsigned char);
  // names shown alike (lone surrogates, each shown as U+FFFD) keep a fixed
  // order among themselves.
  std::sort(names->begin(), names->end(), [](const DirEntryName& a, const DirEntryName& b) {
    return a.name != b.name ? a.name > b.name : a.native > b.native;
  });
  return names;
}

// Whether the entry at `relative` is excluded, and if so as a folder (true)
// or as a file. Without metadata its kind is not known: a glob for either
// kind is heeded, since the entry was to be left alone whichever it is.
std::optional<bool> excludedAs(const ExcludeRules& rules, const std::string& relative, const FileInfo* info) {
  if (info != nullptr) {
    if (rules.excluded(relative, info->isDir())) return info->isDir();
    return std::nullopt;
  }
  if (rules.excluded(relative, false)) return false;
  if (rules.excluded(relative, true)) return true;
  return std::nullopt;
}

ScanEntry finish(ScanEntry row, std::string status, std::string detail) {
  row.Status = std::move(status);
  row.Detail = std::move(detail);
  return row;
}

std::string scoreDetail(double score, double confidence) {
  static constexpr const char* kFormat = "Score: %.4f, Confidence: %.4f";
  // A huge score has hundreds of digits in fixed-point notation.
  const int n = std::snprintf(nullptr, 0, kFormat, score, confidence);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), kFormat, score, confidence);
  text.pop_back();
  return text;
}

const extractor::ContentFormat* zipFormat() {
  for (const extractor::ContentFormat& f : extractor::contentFormats())
    if (std::string_view(f.name) == "zip") return &f;
  return nullptr;
}

void classifyBytes(Examined& ex, const ScanCache* cache, extractor::DigestTask* started) {
  const support::Bytes content = ex.content.bytes();
  auto finishAs = [&](std::string status, std::string detail) {
    ex.row = finish(std::move(ex.row), std::move(status), std::move(detail));
    ex.finished = true;
  };
  if (content.size() < kLeadingBytes) return finishAs("skipped", "File too small");
  const extractor::ContentFormat* format = extractor::recogniseContent(content);
  // A zip found by its end record: behind a prefix, or appended to a program.
  if ((format == nullptr || format->kind == extractor::ContentKind::Executable) && ex.contentWhole) {
    const support::Bytes tail = content.last(std::min(content.size(), container::kZipTailBytes));
    ex.zipAtEnd = ex.zipAtEnd || container::zipEndRecord(tail, content.size() - tail.size());
  }
  if (ex.zipAtEnd) {
    if (format == nullptr) format = zipFormat();
    else ex.appended = zipFormat();
  }
  if (format != nullptr && format->kind == extractor::ContentKind::Container) {
    ex.container = format;
    ex.nothingInside = container::plainlyHoldsNothing(*format, content, ex.contentWhole);
  }
  if (format == nullptr || format->kind != extractor::ContentKind::Executable)
    return finishAs("skipped", "Not a PE/ELF/Mach-O file");
  // One digest serves the lookups and the extraction.
  std::optional<extractor::DigestTask> own;
  extractor::DigestTask* digest = started;
  auto ensureDigest = [&]() -> std::string {
    if (digest == nullptr) digest = &own.emplace(content, extractor::DigestThread::Same);
    return digest->get();
  };
  if (cache != nullptr && cache->store != nullptr && !cache->refresh && cache->store->active()) {
    if (auto hit = cache->store->lookup(cache->baseURL, ensureDigest())) {
      ex.row = answeredRow(std::move(ex.row), hit->verdict, hit->ransomwareScore, hit->confidence);
      ex.finished = true;
      ex.cached = true;
      return;
    }
  }
  if (cache != nullptr && cache->answers != nullptr) {
    if (const RunAnswers::Answer* hit = cache->answers->find(ensureDigest())) {
      ex.row = answeredRow(std::move(ex.row), hit->verdict, hit->ransomwareScore, hit->confidence);
      ex.finished = true;
      ex.answeredInRun = true;
      return;
    }
  }
  ex.result = digest != nullptr ? format->extractWithDigest(content, *digest) : format->extract(content);
  ex.extracted = true;
  if (ex.result.Error) return finishAs("error", ex.result.Error->text());
  if (!ex.result.Features) return finishAs("error", "no features");
}

}  // namespace

void walk(const std::string& root, const WalkFunc& fn, const std::function<bool()>& stop,
          const ExcludeRules* exclude, const ExcludedFunc& excluded) {
  auto info = statNoFollow(root);
  if (!info) {
    fn(root, nullptr, &info.error());
    return;
  }
  // A root named by the user that is a link to a folder (/bin on a merged
  // /usr) is walked where it leads; any other link root is an entry of its
  // own, which the examination follows or refuses.
  // Below it, paths go through the link as named, so that what the rows and
  // their texts name is what the user typed; the link was found fit to be
  // followed.
  if (info->kind == FileInfo::Kind::Symlink) {
    LinkTarget target = followLink(info->native);
    if (target.kind == LinkTarget::Kind::Followed && target.info.isDir()) {
      target.info.native = std::move(info->native);
      info = std::move(target.info);
    }
  }
  if (!info->isDir()) {
    fn(root, &*info, nullptr);
    return;
  }
  auto names = listBackwards(*info);
  if (!names) {
    fn(root, &*info, &names.error());
    return;
  }
  fn(root, &*info, nullptr);
  // The walk keeps its own stack, so no depth of tree can overflow the
  // thread's: a frame per directory on the way down, and the paths of the
  // directory in hand.
  std::string path = root;
  std::string native = info->native;
  // The path below the root, from the names descended: kept only when there
  // are globs, so that a walk without them costs what it always has.
  const bool excluding = exclude != nullptr && !exclude->empty();
  std::string relative, childRelative;
  std::vector<WalkFrame> stack;
  stack.push_back(WalkFrame{{}, {}, 0, info->device, std::move(*names)});
  while (!stack.empty()) {
    WalkFrame& dir = stack.back();
    if (dir.pending.empty()) {
      if (stack.size() > 1) {
        dir.parentPath.restore(path);
        dir.parentNative.restore(native);
        relative.resize(dir.parentRelative);
      }
      stack.pop_back();
      continue;
    }
    if (stop && stop()) return;
    const DirEntryName name = std::move(dir.pending.back());
    dir.pending.pop_back();
    std::string child = joinPath(path, name.name);
    auto childInfo = statNoFollow(joinNative(native, name.native));
    if (excluding) {
      childRelative.assign(relative);
      if (!childRelative.empty()) childRelative += '/';
      childRelative += name.name;
      if (auto asDir = excludedAs(*exclude, childRelative, childInfo ? &*childInfo : nullptr)) {
        if (excluded) excluded(child, *asDir);
        continue;
      }
    }
    if (!childInfo) {
      fn(child, nullptr, &childInfo.error());
      continue;
    }
    if (!childInfo->isDir()) {
      fn(child, &*childInfo, nullptr);
      continue;
    }
    // Only a mount point can be the root of another file system, so only a
    // directory on another device than its parent is asked about. A kernel
    // file system is entered when it is the root the walk was given, never
    // on the way down.
    if (childInfo->device != dir.device) {
      if (auto kernel = kernelFileSystem(childInfo->native)) {
        childInfo->notEntered = "kernel file system (" + *kernel + ")";
        fn(child, &*childInfo, nullptr);
        continue;
      }
    }
    auto childNames = listBackwards(*childInfo);
    if (!childNames) {
      fn(child, &*childInfo, &childNames.error());
      continue;
    }
    fn(child, &*childInfo, nullptr);
    WalkFrame entered{PathMark::of(path, child), PathMark::of(native, childInfo->native), relative.size(),
                      childInfo->device, std::move(*childNames)};
    path = std::move(child);
    native = std::move(childInfo->native);
    if (excluding) relative.swap(childRelative);
    stack.push_back(std::move(entered));  // `dir` is not used past this point
  }
}

Extractor chooseExtractor(support::Bytes c) {
  if (c.size() < kLeadingBytes) return nullptr;
  const extractor::ContentFormat* f = extractor::recogniseContent(c);
  return f != nullptr ? f->extract : nullptr;
}

ReadBuffer scanReadBuffer() { return ReadBuffer(static_cast<std::size_t>(kMaxFileSize) + 1); }

Examined examineFile(const std::string& path, const FileInfo& info, ReadBuffer& buffer, const ScanCache* cache) {
  Examined ex = readForExamination(path, info, buffer);
  if (!ex.finished) classifyContent(ex, cache);
  return ex;
}

Examined readForExamination(const std::string& path, const FileInfo& info, ReadBuffer& buffer) {
  Examined ex;
  ex.row.Path = path;
  ex.row.FileName = lastElement(path);
  auto skip = [&](std::string status, std::string detail) {
    ex.row = finish(std::move(ex.row), std::move(status), std::move(detail));
    ex.finished = true;
    return std::move(ex);
  };
  if (info.size > static_cast<std::int64_t>(kMaxFileSize)) return skip("skipped", "File too large (>100MB)");
  // A link is examined as what it leads to, when it may be followed at all.
  const FileInfo* entry = &info;
  LinkTarget target;
  if (info.kind == FileInfo::Kind::Symlink) {
    target = followLink(info.native.empty() ? path : info.native);
    switch (target.kind) {
      case LinkTarget::Kind::Foreign:
        return skip("skipped", foreignLinkDetail(target));
      case LinkTarget::Kind::Failed:
        return skip("error", "Read error: " + target.error.text());
      case LinkTarget::Kind::Followed:
        if (target.info.isDir()) return skip("skipped", kLinkToFolder);
        entry = &target.info;
        break;
    }
  }
  // Only an executable is read whole: the leading bytes decide, so a large
  // file of any other kind costs one small read. The native path is the one
  // the walk found the file under, and the file opened must be the one it
  // found there. The first read covers every test of the format table; a
  // container is not read here at all: its reader opens the file itself.
  // Of a file that is no format by its head, the tail too: a zip may sit
  // behind a prefix.
  ReadOutcome r = readFile(
      entry->native.empty() ? path : entry->native, kMaxFileSize, buffer, extractor::kProbeBytes,
      [](support::Bytes head) { return chooseExtractor(head) != nullptr; },
      [](support::Bytes head) { return extractor::recogniseContent(head) == nullptr; }, container::kZipTailBytes,
      entry);
  // The size of what was opened counts too: a file can grow after the walk.
  if (r.kind == ReadOutcome::Kind::TooLarge) return skip("skipped", "File too large (>100MB)");
  if (r.kind == ReadOutcome::Kind::Failed) {
    ex.replaced = r.replaced;
    return skip("error", "Read error: " + r.error.text());
  }
  ex.native = entry->native.empty() ? path : entry->native;
  ex.device = entry->device;
  ex.fileId = entry->fileId;
  ex.content = std::move(r.content);
  // Whole also when all the file held at its opening was read, its end not
  // yet seen.
  ex.contentWhole = r.whole || (r.openedSize > 0 && ex.content.size() == r.openedSize);
  if (!r.tail.empty()) {
    // The last 16 KiB, from the head where the tail read did not reach.
    const std::uint64_t size = r.tailOffset + r.tail.size();
    const std::uint64_t start = size - std::min<std::uint64_t>(size, container::kZipTailBytes);
    const support::Bytes head = ex.content.bytes();
    std::vector<std::uint8_t> last;
    if (start < r.tailOffset && r.tailOffset <= head.size())
      last.assign(head.begin() + static_cast<std::ptrdiff_t>(start), head.begin() + static_cast<std::ptrdiff_t>(r.tailOffset));
    last.insert(last.end(), r.tail.begin(), r.tail.end());
    ex.zipAtEnd = container::zipEndRecord(last, size - last.size());
  }
  // Whole as far as the examination goes: an executable, or a file too small
  // to be one. Of any other file only the probe of the format table counts,
  // whatever the first read happened to take in.
  ex.read = r.whole && (ex.content.size() <= kLeadingBytes || chooseExtractor(ex.content.bytes()) != nullptr);
  return ex;
}

std::string foreignLinkDetail(const LinkTarget& link) {
  if (!link.via.empty())
    return "Link leads through a link owned by another account (" + link.owner + ") at " + link.via +
           ", not followed";
  return "Link owned by another account (" + link.owner + "), not followed";
}

Examined examineFile(const std::string& path, const FileInfo& info) {
  ReadBuffer buffer = scanReadBuffer();
  Examined ex = examineFile(path, info, buffer);
  if (!ex.content.owned()) ex.content.own(std::move(buffer));
  return ex;
}

void classifyContent(Examined& ex, const ScanCache* cache, extractor::DigestTask* digest) {
  const bool whole = ex.read;
  classifyBytes(ex, cache, digest);
  // A file written to while it was read (a mapped one truncated under its
  // reader reads as zeros from there on) may have given bytes of two
  // contents, or features of one and the digest of another: whatever came of
  // them is not the file's. Of a file judged by its leading bytes alone
  // (not an executable) nothing more was to be read.
  if (!whole) return;
  if (auto changed = ex.content.changedWhileRead()) {
    ex.row = finish(std::move(ex.row), "error", "Read error: " + changed->text());
    ex.finished = true;
    ex.cached = false;
    ex.read = false;
    ex.extracted = false;
    ex.container = nullptr;
    ex.nothingInside = false;
    ex.appended = nullptr;
    ex.result = {};
  }
}

namespace {

ScanEntry scanOne(const std::string& path, const FileInfo& info, client::Client& apiClient, ReadBuffer& buffer,
                  const ScanCache* cache, bool& cached) {
  Examined ex = examineFile(path, info, buffer, cache);
  cached = ex.cached;
  ex.content = FileBytes();
  buffer.shrink();
  return askService(std::move(ex), apiClient, cache);
}

}  // namespace

ScanEntry scanFile(const std::string& path, const FileInfo& info, client::Client& apiClient, ReadBuffer& buffer) {
  bool cached = false;
  return scanOne(path, info, apiClient, buffer, nullptr, cached);
}

ScanEntry scanFile(const std::string& path, const FileInfo& info, client::Client& apiClient) {
  ReadBuffer buffer = scanReadBuffer();
  return scanFile(path, info, apiClient, buffer);
}

ScanEntry answeredRow(ScanEntry row, const std::string& verdict, double ransomwareScore, double confidence) {
  row.Status = verdict;
  row.Score = ransomwareScore;
  row.Detail = scoreDetail(ransomwareScore, confidence);
  return row;
}

ScanEntry askService(Examined ex, client::Client& apiClient, const ScanCache* cache) {
  if (ex.finished) return std::move(ex.row);
  client::ScanRequest req;
  req.SHA256 = ex.result.SHA256;
  req.FileName = ex.row.FileName;
  req.FileSize = ex.result.FileSize;
  req.Features = ex.result.Features->ToSlice();
  // The content is not needed for the exchange, which may wait a long time.
  ex.content = FileBytes();
  ex.result.Features.reset();
  auto resp = apiClient.Scan(req);
  if (!resp) return finish(std::move(ex.row), "error", "Server error: " + resp.error().text());
  // Only a parsed answer to the request sent reaches here: failures, 429s
  // and cut-short waits are never stored.
  if (cache != nullptr && cache->store != nullptr)
    cache->store->store(cache->baseURL, req.SHA256,
                        CachedVerdict{resp->Verdict, resp->RansomwareScore, resp->Confidence, resp->ModelVersion, 0});
  if (cache != nullptr && cache->answers != nullptr)
    cache->answers->remember(req.SHA256, RunAnswers::Answer{resp->Verdict, resp->RansomwareScore, resp->Confidence});
  return answeredRow(std::move(ex.row), resp->Verdict, resp->RansomwareScore, resp->Confidence);
}

bool ProgressQueue::post(std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(std::move(message));
  return true;
}

std::optional<std::string> ProgressQueue::take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::size_t ProgressQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

ScanEntry walkErrorRow(const std::string& path, const support::Error* err) {
  return ScanEntry{path, lastElement(path), "error", 0,
                   "Read error: " + (err != nullptr ? err->text() : std::string("no metadata"))};
}

void scanFileRowsOrFailure(const std::string& path, const FileInfo& info, client::Client& apiClient,
                           ReadBuffer& buffer, const ScanCache* cache, const container::ContainerOptions& options,
                           const RowFunc& row, const std::function<void()>& replaced) {
  bool ownRowGiven = false;
  auto emit = [&](ScanEntry r, bool cached) {
    if (r.Member.empty()) ownRowGiven = true;
    row(std::move(r), cached);
  };
  orFailure([&] { scanFileRows(path, info, apiClient, buffer, cache, options, emit, replaced); },
            [&](const char* what) {
              if (!ownRowGiven) emit(ScanEntry{path, lastElement(path), "error", 0, what, {}}, false);
            });
}

void scanTree(const std::string& root, client::Client& apiClient, const ScanTreeHooks& hooks,
              const ScanCache* cache) {
  // One buffer for every file of the scan, given back when the scan ends so an
  // idle process holds no file's memory.
  ReadBuffer buffer = scanReadBuffer();
  RunAnswers ownAnswers;
  ScanCache run = cache != nullptr ? *cache : ScanCache{};
  run.answers = hooks.answers != nullptr ? hooks.answers : &ownAnswers;
  const container::ContainerOptions defaults;
  const container::ContainerOptions& containers = hooks.containers != nullptr ? *hooks.containers : defaults;
  walk(
      root,
      [&](const std::string& path, const FileInfo* info, const support::Error* err) {
        // What the walk could not look at has a row of its own, so that a
        // scan that missed part of the tree never reads as a clean one.
        if (err != nullptr || info == nullptr) {
          if (hooks.finished) hooks.finished(walkErrorRow(path, err), false);
          return;
        }
        if (info->isDir()) {
          if (!info->notEntered.empty() && hooks.finished)
            hooks.finished(ScanEntry{path, lastElement(path), "skipped", 0, "Not entered: " + info->notEntered}, false);
          return;
        }
        if (hooks.ended && hooks.ended()) {
          if (hooks.notExamined) hooks.notExamined(path);
          return;
        }
        if (hooks.starting) hooks.starting(path);
        scanFileRowsOrFailure(path, *info, apiClient, buffer, &run, containers, [&](ScanEntry row, bool cached) {
          // What was not sent once the service could no longer be used is
          // no finding of this scan.
          if (row.Status == "error" && row.Detail.ends_with(ServiceGuard::kNotSent)) return;
          if (hooks.finished) hooks.finished(std::move(row), cached);
        });
      },
      hooks.stop, hooks.exclude, hooks.excluded);
  buffer.release();
}

}  // namespace brastow::scan
