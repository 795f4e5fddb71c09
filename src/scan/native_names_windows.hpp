#pragma once
// Names and messages of the Windows file system code: UTF-8 (WTF-8) paths to
// and from the wide names Windows takes, the \\?\ form every open uses, and
// the text of a system error. Shared by file_system_windows.cpp (status,
// folders, reading, path names), owner_only_write_windows.cpp (the
// owner-only settings file) and sqlite_guard_windows.cpp.

#include <windows.h>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace brastow::scan::native {

// UTF-8 to UTF-16 by the system's conversion, which turns a byte that is not
// valid UTF-8 into U+FFFD. Unlike openName, the path is taken as given.
std::wstring widen(std::string_view s);

// UTF-16 code units as WTF-8: UTF-8, except that a lone surrogate, which no
// UTF-8 text holds but an NTFS name may, is encoded like any other code point
// (or, with `lossy`, replaced by U+FFFD, for text that is shown).
std::string toWtf8(std::wstring_view w, bool lossy);

// The wide name every open uses. Below \\?\ Windows takes each element as it
// stands: a plain path would lose an element's trailing dots and spaces
// ("evil.exe." opens "evil.exe") and stop at MAX_PATH. A path that is not yet
// in that form, such as the root the user typed, is resolved the way Windows
// resolves it (relative to the current directory, "." and ".." applied), once.
std::wstring openName(const std::string& path);

// "D:P(A;;FA;;;<the current user's SID>)": a protected DACL with one entry,
// full access for this user, given to every file only this user may open.
support::Result<std::wstring> ownerOnlySddl();

// "<op> <path>: <the system's message>".
support::Error osError(std::string_view op, const std::string& path, DWORD err);

}  // namespace brastow::scan::native
