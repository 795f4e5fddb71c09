/*
 * Copies the arguments after the program's name unchanged; an argc of zero yields none.
 */
#include "app/arguments.hpp"

namespace brastow::app {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace brastow::app
