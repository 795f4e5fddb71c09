#pragma once
// The agent's command line. With no argument the agent starts as it always
// has; every option is named, and anything else is a usage error, so that a
// mistyped option never starts an agent the user did not ask for.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace brastow::app {

struct AgentOptions {
  bool help = false;                                // --help, -h
  bool version = false;                             // --version
  std::optional<std::chrono::hours> cacheLifetime;  // --verdict-cache[=HOURS]
  std::optional<std::string> dataDir;               // --data-dir DIR, --data-dir=DIR
};

// The arguments after the program's name, as UTF-8. The error says what was
// wrong, in words that follow "brastow-agent: ".
support::Result<AgentOptions> parseAgentOptions(const std::vector<std::string>& args);

// The --help text.
extern const char kAgentUsage[];

// Creates `dir` (and the folders above it) when it is missing and makes it
// the working directory, where the settings file and the verdict cache live.
// The error names the folder and the system's reason.
support::Result<void> enterDataFolder(const std::string& dir);

}  // namespace brastow::app
