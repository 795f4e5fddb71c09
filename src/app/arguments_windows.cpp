/*
 * Splits the wide command line and converts each argument after the program's name with toWtf8.
 */
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "app/arguments.hpp"
#include "scan/native_names_windows.hpp"

namespace brastow::app {

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  // A command line that cannot be split yields no arguments.
  if (w == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(scan::native::toWtf8(std::wstring_view(w[i], std::wcslen(w[i])), true));
  LocalFree(w);
  return args;
}

}  // namespace brastow::app
