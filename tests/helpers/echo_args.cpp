// Prints each of its arguments between angle brackets on a line of its own, then ends.

#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("<%s>\n", argv[i]);
  return 0;
}
