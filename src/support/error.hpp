#pragma once
// Errors are values. An Error carries its full text and, optionally, the error
// it wraps, so a caller can still reach the cause after layers have put their
// own words in front ("send request: <cause>").

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brastow::support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error of a kind its callers tell apart by `code` (nonzero, defined by
  // the module that makes it), whatever the words.
  Error(std::string text, int code) : text_(std::move(text)), code_(code) {}

  // "words: <cause text>", with the cause kept reachable.
  Error(std::string_view words, Error cause)
      : text_(std::string(words) + ": " + cause.text_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr when this error has no cause.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when there is no cause).
  const Error& root() const { return cause_ ? cause_->root() : *this; }

  Error wrap(std::string_view words) const { return Error(words, *this); }

  // The code of the outermost error along the chain that has one; 0 when none has.
  int code() const { return code_ != 0 ? code_ : cause_ ? cause_->code() : 0; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
};

// A value or an Error, never both. std::expected would do, but the fuzz build
// uses clang 14, whose C++23 mode cannot compile libstdc++'s <expected>.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { assert(failed_); return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace brastow::support
