#pragma once

// The blocking work of events (calls to the audio hub and the media
// controller, stopping sessions) runs on a worker pool, so that the timers
// that start it can share one scheduler without waiting behind a slow peer.

#include <functional>

#include "logger/logger.h"
#include "pkg/base/worker_pool.h"

namespace sfu {

// Runs a task off the caller's thread; tests run it inline.
using BlockingRunner = std::function<void(std::function<void()>)>;

// Submits to pool, which must outlive the runner's use. Every loop of an
// event keeps at most one task queued, so a pool whose queue holds more than
// the events' loops never refuses; a task it refuses all the same is dropped
// with an error line.
BlockingRunner PoolRunner(base::WorkerPool& pool, logger::Logger log);

}  // namespace sfu
