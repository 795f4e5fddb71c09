// A small Windows program with imports from several DLLs, used as a real PE
// file by the smoke test.
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& a : args) std::printf("%s\n", a.c_str());
  return static_cast<int>(args.size());
}
