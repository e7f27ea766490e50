#pragma once

// The blocking work of events (calls to the audio hub and the media
// controller, stopping sessions) runs on a worker pool, so that the timers
// that start it can share one scheduler without waiting behind a slow peer.

#include <functional>

#include "logger/logger.h"
#include "pkg/base/worker_pool.h"

namespace sfu {

// Runs a task off the caller's thread; tests run it inline. False when the
// task was refused and will never run: the caller still owns what the task
// was for (a loop re-arms its turn, a stop finds another way to run).
using BlockingRunner = std::function<bool(std::function<void()>)>;

// Submits to pool, which must outlive the runner's use. Every loop of an
// event keeps at most one task queued, so a pool whose queue holds more than
// the events' loops rarely refuses; a task it refuses all the same is
// reported with an error line and false.
BlockingRunner PoolRunner(base::WorkerPool& pool, logger::Logger log);

}  // namespace sfu
