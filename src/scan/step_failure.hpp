#pragma once
// The rule of every run over many files: a failure of any kind while one
// file is handled, running out of memory included, is that file's error row,
// and the run goes on with the next file. A run over a million files must not
// end, let alone take the process with it, because one of them could not be
// held in memory.

#include <exception>
#include <type_traits>
#include <utility>

namespace brastow::scan {

// The text of an exception that is no std::exception.
inline constexpr const char* kUnknownFailure = "unknown failure";

// step(), or, when it throws, failed(text) with the text of what it threw
// (its what(): "std::bad_alloc" when memory ran out). The text lives only as
// long as the call, so `failed` copies what it keeps. Both give the same type.
template <class Step, class Failed>
std::invoke_result_t<Step&> orFailure(Step&& step, Failed&& failed) {
  static_assert(std::is_same_v<std::invoke_result_t<Step&>, std::invoke_result_t<Failed&, const char*>>,
                "a step and its failure give the same kind of result");
  try {
    return step();
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed(kUnknownFailure);
  }
}

}  // namespace brastow::scan
