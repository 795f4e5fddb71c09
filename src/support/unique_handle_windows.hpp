#pragma once
// One owner for each kind of Windows handle: closed once, when its owner ends
// or is given another. `Traits` says what the handle is and how it closes:
//
//   struct Traits {
//     using Handle = ...;              // HANDLE, HINTERNET, SOCKET, ...
//     static Handle none();            // what an empty owner holds
//     static bool valid(Handle h);     // whether `h` is to be closed
//     static void close(Handle h);
//   };

#include <windows.h>

#include <utility>

namespace brastow::support {

template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Handle get() const { return h_; }
  explicit operator bool() const { return Traits::valid(h_); }
  // Closes what is held, then holds `h`.
  void reset(Handle h = Traits::none()) {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = h;
  }
  Handle release() { return std::exchange(h_, Traits::none()); }
  // Where a function that opens a handle writes it; what was held is closed.
  Handle* put() {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::none();
};

// A kernel object's handle (file, process, thread, token, job, pipe). The API
// answers a failed open with either null or INVALID_HANDLE_VALUE, by function;
// neither is closed.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static HANDLE none() { return nullptr; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;

}  // namespace brastow::support
