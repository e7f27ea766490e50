// The SFU process: loads its configuration, prints its version and hands over
// to the application's start-up.

#include <fmt/format.h>

#include <cstdio>

#include "configs/config.h"
#include "internal/app/app.h"
#include "internal/app/shutdown.h"
#include "logger/plain.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the shutdown watcher sees them.
  app::BlockShutdownSignals();

  auto cfg = configs::NewConfig(argc, argv);
  if (!cfg.ok()) logger::plain::Fatal(cfg.error().message());

  fmt::print("service version: {}\n", cfg->serviceVersion);
  std::fflush(stdout);

  app::App application(std::move(cfg).value());
  if (auto err = application.Start()) logger::plain::Fatal(err.message());
  if (application.logger()) application.logger()->Sync();
  return 0;
}
