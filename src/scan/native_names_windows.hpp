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
#include "support/wide_windows.hpp"

namespace brastow::scan::native {

// The conversions between WTF-8 names and the wide names Windows takes
// (support/wide_windows.hpp), under the names this layer's files use. Unlike
// openName, widen takes the path as given.
using support::toWtf8;
using support::widen;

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
