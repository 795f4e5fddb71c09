// The portable half of file reading: the read buffer's bookkeeping and the
// loops that read a file's leading bytes and then, when asked, the rest.

#include <algorithm>
#include <optional>
#include <utility>

#include "scan/asan_marks.hpp"
#include "scan/file_system.hpp"

namespace brastow::scan {

namespace {

// The first read asks for this much at most: enough for the whole of most
// files, little enough that a file which turns out not to be an executable
// costs next to nothing.
constexpr std::size_t kFirstRead = 64 * 1024;

ReadOutcome failed(support::Error e) {
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::Failed;
  r.error = std::move(e);
  return r;
}

ReadOutcome tooLarge() {
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::TooLarge;
  return r;
}

}  // namespace

ReadBuffer::ReadBuffer(std::size_t capacity, std::size_t retain) : capacity_(capacity), retain_(retain) {}

ReadBuffer::~ReadBuffer() { release(); }

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      capacity_(other.capacity_),
      retain_(other.retain_),
      reserved_(std::exchange(other.reserved_, 0)),
      touched_(std::exchange(other.touched_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    capacity_ = other.capacity_;
    retain_ = other.retain_;
    reserved_ = std::exchange(other.reserved_, 0);
    touched_ = std::exchange(other.touched_, 0);
  }
  return *this;
}

std::uint8_t* ReadBuffer::prepare(std::size_t n) {
  if (n > capacity_) return nullptr;
  if (base_ == nullptr && !reserve()) return nullptr;
  if (n > touched_) {
    if (!commit(n)) return nullptr;
    touched_ = n;
  }
  markReadable(base_, n);
  return base_;
}

void ReadBuffer::setContent(std::size_t n) {
  if (base_ == nullptr) return;
  markReadable(base_, n);
  markUnreadable(base_ + n, reserved_ - n);
}

void ReadBuffer::shrink() {
  if (base_ == nullptr || touched_ <= retain_) return;
  decommit(retain_);
  touched_ = retain_;
}

void ReadBuffer::release() {
  if (base_ == nullptr) return;
  // The address range may be handed out again; its sanitizer marks must not
  // outlive it.
  markReadable(base_, reserved_);
  unreserve();
  base_ = nullptr;
  reserved_ = 0;
  touched_ = 0;
}

OpenedFile::~OpenedFile() {
  if (handle_ != -1) closeHandle(handle_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) closeHandle(handle_);
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadOutcome readFile(const std::string& path, std::uint64_t limit, ReadBuffer& buffer, std::size_t headBytes,
                     const std::function<bool(support::Bytes head)>& wantRest,
                     const std::function<bool(support::Bytes head)>& wantTail, std::size_t tailBytes,
                     const FileInfo* entry) {
  // The buffer bounds every read: limit + 1 bytes must fit in it.
  if (buffer.capacity() == 0) return failed(support::Error("read " + path + ": no read buffer"));
  limit = std::min<std::uint64_t>(limit, buffer.capacity() - 1);

  OpenedFile file;
  support::Error openError;
  bool replaced = false;
  switch (entry != nullptr ? OpenedFile::openEntry(path, *entry, limit, file, openError, replaced)
                           : OpenedFile::open(path, limit, file, openError)) {
    case ReadOutcome::Kind::Failed: {
      ReadOutcome r = failed(std::move(openError));
      r.replaced = replaced;
      return r;
    }
    case ReadOutcome::Kind::TooLarge:
      return tooLarge();
    case ReadOutcome::Kind::Ok:
      break;
  }
  auto outOfMemory = [&] { return failed(support::Error("read " + path + ": out of memory")); };
  // Taken before the first byte is read, and compared once the last one is.
  const std::optional<FileStamp> opened = file.stamp();
  if (!opened) return failed(support::Error("stat " + path + ": the file's times cannot be read"));

  // One byte more than the size found, to see whether the file has grown.
  std::size_t cap = static_cast<std::size_t>(file.size()) + 1;
  std::uint8_t* p = buffer.prepare(cap);
  if (p == nullptr) return outOfMemory();
  std::size_t got = 0;
  bool atEnd = false;
  std::optional<ReadOutcome> stop;
  // Reads until `until` bytes are in or the file ends, `chunk` at most a call.
  auto readUntil = [&](std::size_t until, std::size_t chunk) {
    while (got < until) {
      if (got == cap) {
        // The buffer is full, so the file grew after it was opened.
        if (got > limit) {
          stop = tooLarge();
          return;
        }
        const std::size_t bigger = static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(cap) * 2, limit + 1));
        p = buffer.prepare(bigger);
        if (p == nullptr) {
          stop = outOfMemory();
          return;
        }
        cap = bigger;
      }
      auto n = file.read(p + got, std::min(cap - got, chunk));
      if (!n) {
        stop = failed(std::move(n.error()));
        return;
      }
      if (*n == 0) {
        atEnd = true;
        return;
      }
      got += *n;
    }
  };

  readUntil(headBytes, kFirstRead);
  if (stop) return std::move(*stop);
  ReadOutcome r;
  r.kind = ReadOutcome::Kind::Ok;
  if (!atEnd && wantRest(support::Bytes(p, got))) {
    // A large file is mapped rather than read: no copy, and no fresh memory
    // to fault in.
    if (auto mapped = file.map(*opened, std::max<std::uint64_t>(kMapFrom, got), limit)) {
      r.whole = true;
      r.content = FileBytes(std::move(mapped));
      return r;
    }
    readUntil(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1));
    if (stop) return std::move(*stop);
  }
  r.whole = atEnd;
  r.openedSize = file.size();
  const bool tail = !atEnd && tailBytes > 0 && wantTail && wantTail(support::Bytes(p, got));
  if (tail && file.size() <= got) {
    // All of it was read, its end not yet seen.
    const std::size_t n = std::min(got, tailBytes);
    r.tail.assign(p + got - n, p + got);
    r.tailOffset = got - n;
  } else if (tail) {
    // Never before what was read: the tail of a file that shrank is empty.
    const std::uint64_t from = std::max<std::uint64_t>(file.size() - std::min<std::uint64_t>(file.size(), tailBytes), got);
    r.tail.resize(static_cast<std::size_t>(file.size() - from));
    std::size_t have = 0;
    while (have < r.tail.size()) {
      auto n = file.readAt(from + have, r.tail.data() + have, r.tail.size() - have);
      if (!n || *n == 0) break;
      have += *n;
    }
    r.tail.resize(have);
    r.tailOffset = from;
  }
  buffer.setContent(got);
  r.content = FileBytes::borrowed(support::Bytes(p, got));
  if (file.stamp() != opened) r.content.markChanged(path);
  return r;
}

ReadOutcome readWholeFile(const std::string& path, std::uint64_t limit) {
  ReadBuffer buffer(static_cast<std::size_t>(limit) + 1, 0);
  ReadOutcome r = readFile(path, limit, buffer, 0, [](support::Bytes) { return true; });
  if (r.kind == ReadOutcome::Kind::Ok && !r.content.owned()) r.content.own(std::move(buffer));
  return r;
}

}  // namespace brastow::scan

namespace brastow::scan {

OwnFileRead readOwnFile(const std::string& path, std::uint64_t limit) {
  OwnFileRead r;
  OpenedFile file;
  const Ownership own = OpenedFile::openOwn(path, file);
  switch (own.kind) {
    case Ownership::Kind::Own:
      break;
    case Ownership::Kind::Missing:
      r.kind = OwnFileRead::Kind::Missing;
      return r;
    case Ownership::Kind::Foreign:
      r.kind = OwnFileRead::Kind::Foreign;
      r.why = own.why;
      return r;
    case Ownership::Kind::Failed:
      r.why = own.why;
      return r;
  }
  if (file.size() > limit) {
    r.kind = OwnFileRead::Kind::TooLarge;
    return r;
  }
  // Read from the handle that was checked, up to one byte past the limit to
  // see a file that grew since.
  std::string content;
  for (;;) {
    const std::size_t have = content.size();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(file.size() + 1, have * 2 + 4096), limit + 1));
    if (have >= want) {
      r.kind = OwnFileRead::Kind::TooLarge;
      return r;
    }
    content.resize(want);
    auto n = file.read(reinterpret_cast<std::uint8_t*>(content.data()) + have, want - have);
    if (!n) {
      r.why = n.error().text();
      return r;
    }
    content.resize(have + *n);
    if (*n == 0) break;
  }
  r.kind = OwnFileRead::Kind::Ok;
  r.content = std::move(content);
  return r;
}

}  // namespace brastow::scan
