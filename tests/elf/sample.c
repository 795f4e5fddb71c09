/*
 * Prints the length of a string plus a global, unless the weak symbol is linked in and answers
 * instead.
 */
#include <stdio.h>
#include <string.h>

__attribute__((weak)) extern int maybe_there(void);

int exported_value = 42;

int exported_function(const char* s) {
  if (maybe_there) return maybe_there();
  return (int)strlen(s) + exported_value;
}

int main(int argc, char** argv) {
  printf("%d\n", exported_function(argc > 1 ? argv[1] : "sample"));
  return 0;
}
