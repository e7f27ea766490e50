// Prints "result: WORD" and ends as told: with the exit status given, or by
// abort. The tests of the verdict that the load tools' CTest entries share
// run it in their place.

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WORD STATUS|abort\n", argv[0]);
    return 2;
  }
  std::printf("result: %s\n", argv[1]);
  std::fflush(stdout);
  if (std::strcmp(argv[2], "abort") == 0) std::abort();
  return std::atoi(argv[2]);
}
