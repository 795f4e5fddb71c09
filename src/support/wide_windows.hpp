#pragma once
// UTF-8 text and the UTF-16 that the Windows API takes. Names pass through
// WTF-8, UTF-8 extended to encode a lone surrogate: an NTFS name may hold one,
// and a name read from the system must open the same file when it is handed
// back. Every layer's Windows code converts here (the scan's file system, the
// agent's browser opener, the client's WinHTTP transport).

#include <string>
#include <string_view>

namespace brastow::support {

// WTF-8 (and so any UTF-8) to UTF-16, taken as given. A byte that begins no
// valid sequence, or a sequence cut short, becomes one U+FFFD per maximal
// part.
std::wstring widen(std::string_view s);

// UTF-16 code units as WTF-8: UTF-8, except that a lone surrogate, which no
// UTF-8 text holds but an NTFS name may, is encoded like any other code point
// (or, with `lossy`, replaced by U+FFFD, for text that is shown).
std::string toWtf8(std::wstring_view w, bool lossy);

}  // namespace brastow::support
