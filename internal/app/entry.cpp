#include "internal/app/entry.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/app/app.h"
#include "internal/app/shutdown.h"
#include "internal/pkg/router/pprof.h"
#include "logger/plain.h"
#include "tools/pkg/httpclient/pool.h"

namespace app {

void RunProcess(int argc, char** argv) {
  // Before any thread exists, so that only the shutdown watcher sees them.
  BlockShutdownSignals();

  // Every HTTP client of the process shares one connection pool, 400 idle
  // connections in total and per host.
  httpclient::InitDefaultPool();

  auto cfg = configs::NewConfig(argc, argv);
  if (!cfg.ok()) logger::plain::Fatal(cfg.error().message());

  fmt::print("service version: {}\n", cfg->serviceVersion);
  std::fflush(stdout);

  const configs::PprofConfig pprof = cfg->pprof;
  App application(std::move(cfg).value());

  // The profiling server may bind before the logger exists; its line waits.
  std::shared_ptr<StartupLog> startupLog = application.startupLog();
  router::StartProfiling(pprof, std::vector<std::string>(argv, argv + argc),
                         [startupLog](const std::string& host, int port) {
                           startupLog->Write([host, port](const logger::Logger& log) {
                             LogListening(log, "pprof", host, port);
                           });
                         });

  if (auto err = application.Start()) logger::plain::Fatal(err.message());
  if (application.logger()) application.logger()->Sync();
}

}  // namespace app
