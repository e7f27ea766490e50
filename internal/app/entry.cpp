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

// glibc raises its mapping threshold to the size of each mapped block that is
// freed (up to 32 MiB) and its trim threshold to twice that: after one large
// request, blocks of up to 32 MiB come from the arenas, and each arena keeps
// a free top of up to 64 MiB that neither free nor malloc_trim gives back
// (malloc_trim trims the tops of the main arena only). Sixteen refused offers
// of 15 MB left 297 MB resident after their event's stop and a trim (idle:
// 33 MB); with both thresholds fixed at 1 MiB, 41 MB. Blocks of 1 MiB and
// more are then mapped for themselves: none is made per packet.
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ and GLIBC_TUNABLES still win.
constexpr int kMallocThreshold = 1 << 20;

void FixMallocThresholds() {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, kMallocThreshold);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) mallopt(M_TRIM_THRESHOLD, kMallocThreshold);
}

}  // namespace

void RunProcess(int argc, char** argv) {
  // Before any thread exists: the arenas are bounded before any is made, and
  // only the shutdown watcher sees the shutdown signals.
  BoundMallocArenas();
  FixMallocThresholds();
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
