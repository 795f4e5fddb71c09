#pragma once
// A program's arguments as UTF-8, one implementation per platform.

#include <string>
#include <vector>

namespace brastow::app {

// The arguments after the program's name. On Windows they are read from the
// wide command line, not through the code page, so that a folder named
// outside the code page (a user's profile folder, say) arrives intact.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace brastow::app
