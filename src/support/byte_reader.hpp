#pragma once
// Bounds-checked access to file bytes. Every reader sees the file as a span and
// goes through these helpers: loads fail instead of reading past the end, and
// every sub-range is checked for overflow of offset + size before the range
// itself is checked.

#include <cstdint>
#include <optional>
#include <span>

namespace brastow::support {

using Bytes = std::span<const std::uint8_t>;

enum class Endian { Little, Big };

// True when [offset, offset + size) lies inside a buffer of `total` bytes.
constexpr bool inRange(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// The sub-range [offset, offset + size), or nothing when it does not fit.
inline std::optional<Bytes> slice(Bytes data, std::uint64_t offset, std::uint64_t size) {
  if (!inRange(offset, size, data.size())) return std::nullopt;
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

template <class T>
constexpr T loadUnchecked(const std::uint8_t* p, Endian e) {
  T v = 0;
  if (e == Endian::Little) {
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  }
  return v;
}

// Fixed-width load at `offset`; nothing when the value does not fit.
template <class T>
std::optional<T> load(Bytes data, std::uint64_t offset, Endian e = Endian::Little) {
  if (!inRange(offset, sizeof(T), data.size())) return std::nullopt;
  return loadUnchecked<T>(data.data() + offset, e);
}

// A reading position with a sticky error: read a run of header fields, then
// check ok() once. A failed read yields 0 and every later read fails too.
class ByteReader {
 public:
  ByteReader(Bytes data, std::uint64_t offset = 0, Endian e = Endian::Little)
      : data_(data), offset_(offset), endian_(e), ok_(offset <= data.size()) {}

  std::uint8_t u8() { return next<std::uint8_t>(); }
  std::uint16_t u16() { return next<std::uint16_t>(); }
  std::uint32_t u32() { return next<std::uint32_t>(); }
  std::uint64_t u64() { return next<std::uint64_t>(); }

  // The next `n` bytes as a span (empty and failed when they do not fit).
  Bytes bytes(std::uint64_t n) {
    if (!ok_ || !inRange(offset_, n, data_.size())) { ok_ = false; return {}; }
    Bytes b = data_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(n));
    offset_ += n;
    return b;
  }
  void skip(std::uint64_t n) { (void)bytes(n); }

  bool ok() const { return ok_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return ok_ ? data_.size() - offset_ : 0; }
  Endian endian() const { return endian_; }
  void setEndian(Endian e) { endian_ = e; }

 private:
  template <class T>
  T next() {
    if (!ok_ || !inRange(offset_, sizeof(T), data_.size())) { ok_ = false; return 0; }
    T v = loadUnchecked<T>(data_.data() + offset_, endian_);
    offset_ += sizeof(T);
    return v;
  }

  Bytes data_;
  std::uint64_t offset_;
  Endian endian_;
  bool ok_;
};

}  // namespace brastow::support
