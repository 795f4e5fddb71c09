#pragma once
// The command line of brastow-scan.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace brastow::scantool {

enum class Format { Table, Jsonl, Csv };

struct Options {
  std::optional<std::string> configFile;  // --config FILE
  std::optional<std::string> serverURL;   // --server URL
  std::optional<Format> format;           // --format; else by whether stdout is a terminal
  bool failOnError = false;               // --fail-on error
  bool cache = false;                     // --cache or --cache=FILE
  std::optional<std::string> cacheFile;   // the FILE of --cache=FILE
  std::optional<std::chrono::hours> cacheHours;  // --cache-hours N
  bool refresh = false;                   // --refresh
  std::vector<std::string> exclude;       // --exclude GLOB, each one given
  bool watch = false;                     // --watch: keep watching after the scan
  bool help = false;
  bool version = false;
  std::vector<std::string> paths;
};

// The arguments after the program's name. Options may come before, between
// or after the paths, as "--name value" or "--name=value"; "--" ends them.
// The error says what was wrong, without repeating a value that could be a
// secret put where it does not belong.
support::Result<Options> parseOptions(const std::vector<std::string>& args);

// The --help text: options, environment and exit statuses.
extern const char kUsage[];

}  // namespace brastow::scantool
