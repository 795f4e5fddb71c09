#include "container/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

// The top-level file is a regular file, read through its descriptor.
bool rewind(int fd) {
#ifdef _WIN32
  return _lseeki64(fd, 0, SEEK_SET) == 0;
#else
  return ::lseek(fd, 0, SEEK_SET) == 0;
#endif
}

std::optional<std::uint64_t> fileSize(int fd) {
#ifdef _WIN32
  const __int64 end = _lseeki64(fd, 0, SEEK_END);
#else
  const off_t end = ::lseek(fd, 0, SEEK_END);
#endif
  if (end < 0 || !rewind(fd)) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

// Up to `n` leading bytes of the file, and the descriptor back at its start.
std::vector<std::uint8_t> leadingBytes(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
#ifdef _WIN32
    const int r = _read(fd, out.data() + got, static_cast<unsigned>(n - got));
#else
    const ssize_t r = ::read(fd, out.data() + got, n - got);
#endif
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  if (!rewind(fd)) out.clear();
  return out;
}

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

// The formats whose members lie in the archive's stream as they are: under
// a compression filter the filter's output is what reading them costs, and
// without one a member passed over costs a seek. (Members of the others are
// decoded by the format itself, and passing over one may decode it.)
bool storedFormat(int format) {
  switch (format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_TAR:
    case ARCHIVE_FORMAT_CPIO:
    case ARCHIVE_FORMAT_AR:
    case ARCHIVE_FORMAT_ISO9660:
    case ARCHIVE_FORMAT_RAW:
    case ARCHIVE_FORMAT_EMPTY: return true;
    default: return false;
  }
}

// Containers that read their directory at the end need to seek, so they are
// held whole and read from memory; every other one is read as a stream from
// its parent, whatever its size.
bool needsSeeking(const extractor::ContentFormat* f) {
  static constexpr std::string_view kSeeking[] = {"zip", "7z", "RAR", "cab", "xar"};
  for (std::string_view n : kSeeking)
    if (n == f->name) return true;
  return false;
}

// A member's head: every test of the format table, and the primary volume
// descriptor of a disk image (its size fields end at 0x8000 + 136).
constexpr std::size_t kHeadBytes = std::max<std::size_t>(extractor::kProbeBytes, 0x8800);

// Archives whose members are independent: after a member that cannot be
// decoded (libarchive then refuses the whole archive), the archive is opened
// again from its start and read on from the member after it. Each reopen
// passes over the members before (a seek each in a zip); a few of them
// serve any real damage, and bound what a hostile archive can make of it.
constexpr int kMaxReopens = 4;
// Damaged headers a reader asks to retry past (tar skips a damaged block at
// a time); a run of junk longer than this ends the archive.
constexpr int kMaxRetries = 4096;

// The volume size an ISO 9660 image states in its primary volume descriptor
// (both-endian fields: the little-endian halves), or nullopt.
std::optional<std::uint64_t> statedImageSize(support::Bytes head) {
  constexpr std::size_t kPvd = 0x8000;
  if (head.size() < kPvd + 136 || head[kPvd] != 1 || std::memcmp(head.data() + kPvd + 1, "CD001", 5) != 0)
    return std::nullopt;
  const std::uint64_t blocks = support::loadUnchecked<std::uint32_t>(head.data() + kPvd + 80, support::Endian::Little);
  const std::uint64_t blockSize = support::loadUnchecked<std::uint16_t>(head.data() + kPvd + 128, support::Endian::Little);
  if (blockSize == 0) return std::nullopt;
  return blocks * blockSize;
}

// One reading of one top-level file.
class Unpacker {
 public:
  Unpacker(const UnpackOptions& o, RecordSink& sink) : o_(o), sink_(sink), members_(o.limits.maxDepth + 1) {}

  // One open archive. `reopen` gives the same archive from its start again,
  // where its source can be read again; `size`, where known, is the number
  // of bytes of the container itself.
  struct Level {
    ArchivePtr a;
    std::function<ArchivePtr()> reopen;
    MemberPath prefix;
    std::string name;
    std::uint32_t depth = 1;
    std::optional<std::uint64_t> size;
    support::Bytes head;  // its first bytes, as far as they are known
    std::uint64_t streamCharged = 0;
    std::uint64_t headers = 0;
    int reopens = 0;
  };

  void run(Level top, int opened) {
    if (!top.a) {
      problem(ProblemKind::Damaged, {}, "not a readable archive: the readers could not be set up");
    } else if (opened != ARCHIVE_OK) {
      problem(looksEncrypted(archive_error_string(top.a.get())) ? ProblemKind::Encrypted : ProblemKind::Damaged, {},
              "not a readable archive: " + errorText(top.a.get(), "unknown format"));
    } else {
      ++summary_.containers;
      readArchive(top);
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

  bool stopped() const { return stopped_ || gone_; }

  // Counts `n` bytes of real work against the total; false past it.
  bool charge(std::uint64_t n, const MemberPath& at) {
    summary_.bytes += n;
    if (summary_.bytes <= o_.limits.maxTotalBytes) return true;
    limit(at, "more than " + std::to_string(o_.limits.maxTotalBytes >> 20) + " MiB decompressed");
    return false;
  }

  // What a compression filter under this archive has put out since the
  // last count: bytes passed over cost their decompression too.
  bool chargeStream(Level& l, const MemberPath& at) {
    if (archive_filter_count(l.a.get()) <= 1) return true;
    const la_int64_t now = archive_filter_bytes(l.a.get(), 0);
    if (now <= 0 || static_cast<std::uint64_t>(now) <= l.streamCharged) return true;
    const std::uint64_t n = static_cast<std::uint64_t>(now) - l.streamCharged;
    l.streamCharged = static_cast<std::uint64_t>(now);
    return charge(n, at);
  }

  // A block of a member's content, as libarchive handed it: the stream's
  // part of its cost, and the format's where the format decoded it.
  // A nested archive's own stored bytes were counted already, as its
  // parent's content.
  bool chargeBlock(Level& l, std::size_t n, const MemberPath& at) {
    const bool filtered = archive_filter_count(l.a.get()) > 1;
    if (!chargeStream(l, at)) return false;
    return ((filtered || l.depth > 1) && storedFormat(archive_format(l.a.get()))) || charge(n, at);
  }

  void problem(ProblemKind kind, MemberPath path, std::string text) {
    if (problems_++ >= kMaxProblems) return;
    send(encodeProblem(Problem{kind, std::move(path), std::move(text)}));
  }

 private:
  // A nested container read straight from its parent's member as it is
  // decompressed: first the head already taken in, then the rest, block by
  // block, the holes of a sparse member given as zeros. Nothing of it is
  // held beyond the block in hand.
  class MemberStream {
   public:
    MemberStream(Unpacker& u, Level& outer, const Chunks& head, const MemberPath& path)
        : u_(u), outer_(outer), head_(head), path_(path) {}
    int open(archive* inner) {
      archive_read_set_read_callback(inner, read);
      archive_read_set_callback_data(inner, this);
      return archive_read_open1(inner);
    }
    // The parent's own failure, when it was the parent that failed.
    int failed() const { return failed_; }
    const std::string& failure() const { return failure_; }
    std::uint64_t served() const { return served_; }

   private:
    static la_ssize_t read(archive*, void* self, const void** buffer) {
      return static_cast<MemberStream*>(self)->next(buffer);
    }
    la_ssize_t next(const void** buffer) {
      static const std::uint8_t kZeros[kChunk] = {};
      if (served_ < head_.size()) {
        const support::Bytes b = head_.from(served_);
        served_ += b.size();
        *buffer = b.data();
        return static_cast<la_ssize_t>(b.size());
      }
      if (gap_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(gap_, sizeof kZeros));
        gap_ -= n;
        served_ += n;
        *buffer = kZeros;
        return static_cast<la_ssize_t>(n);
      }
      if (pendingSize_ > 0) {
        *buffer = pending_;
        served_ += pendingSize_;
        return static_cast<la_ssize_t>(std::exchange(pendingSize_, 0));
      }
      if (ended_ || u_.stopped()) return 0;
      const void* b = nullptr;
      std::size_t n = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(outer_.a.get(), &b, &n, &offset);
      if (r == ARCHIVE_EOF) {
        ended_ = true;
        return 0;
      }
      if (r < ARCHIVE_OK || offset < 0 || static_cast<std::uint64_t>(offset) < served_) {
        ended_ = true;
        failed_ = r < ARCHIVE_OK ? r : ARCHIVE_FAILED;
        failure_ = r < ARCHIVE_OK ? errorText(outer_.a.get(), "cannot read the content") : "blocks out of order";
        return ARCHIVE_FATAL;
      }
      if (!u_.chargeBlock(outer_, n, path_)) return 0;
      // The zeros of a hole are work for the reader inside: counted too.
      gap_ = static_cast<std::uint64_t>(offset) - served_;
      if (gap_ > 0 && !u_.charge(gap_, path_)) return 0;
      pending_ = b;
      pendingSize_ = n;
      return next(buffer);
    }

    Unpacker& u_;
    Level& outer_;
    const Chunks& head_;
    const MemberPath& path_;
    std::uint64_t served_ = 0;
    std::uint64_t gap_ = 0;
    const void* pending_ = nullptr;
    std::size_t pendingSize_ = 0;
    bool ended_ = false;
    int failed_ = ARCHIVE_OK;
    std::string failure_;
  };

  bool send(std::string_view bytes) {
    if (gone_) return false;
    if (!sink_.write(bytes)) gone_ = true;
    return !gone_;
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

  // What became of one member.
  enum class After {
    Next,      // on to the next entry
    Finished,  // nothing follows in this archive (the one member of a stream)
    Stop,      // this archive cannot go on; said already
    Reopen,    // the archive broke at this member; it may be read on past it
  };

  // The entries of one open archive.
  void readArchive(Level& l) {
    int retries = 0;
    bool retrying = false;
    for (;;) {
      if (stopped()) return;
      archive_entry* e = nullptr;
      const int r = archive_read_next_header(l.a.get(), &e);
      if (!chargeStream(l, l.prefix)) return;
      if (r == ARCHIVE_EOF) break;
      // RETRY (-10) sorts above WARN (-20), but gives no entry.
      if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) {
        // A limit reached under a reader that reads from its parent ends
        // that reader's input: the limit is the problem, said already.
        if (stopped()) return;
        const char* text = archive_error_string(l.a.get());
        // One problem for a run of damaged blocks.
        if (r != ARCHIVE_RETRY || !retrying)
          problem(looksEncrypted(text) ? ProblemKind::Encrypted : ProblemKind::Damaged, l.prefix,
                  errorText(l.a.get(), "cannot read the next entry"));
        // A damaged header that the reader has stepped past (tar does, one
        // block at a time): the entries after it are still there.
        retrying = r == ARCHIVE_RETRY;
        if (retrying && ++retries <= kMaxRetries) continue;
        return;
      }
      retrying = false;
      ++l.headers;
      if (++summary_.entries > o_.limits.maxMembers) {
        limit(l.prefix, "more than " + std::to_string(o_.limits.maxMembers) + " entries");
        return;
      }
      const bool raw = archive_format(l.a.get()) == ARCHIVE_FORMAT_RAW;
      // The raw reader takes any bytes as one member; without a compression
      // filter under it, nothing here was an archive at all.
      if (raw && archive_filter_count(l.a.get()) <= 1) {
        problem(ProblemKind::Damaged, l.prefix, "not a readable archive");
        return;
      }
      // ar members carry permission bits only, no file type: unknown is read
      // as a file; directories, links and devices have no content to read.
      const auto type = archive_entry_filetype(e);
      if (type != AE_IFREG && type != 0) continue;
      MemberPath path = l.prefix;
      path.push_back(raw ? uncompressedName(l.name) : entryName(e));
      if (archive_entry_is_encrypted(e) && !o_.password) {
        problem(ProblemKind::Encrypted, path, "no password given");
        continue;
      }
      const After after = readMember(l, e, path);
      if (after == After::Next) continue;
      if (after == After::Reopen && reopenPast(l)) continue;
      if (after == After::Finished) break;
      return;
    }
    checkImageSize(l);
  }

  // The archive opened again and its entries up to the broken one passed
  // over, uncounted (they were counted and read the first time).
  bool reopenPast(Level& l) {
    const int f = archive_format(l.a.get()) & ARCHIVE_FORMAT_BASE_MASK;
    if (!l.reopen || (f != ARCHIVE_FORMAT_ZIP && f != ARCHIVE_FORMAT_7ZIP) || l.reopens >= kMaxReopens || stopped())
      return false;
    ++l.reopens;
    l.a.reset();
    l.a = l.reopen();
    if (!l.a) return false;
    for (std::uint64_t i = 0; i < l.headers; ++i) {
      archive_entry* e = nullptr;
      if (archive_read_next_header(l.a.get(), &e) < ARCHIVE_WARN) {
        problem(ProblemKind::Damaged, l.prefix, errorText(l.a.get(), "cannot read on past a damaged member"));
        return false;
      }
    }
    return true;
  }

  // A disk image cut short of the size its volume descriptor states reads
  // as whole to libarchive (the missing files' extents simply end early).
  void checkImageSize(const Level& l) {
    if ((archive_format(l.a.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ISO9660 || !l.size) return;
    const auto stated = statedImageSize(l.head);
    if (stated && *stated > *l.size)
      problem(ProblemKind::Damaged, l.prefix,
              "the image is cut short: " + std::to_string(*l.size) + " bytes of the " + std::to_string(*stated) +
                  " its volume descriptor states");
  }

  // One block of a member's content into `held`, where it is kept: the
  // holes of a sparse member as the zeros they read as, and nothing past
  // one byte over the member limit. The zeros written are counted as work.
  enum class Kept { Yes, Stop, OutOfOrder };
  Kept keepBlock(Chunks& held, const void* b, std::size_t n, la_int64_t offset, const MemberPath& path) {
    const std::size_t room = o_.limits.maxMemberBytes + 1;
    static const std::uint8_t kZeros[kChunk] = {};
    // A block before what is held: libarchive's own reading refuses it too.
    if (offset >= 0 && static_cast<std::uint64_t>(offset) < held.size() && held.size() < room) return Kept::OutOfOrder;
    if (offset > 0 && static_cast<std::uint64_t>(offset) > held.size()) {
      std::uint64_t gap = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), room) - std::min(held.size(), room);
      if (!charge(gap, path)) return Kept::Stop;
      while (gap > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(gap, sizeof kZeros));
        held.append(kZeros, take);
        gap -= take;
      }
    }
    if (held.size() < room) held.append(static_cast<const std::uint8_t*>(b), std::min(n, room - held.size()));
    return Kept::Yes;
  }

  // What a block that could not be kept means for the member.
  After notKept(Kept k, Level& l, archive_entry* e, const MemberPath& path) {
    if (k == Kept::Stop) return After::Stop;
    problem(ProblemKind::Damaged, path, "content blocks out of order");
    return passOver(l, e, path);
  }

  // What a read error of a member means for its archive.
  After readFailed(Level& l, archive_entry* e, const MemberPath& path, int r) {
    if (stopped()) return After::Stop;
    const char* text = archive_error_string(l.a.get());
    const bool encrypted = archive_entry_is_encrypted(e) || looksEncrypted(text);
    problem(encrypted ? ProblemKind::Encrypted : ProblemKind::Damaged, path,
            errorText(l.a.get(), encrypted ? "cannot be decrypted" : "cannot read the content"));
    // A member's stream is broken, not the archive: the next ones are read.
    if (r != ARCHIVE_FATAL) return After::Next;
    return After::Reopen;
  }

  // The rest of a member passed over. Where passing over is a seek, or the
  // reader charges what it reads, libarchive does it at the next header;
  // otherwise the rest is read here, so that what it costs is counted.
  After passOver(Level& l, archive_entry* e, const MemberPath& path) {
    const bool filtered = archive_filter_count(l.a.get()) > 1;
    const int f = archive_format(l.a.get());
    if (f == ARCHIVE_FORMAT_RAW) return After::Finished;
    if (!filtered && (storedFormat(f) || (f & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP)) return After::Next;
    for (;;) {
      const void* b = nullptr;
      std::size_t n = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(l.a.get(), &b, &n, &offset);
      if (r == ARCHIVE_EOF) return After::Next;
      if (r < ARCHIVE_OK) return readFailed(l, e, path, r);
      if (!chargeBlock(l, n, path)) return After::Stop;
    }
  }

  After readMember(Level& l, archive_entry* e, const MemberPath& path) {
    // A member at this depth; a container's stays held while the members
    // inside it use the next depth's.
    Chunks& held = members_[l.depth];
    held.clear();
    struct Done {
      Chunks& c;
      ~Done() { c.clear(); }
    } done{held};
    const extractor::ContentFormat* format = nullptr;
    bool decided = false, ended = false;
    // The head first: it decides what the rest is worth.
    while (!decided) {
      const void* b = nullptr;
      std::size_t n = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(l.a.get(), &b, &n, &offset);
      if (r == ARCHIVE_EOF) {
        ended = true;
        break;
      }
      if (r < ARCHIVE_OK) return readFailed(l, e, path, r);
      if (!chargeBlock(l, n, path)) return After::Stop;
      if (const Kept k = keepBlock(held, b, n, offset, path); k != Kept::Yes) return notKept(k, l, e, path);
      decided = held.size() >= kHeadBytes || held.size() > o_.limits.maxMemberBytes;
    }
    format = extractor::recogniseContent(held.head());
    if (format == nullptr) return ended ? After::Next : passOver(l, e, path);
    if (format->kind == extractor::ContentKind::Container && !ended && !needsSeeking(format))
      return openStreamed(l, e, held, path, format);
    // An executable, or a container read from memory: the rest is kept, up
    // to one byte past the member limit; beyond it the rest is still read
    // and counted, so a member that lies about its size costs what it holds.
    bool tooLarge = false;
    auto overLimit = [&]() {
      tooLarge = true;
      held.clear();
      // An executable gets its row now, whatever stops the reading later;
      // the rest of it is passed over.
      if (format->kind != extractor::ContentKind::Executable) return false;
      ++summary_.executables;
      return true;
    };
    if (held.size() > o_.limits.maxMemberBytes && overLimit()) {
      if (!send(encodeTooLarge(path))) return After::Stop;
      return ended ? After::Next : passOver(l, e, path);
    }
    while (!ended) {
      const void* b = nullptr;
      std::size_t n = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(l.a.get(), &b, &n, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_OK) return readFailed(l, e, path, r);
      if (!chargeBlock(l, n, path)) return After::Stop;
      if (!tooLarge) {
        if (const Kept k = keepBlock(held, b, n, offset, path); k != Kept::Yes) return notKept(k, l, e, path);
      }
      if (!tooLarge && held.size() > o_.limits.maxMemberBytes && overLimit()) {
        if (!send(encodeTooLarge(path))) return After::Stop;
        return passOver(l, e, path);
      }
    }
    if (format->kind == extractor::ContentKind::Executable) {
      if (held.size() < 4) return After::Next;  // too small to be one; no row, as for any non-executable
      ++summary_.executables;
      if (!send(encodeMemberBegin(path)) || !send(encodeDataHeader(held.size()))) return After::Stop;
      for (const support::Bytes b : held.pieces())
        if (!send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))) return After::Stop;
      return After::Next;
    }
    if (tooLarge) {
      problem(ProblemKind::Limit, path,
              "archive larger than " + std::to_string(o_.limits.maxMemberBytes) + " bytes not opened");
      return After::Next;
    }
    if (l.depth >= o_.limits.maxDepth) {
      problem(ProblemKind::Limit, path, "nested deeper than " + std::to_string(o_.limits.maxDepth) + " archives, not opened");
      return After::Next;
    }
    if (held_ + held.size() > o_.limits.maxHeldBytes) {
      problem(ProblemKind::Limit, path, "nested archives held more than " +
                                            std::to_string(o_.limits.maxHeldBytes >> 20) + " MiB, not opened");
      return After::Next;
    }
    held_ += held.size();
    Level inner;
    inner.prefix = path;
    inner.name = path.back();
    inner.depth = l.depth + 1;
    inner.size = held.size();
    inner.head = held.head();
    auto source = std::make_shared<ChunkSource>();
    inner.reopen = [this, &held, source]() {
      ArchivePtr a = prepare(o_);
      *source = ChunkSource{&held, 0};
      if (a && source->open(a.get()) != ARCHIVE_OK) a.reset();
      return a;
    };
    inner.a = prepare(o_);
    *source = ChunkSource{&held, 0};
    readNested(inner, inner.a ? source->open(inner.a.get()) : ARCHIVE_FATAL, path);
    inner.a.reset();
    held_ -= held.size();
    return After::Next;
  }

  // A nested container once its opening has been tried: read whole, or the
  // reason it could not be opened named at its path.
  void readNested(Level& inner, int opened, const MemberPath& path) {
    if (opened != ARCHIVE_OK) {
      const char* text = inner.a ? archive_error_string(inner.a.get()) : nullptr;
      problem(looksEncrypted(text) ? ProblemKind::Encrypted : ProblemKind::Damaged, path,
              "not a readable archive: " + (inner.a ? errorText(inner.a.get(), "unknown format") : std::string("no memory")));
      return;
    }
    ++summary_.containers;
    readArchive(inner);
  }

  // A container read as a stream from the member that holds it.
  After openStreamed(Level& l, archive_entry* e, const Chunks& head, const MemberPath& path,
                     const extractor::ContentFormat* format) {
    (void)format;
    if (l.depth >= o_.limits.maxDepth) {
      problem(ProblemKind::Limit, path, "nested deeper than " + std::to_string(o_.limits.maxDepth) + " archives, not opened");
      return passOver(l, e, path);
    }
    Level inner;
    inner.prefix = path;
    inner.name = path.back();
    inner.depth = l.depth + 1;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0)
      inner.size = static_cast<std::uint64_t>(archive_entry_size(e));
    inner.head = head.head();
    MemberStream stream(*this, l, head, path);
    inner.a = prepare(o_);
    const int opened = inner.a ? stream.open(inner.a.get()) : ARCHIVE_FATAL;
    if (stopped()) return After::Stop;
    if (opened != ARCHIVE_OK && stream.failed() != ARCHIVE_OK) return streamFailed(l, e, path, stream);
    readNested(inner, opened, path);
    inner.a.reset();
    if (stopped()) return After::Stop;
    if (stream.failed() != ARCHIVE_OK) return streamFailed(l, e, path, stream);
    return passOver(l, e, path);
  }

  // The parent failed under a container read from it.
  After streamFailed(Level& l, archive_entry* e, const MemberPath& path, const MemberStream& stream) {
    const bool encrypted = archive_entry_is_encrypted(e) || looksEncrypted(stream.failure().c_str());
    problem(encrypted ? ProblemKind::Encrypted : ProblemKind::Damaged, path, stream.failure());
    (void)l;
    return stream.failed() == ARCHIVE_FATAL ? After::Reopen : After::Next;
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
  Unpacker::Level top;
  top.name = options.name;
  // The size and head of a disk image, checked against what it states.
  std::vector<std::uint8_t> head;
  if (auto size = fileSize(fd)) {
    top.size = size;
    head = leadingBytes(fd, kHeadBytes);
    top.head = support::Bytes(head.data(), head.size());
  }
  auto open = [&options, fd]() {
    ArchivePtr a = Unpacker::prepare(options);
    if (a && archive_read_open_fd(a.get(), fd, kChunk) != ARCHIVE_OK) a.reset();
    return a;
  };
  // Read again from its start after a member that broke the archive.
  top.reopen = [open, fd]() { return rewind(fd) ? open() : ArchivePtr(); };
  top.a = Unpacker::prepare(options);
  const int opened = top.a ? archive_read_open_fd(top.a.get(), fd, kChunk) : ARCHIVE_FATAL;
  u.run(std::move(top), opened);
}

void unpackMemory(support::Bytes data, const UnpackOptions& options, RecordSink& sink) {
  Unpacker u(options, sink);
  Unpacker::Level top;
  top.name = options.name;
  top.size = data.size();
  top.head = data.first(std::min(data.size(), kHeadBytes));
  top.reopen = [&options, data]() {
    ArchivePtr a = Unpacker::prepare(options);
    if (a && archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) a.reset();
    return a;
  };
  top.a = Unpacker::prepare(options);
  const int opened = top.a ? archive_read_open_memory(top.a.get(), data.data(), data.size()) : ARCHIVE_FATAL;
  u.run(std::move(top), opened);
}

}  // namespace brastow::container
