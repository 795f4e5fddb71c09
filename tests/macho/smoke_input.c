/* Compiled for three Mach-O targets by the smoke test's build rule. */
int printf(const char *, ...);
extern int dotted(void) __asm__("_foo.bar");
static char buffer[4096];
int counter = 3;
const char banner[] = "hello from a Mach-O object";

int main(void) {
  buffer[counter] = 1;
  printf("%s %d\n", banner, dotted());
  return buffer[3];
}
