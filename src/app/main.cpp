#include <cstdio>

int main() {
  std::printf("Brastow Agent v1.0.0\n");
  return 0;
}
