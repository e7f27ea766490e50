// The process entry, kept alive after start-up as the gRPC serving loop keeps
// the real process, so that tests can watch the background servers and the
// shutdown on a signal.

#include <unistd.h>

#include "internal/app/entry.h"

int main(int argc, char** argv) {
  app::RunProcess(argc, argv);
  for (;;) pause();
}
