#include "container/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "extractor/formats.hpp"
#include "support/ascii.hpp"

namespace brastow::container {
namespace {

// Problems beyond this many are not reported one by one: a flood of damaged
// or encrypted entries says the same thing each time.
constexpr int kMaxProblems = 32;
constexpr std::size_t kChunk = 64 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

bool looksEncrypted(const char* text) {
  if (text == nullptr) return false;
  const std::string t = text;
  return t.find("ncrypt") != std::string::npos || t.find("assphrase") != std::string::npos ||
         t.find("ecrypt") != std::string::npos;
}

std::string errorText(archive* a, const char* fallback) {
  const char* e = archive_error_string(a);
  return e != nullptr && *e != '\0' ? std::string(e) : std::string(fallback);
}

// A member's bytes as it is decompressed, in pieces of kPiece bytes: it
// grows without ever being copied to a larger block, so holding a member of
// the size limit costs that size and no more.
class Chunks {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  static constexpr std::size_t kKeptPieces = 4;
  void append(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (size_ % kPiece == 0 && size_ / kPiece == pieces_.size()) pieces_.emplace_back(new std::uint8_t[kPiece]);
      const std::size_t at = size_ % kPiece, take = std::min(n, kPiece - at);
      std::memcpy(pieces_[size_ / kPiece].get() + at, p, take);
      p += take;
      n -= take;
      size_ += take;
    }
  }
  // Empty again. A few pieces stay for the next member (most members are
  // small, and fresh pieces cost their page faults each time); a large
  // member's do not, so what a depth keeps between members stays small.
  void clear() {
    size_ = 0;
    if (pieces_.size() > kKeptPieces) pieces_.resize(kKeptPieces);
  }
  // Gives back the memory too.
  void release() {
    pieces_.clear();
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  // The first piece: the probe of the format table fits in it.
  support::Bytes head() const {
    static_assert(kPiece >= extractor::kProbeBytes);
    return pieces_.empty() ? support::Bytes() : support::Bytes(pieces_[0].get(), std::min(size_, kPiece));
  }
  // The piece holding byte `at` (< size), from there on.
  support::Bytes from(std::uint64_t at) const {
    const std::size_t i = static_cast<std::size_t>(at / kPiece), off = static_cast<std::size_t>(at % kPiece);
    const std::size_t end = std::min(size_ - i * kPiece, kPiece);
    return support::Bytes(pieces_[i].get() + off, end - off);
  }
  std::vector<support::Bytes> pieces() const {
    std::vector<support::Bytes> out;
    for (std::size_t at = 0; at < size_; at += kPiece) out.push_back(from(at));
    return out;
  }

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> pieces_;
  std::size_t size_ = 0;
};

// A nested container read straight from the pieces it was held in, with
// seeking for the formats that read their directory at the end.
struct ChunkSource {
  const Chunks* chunks;
  std::uint64_t pos;

  int open(archive* a) {
    archive_read_set_read_callback(a, read);
    archive_read_set_seek_callback(a, seek);
    archive_read_set_skip_callback(a, skip);
    archive_read_set_callback_data(a, this);
    return archive_read_open1(a);
  }
  static la_ssize_t read(archive*, void* self, const void** buffer) {
    auto* s = static_cast<ChunkSource*>(self);
    if (s->pos >= s->chunks->size()) return 0;
    const support::Bytes b = s->chunks->from(s->pos);
    *buffer = b.data();
    s->pos += b.size();
    return static_cast<la_ssize_t>(b.size());
  }
  static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
    auto* s = static_cast<ChunkSource*>(self);
    const auto size = static_cast<la_int64_t>(s->chunks->size());
    la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<la_int64_t>(s->pos) : size;
    if (offset > size || offset < -size) return ARCHIVE_FATAL;
    const la_int64_t to = base + offset;
    if (to < 0 || to > size) return ARCHIVE_FATAL;
    s->pos = static_cast<std::uint64_t>(to);
    return to;
  }
  static la_int64_t skip(archive*, void* self, la_int64_t request) {
    auto* s = static_cast<ChunkSource*>(self);
    const auto left = static_cast<la_int64_t>(s->chunks->size() - std::min<std::uint64_t>(s->pos, s->chunks->size()));
    const la_int64_t n = std::max<la_int64_t>(0, std::min(request, left));
    s->pos += static_cast<std::uint64_t>(n);
    return n;
  }
};

// The readers and decompression filters of the containers the format table
// names, and no other: each one added is attack surface, and a filter that
// libarchive has no code for runs an outside program on the bytes. Every
// one must be switched on in-process (ARCHIVE_OK; ARCHIVE_WARN would mean an
// outside program), and every container of the table must have one; else
// nothing is read.
bool enableReaders(archive* a) {
  using Enable = int (*)(archive*);
  static constexpr struct {
    const char* format;  // as the table names it
    Enable enable;
  } kReaders[] = {
      {"zip", archive_read_support_format_zip},         {"7z", archive_read_support_format_7zip},
      {"RAR", archive_read_support_format_rar},         {"RAR", archive_read_support_format_rar5},
      {"cab", archive_read_support_format_cab},         {"xar", archive_read_support_format_xar},
      {"ar", archive_read_support_format_ar},           {"tar", archive_read_support_format_tar},
      {"cpio", archive_read_support_format_cpio},       {"ISO 9660", archive_read_support_format_iso9660},
      {"gzip", archive_read_support_filter_gzip},       {"bzip2", archive_read_support_filter_bzip2},
      {"xz", archive_read_support_filter_xz},           {"zstd", archive_read_support_filter_zstd},
      {"lz4", archive_read_support_filter_lz4},
  };
  for (const extractor::ContentFormat& f : extractor::contentFormats()) {
    if (f.kind != extractor::ContentKind::Container) continue;
    bool found = false;
    for (const auto& r : kReaders) {
      if (std::strcmp(r.format, f.name) != 0) continue;
      found = true;
      if (r.enable(a) != ARCHIVE_OK) return false;
    }
    if (!found) return false;
  }
  // A file that is only compressed (a filter above, no archive inside) reads
  // as one member; an archive with no entries at all reads as such.
  return archive_read_support_format_raw(a) == ARCHIVE_OK && archive_read_support_format_empty(a) == ARCHIVE_OK;
}

// One reading of one top-level file.
class Unpacker {
 public:
  Unpacker(const UnpackOptions& o, RecordSink& sink) : o_(o), sink_(sink), members_(o.limits.maxDepth + 1) {}

  void run(ArchivePtr a, int opened) {
    if (!a) {
      problem(ProblemKind::Damaged, {}, "not a readable archive: the readers could not be set up");
    } else if (opened != ARCHIVE_OK) {
      problem(looksEncrypted(archive_error_string(a.get())) ? ProblemKind::Encrypted : ProblemKind::Damaged, {},
              "not a readable archive: " + errorText(a.get(), "unknown format"));
    } else {
      ++summary_.containers;
      readArchive(a.get(), {}, o_.name, 1);
    }
    send(encodeSummary(summary_));
  }

  static ArchivePtr prepare(const UnpackOptions& o) {
    ArchivePtr a(archive_read_new());
    if (!a) return a;
    if (!enableReaders(a.get())) return nullptr;
    if (o.password) archive_read_add_passphrase(a.get(), o.password->c_str());
    return a;
  }

 private:
  bool send(std::string_view bytes) {
    if (gone_) return false;
    if (!sink_.write(bytes)) gone_ = true;
    return !gone_;
  }

  bool stopped() const { return stopped_ || gone_; }

  void problem(ProblemKind kind, MemberPath path, std::string text) {
    if (problems_++ >= kMaxProblems) return;
    send(encodeProblem(Problem{kind, std::move(path), std::move(text)}));
  }

  void limit(MemberPath path, std::string text) {
    problem(ProblemKind::Limit, std::move(path), std::move(text));
    stopped_ = true;
  }

  static std::string entryName(archive_entry* e) {
    const char* n = archive_entry_pathname_utf8(e);
    if (n == nullptr) n = archive_entry_pathname(e);
    return n != nullptr ? std::string(n) : std::string();
  }

  // The entries of one open archive; `prefix` is the path of the archive
  // itself, empty for the top-level file.
  void readArchive(archive* a, const MemberPath& prefix, const std::string& archiveName, std::uint32_t depth) {
    for (;;) {
      if (stopped()) return;
      archive_entry* e = nullptr;
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) return;
      if (r < ARCHIVE_WARN) {
        // RETRY included: a reader that asks for it again and again would
        // spin here, and a header read that failed leaves nothing to retry.
        const char* text = archive_error_string(a);
        problem(looksEncrypted(text) ? ProblemKind::Encrypted : ProblemKind::Damaged, prefix,
                errorText(a, "cannot read the next entry"));
        return;
      }
      if (++summary_.entries > o_.limits.maxMembers) {
        limit(prefix, "more than " + std::to_string(o_.limits.maxMembers) + " entries");
        return;
      }
      const bool raw = archive_format(a) == ARCHIVE_FORMAT_RAW;
      // The raw reader takes any bytes as one member; without a compression
      // filter under it, nothing here was an archive at all.
      if (raw && archive_filter_count(a) <= 1) {
        problem(ProblemKind::Damaged, prefix, "not a readable archive");
        return;
      }
      // ar members carry permission bits only, no file type: unknown is read
      // as a file; directories, links and devices have no content to read.
      const auto type = archive_entry_filetype(e);
      if (type != AE_IFREG && type != 0) continue;
      MemberPath path = prefix;
      path.push_back(raw ? uncompressedName(archiveName) : entryName(e));
      if (archive_entry_is_encrypted(e) && !o_.password) {
        problem(ProblemKind::Encrypted, path, "no password given");
        continue;
      }
      if (!readMember(a, e, path, depth)) return;
    }
  }

  // False when this archive cannot go on.
  bool readMember(archive* a, archive_entry* e, const MemberPath& path, std::uint32_t depth) {
    // A member at this depth; a container's stays held while the members
    // inside it use the next depth's.
    Chunks& held = members_[depth];
    held.clear();
    struct Done {
      Chunks& c;
      ~Done() { c.clear(); }
    } done{held};
    const extractor::ContentFormat* format = nullptr;
    bool decided = false, keep = true, tooLarge = false;
    std::uint8_t chunk[kChunk];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        const char* text = archive_error_string(a);
        const bool encrypted = archive_entry_is_encrypted(e) || looksEncrypted(text);
        problem(encrypted ? ProblemKind::Encrypted : ProblemKind::Damaged, path,
                errorText(a, encrypted ? "cannot be decrypted" : "cannot read the content"));
        // The entry's stream is broken; with the encryption of one entry
        // only, the next ones may still be read.
        return encrypted && n != ARCHIVE_FATAL;
      }
      summary_.bytes += static_cast<std::uint64_t>(n);
      if (summary_.bytes > o_.limits.maxTotalBytes) {
        limit(path, "more than " + std::to_string(o_.limits.maxTotalBytes >> 20) + " MiB decompressed");
        return false;
      }
      if (!keep) continue;
      const std::size_t room = o_.limits.maxMemberBytes + 1 - held.size();
      held.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(n), room));
      if (!decided && (held.size() >= extractor::kProbeBytes || held.size() > o_.limits.maxMemberBytes)) {
        decided = true;
        format = extractor::recogniseContent(held.head());
        keep = format != nullptr;
      }
      if (held.size() > o_.limits.maxMemberBytes) {
        // The rest is still decompressed and counted: a member that lies
        // about its size costs what it really holds. An executable gets its
        // row now, whatever stops the reading later.
        tooLarge = true;
        keep = false;
        if (format != nullptr && format->kind == extractor::ContentKind::Executable) {
          ++summary_.executables;
          if (!send(encodeTooLarge(path))) return false;
        }
      }
      if (!keep) held.clear();
    }
    if (!decided) format = extractor::recogniseContent(held.head());
    if (format == nullptr) return true;
    if (format->kind == extractor::ContentKind::Executable) {
      if (tooLarge) return true;  // its row is sent already
      if (held.size() < 4) return true;  // too small to be one; no row, as for any non-executable
      ++summary_.executables;
      if (!send(encodeMemberBegin(path)) || !send(encodeDataHeader(held.size()))) return false;
      for (const support::Bytes b : held.pieces())
        if (!send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))) return false;
      return true;
    }
    if (tooLarge) {
      problem(ProblemKind::Limit, path,
              "archive larger than " + std::to_string(o_.limits.maxMemberBytes) + " bytes not opened");
      return true;
    }
    if (depth >= o_.limits.maxDepth) {
      problem(ProblemKind::Limit, path, "nested deeper than " + std::to_string(o_.limits.maxDepth) + " archives, not opened");
      return true;
    }
    if (held_ + held.size() > o_.limits.maxHeldBytes) {
      problem(ProblemKind::Limit, path, "nested archives held more than " +
                                            std::to_string(o_.limits.maxHeldBytes >> 20) + " MiB, not opened");
      return true;
    }
    held_ += held.size();
    ArchivePtr inner = prepare(o_);
    ChunkSource source{&held, 0};
    const int opened = inner ? source.open(inner.get()) : ARCHIVE_FATAL;
    if (opened != ARCHIVE_OK) {
      const char* text = inner ? archive_error_string(inner.get()) : nullptr;
      problem(looksEncrypted(text) ? ProblemKind::Encrypted : ProblemKind::Damaged, path,
              "not a readable archive: " + (inner ? errorText(inner.get(), "unknown format") : std::string("no memory")));
    } else {
      ++summary_.containers;
      readArchive(inner.get(), path, path.back(), depth + 1);
    }
    inner.reset();
    held_ -= held.size();
    return true;
  }

  const UnpackOptions& o_;
  RecordSink& sink_;
  Summary summary_;
  std::uint64_t held_ = 0;
  std::vector<Chunks> members_;  // by depth
  int problems_ = 0;
  bool stopped_ = false;
  bool gone_ = false;
};

bool endsWith(std::string_view lower, std::string_view suffix) {
  return lower.size() > suffix.size() && lower.substr(lower.size() - suffix.size()) == suffix;
}

}  // namespace

std::string uncompressedName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = support::lowerAscii(c);
  static constexpr std::pair<const char*, const char*> kSuffixes[] = {
      {".tgz", ".tar"}, {".tbz2", ".tar"}, {".tbz", ".tar"}, {".txz", ".tar"}, {".tzst", ".tar"},
      {".gz", ""},      {".bz2", ""},      {".xz", ""},      {".zst", ""},     {".lz4", ""},
      {".z", ""},
  };
  for (const auto& [suffix, replacement] : kSuffixes) {
    if (endsWith(lower, suffix)) return std::string(name.substr(0, name.size() - std::strlen(suffix))) + replacement;
  }
  return std::string(name);
}

void unpackDescriptor(int fd, const UnpackOptions& options, RecordSink& sink) {
  Unpacker u(options, sink);
  ArchivePtr a = Unpacker::prepare(options);
  const int opened = a ? archive_read_open_fd(a.get(), fd, kChunk) : ARCHIVE_FATAL;
  u.run(std::move(a), opened);
}

void unpackMemory(support::Bytes data, const UnpackOptions& options, RecordSink& sink) {
  Unpacker u(options, sink);
  ArchivePtr a = Unpacker::prepare(options);
  const int opened = a ? archive_read_open_memory(a.get(), data.data(), data.size()) : ARCHIVE_FATAL;
  u.run(std::move(a), opened);
}

}  // namespace brastow::container
