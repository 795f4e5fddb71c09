#pragma once
// Opening the user's browser at the local web interface.

#include <string>
#include <vector>

namespace brastow::app {

// Chooses the opener ("xdg-open" when /usr/bin/xdg-open exists, otherwise
// rundll32's URL handler) and hands it to execOpen.
void openBrowser(const std::string& url);

// Starts `cmd` with `args` without waiting for it; failures are ignored.
// On Windows the browser is always opened by cmd /c start with the last of
// `args`. Implemented per platform.
void execOpen(const std::string& cmd, const std::vector<std::string>& args);

// True when the file system can report the status of `path`.
bool pathExists(const std::string& path);

}  // namespace brastow::app
