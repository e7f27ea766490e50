#include "internal/app/entry.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/app/app.h"
#include "internal/app/shutdown.h"
#include "internal/pkg/router/pprof.h"
#include "logger/plain.h"
#include "tools/pkg/httpclient/pool.h"

namespace app {

namespace {

// glibc gives each thread that allocates an arena of its own, up to eight per
// core, and keeps what is freed in it for that arena's next allocations. The
// worker pool's threads leave when idle and gRPC's come and go with bursts of
// calls, so new threads kept taking new arenas and each arena kept the pages
// of the sessions it once served: the process grew with every session. Two
// arenas per core the process may use leave one to each media loop and
// bound the rest; two in all made a forwarded packet cost 15-20 % more CPU
// (the libraries under the media loops allocate now and then), as measured
// with bench_load. MALLOC_ARENA_MAX in the environment still wins.
int MallocArenas() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return 2 * std::max(cores, 1);
}

void BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, MallocArenas());
}

}  // namespace

void RunProcess(int argc, char** argv) {
  // Before any thread exists: the arenas are bounded before any is made, and
  // only the shutdown watcher sees the shutdown signals.
  BoundMallocArenas();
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
