/*
 * Turns the program's arguments into Options and holds the text printed for --help. parseOptions
 * reads the arguments once, left to right. Flags set a member. Options with a value take it from
 * after "=" or from the next argument. Everything else is a path. Checks that need the whole
 * command line, such as --refresh needing --cache, run after that pass, so the order of the
 * options does not matter to them.
 */
#include "options.hpp"

#include <string_view>

#include "scan/exclude.hpp"
#include "scan/verdict_cache.hpp"

namespace brastow::scantool {

// main writes this whole to standard output for --help. The options and exit statuses it lists are
// only prose here, so a change to parsing or to exitStatus needs a matching change to this text.
const char kUsage[] =
    "usage: brastow-scan [options] PATH...\n"
    "Scans each PATH (a folder, walked in full, or a file) as the agent's page does and\n"
    "writes one row per file: Path, FileName, Status, Score, Detail.\n"
    "\n"
    "options:\n"
    "  --format table|jsonl|csv  the output: table (status, score, path) is the default when\n"
    "                            standard output is a terminal, jsonl (one JSON object per\n"
    "                            row) otherwise; csv has a header line\n"
    "  --config FILE             read the settings from FILE instead of brastow.json in the\n"
    "                            working directory\n"
    "  --server URL              the scanning service's base URL, over the settings\n"
    "  --fail-on error           rows with status error count as found (exit status 1)\n"
    "  --cache, --cache=FILE     answer the files the service judged lately at the same URL\n"
    "                            from a cache: brastow-verdicts.db beside the settings file,\n"
    "                            or FILE (only in the --cache=FILE form, so that a PATH is\n"
    "                            never taken for it); such files are not sent, and the rows\n"
    "                            get a \"cached\" member (jsonl) or column (csv)\n"
    "  --cache-hours N           how long an answer stays fresh (default 24)\n"
    "  --refresh                 send every file even when its answer is fresh, and keep the\n"
    "                            new answers\n"
    "  --exclude GLOB            leave alone what GLOB matches below each PATH: a folder is\n"
    "                            not entered, a file not read, and neither has a row; may be\n"
    "                            given more than once. GLOB is anchored at the PATH: \"build\"\n"
    "                            is only build directly below it, \"**/build\" build at any\n"
    "                            depth; * and ? stay within a name, ** spans folders; a\n"
    "                            trailing / matches folders only\n"
    "  --watch                   after the scan, keep watching every PATH that is a folder:\n"
    "                            each executable that arrives (written, copied or moved in,\n"
    "                            once it has been unchanged for a second) gets its row as\n"
    "                            it is made; runs until Ctrl-C or SIGTERM, then exits with\n"
    "                            the status its rows give\n"
    "  --help                    this text\n"
    "  --version                 the version\n"
    "\n"
    "environment:\n"
    "  BRASTOW_API_KEY           the API key, over the settings; the key is never taken from\n"
    "                            the command line, where other accounts can read it\n"
    "\n"
    "The URL must be https, or http to localhost or a loopback address.\n"
    "Ctrl-C (or SIGTERM) stops after the file in hand and prints the rows so far; a\n"
    "second Ctrl-C ends at once.\n"
    "\n"
    "exit status:\n"
    "  0    every row is benign or skipped\n"
    "  1    some verdict is not benign (ransomware, malware or any other)\n"
    "  2    no such verdict, but some row is an error; or the output could not be written\n"
    "  3    usage error, a settings file that cannot be read or is not your own (owned by\n"
    "       another account, or writable by others), refused URL, no service set (the\n"
    "       shipped stand-in URL or key, or none), or a PATH that does not exist (every\n"
    "       PATH is checked before anything is sent)\n"
    "  4    no such verdict, and the service refused the API key (401, 403) or could not\n"
    "       be reached three times in a row: the run ended early\n"
    "  130  interrupted before anything was found\n";

support::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An argument is a path when options have ended, when it is one character such as "-", or when
    // it does not start with a dash. Paths may sit between options: "a --watch b" gives paths a
    // and b.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      o.paths.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // Flags are matched whole, before any split at "=". So "--watch=yes" falls through and is
    // refused as the unknown option "--watch".
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--version") {
      o.version = true;
      continue;
    }
    if (a == "--watch") {
      o.watch = true;
      continue;
    }
    if (a == "--cache") {
      o.cache = true;
      continue;
    }
    if (a == "--refresh") {
      o.refresh = true;
      continue;
    }
    // From here on the name is the text before the first "="; with no "=", eq is npos and the name
    // is the whole argument.
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // Only "--cache=FILE" reaches this point, because plain --cache matched above. The file must
    // be joined with "=" so that a following PATH is never taken for it, and "--cache=" with
    // nothing after it is refused.
    if (name == "--cache") {
      const std::string file = a.substr(eq + 1);
      if (file.empty()) return support::Error("--cache=FILE needs a FILE");
      o.cache = true;
      o.cacheFile = file;
      continue;
    }
    // Unknown names, single-dash ones included, are reported by name only; the text after "=" is
    // not echoed. So a key given as --api-key=... does not reach standard error.
    if (name != "--format" && name != "--config" && name != "--server" && name != "--fail-on" &&
        name != "--cache-hours" && name != "--exclude") {
      if (name == "--api-key" || name == "--key")
        return support::Error("unknown option " + name + ": the key is read from BRASTOW_API_KEY only");
      return support::Error("unknown option " + name);
    }
    std::string value;
    // The value after "=" may be empty. Otherwise the next argument is taken as the value whatever
    // it looks like: "--server --watch" sets the URL to "--watch", and the ++i keeps the loop from
    // reading that argument again as a flag.
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return support::Error(name + " needs a value");
    }
    if (name == "--format") {
      if (value == "table") o.format = Format::Table;
      else if (value == "jsonl") o.format = Format::Jsonl;
      else if (value == "csv") o.format = Format::Csv;
      else return support::Error("--format must be table, jsonl or csv, not \"" + value + "\"");
    } else if (name == "--fail-on") {
      if (value != "error") return support::Error("--fail-on takes only the value error, not \"" + value + "\"");
      o.failOnError = true;
    } else if (name == "--cache-hours") {
      // A value that parseCacheHours rejects leaves cacheHours empty, and that is what signals the
      // error here.
      o.cacheHours = scan::parseCacheHours(value);
      if (!o.cacheHours)
        return support::Error("--cache-hours must be a whole number from 1 to " + std::to_string(scan::kMaxCacheHours) +
                              ", not \"" + value + "\"");
    } else if (value.empty()) {
      // This empty-value check comes after --format, --fail-on and --cache-hours, which refuse an
      // empty value with their own messages. It therefore covers only --exclude, --config and
      // --server.
      return support::Error(name + " needs a value");
    } else if (name == "--exclude") {
      // "/" or "." would name the PATH itself, which nothing excludes.
      if (scan::ExcludeRules({value}, false).empty())
        return support::Error("--exclude \"" + value + "\" matches only the PATH itself, which is never excluded");
      o.exclude.push_back(value);
    } else if (name == "--config") {
      o.configFile = value;
    } else {
      // Only --server is left at this point. Its URL is kept as typed; run trims and checks it
      // later.
      o.serverURL = value;
    }
  }
  // This check runs after the loop, so --refresh given before --cache is accepted. When both
  // --refresh and --cache-hours lack --cache, the message names --refresh.
  if ((o.cacheHours || o.refresh) && !o.cache)
    return support::Error(std::string(o.refresh ? "--refresh" : "--cache-hours") + " needs --cache");
  return o;
}

}  // namespace brastow::scantool
