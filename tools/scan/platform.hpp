#pragma once
// What brastow-scan needs of the operating system, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp): its arguments and
// environment as UTF-8, whether a stream is a terminal, raw standard output,
// and the stop signals.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brastow::scantool {

// The status of a run ended by a second stop signal, or stopped by the first
// before anything was found.
inline constexpr int kInterruptedStatus = 130;

// The arguments after the program's name, as UTF-8 (on Windows read from the
// wide command line, not through the code page).
std::vector<std::string> commandArguments(int argc, char** argv);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

enum class Stream { Out, Err };
bool isTerminal(Stream s);
// The width of the terminal on standard error; 80 when it cannot be told.
int terminalColumns();

// Standard output as raw bytes (no line-end translation, a UTF-8 console),
// and a write to a closed pipe an error of that write rather than a signal.
void prepareStreams();

// Ctrl-C and SIGTERM (Ctrl-C and Ctrl-Break on Windows): the first asks the
// run to stop, a second ends the process at once with kInterruptedStatus.
void installStopHandlers();
bool stopRequested();
// Waits up to `d`, less when a stop is asked for; true when one was.
bool waitForStop(std::chrono::milliseconds d);

}  // namespace brastow::scantool
