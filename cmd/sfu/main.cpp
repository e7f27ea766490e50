// The SFU process: loads its configuration, prints its version and hands over
// to the application's start-up.

#include "internal/app/entry.h"

int main(int argc, char** argv) {
  app::RunProcess(argc, argv);
  return 0;
}
