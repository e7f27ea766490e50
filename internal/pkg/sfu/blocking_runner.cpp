/*
 * Turns a full pool into an error line and a false return; the runner keeps its own logger.
 */
#include "internal/pkg/sfu/blocking_runner.h"

#include <utility>

namespace sfu {

BlockingRunner PoolRunner(base::WorkerPool& pool, logger::Logger log) {
  return [&pool, log = std::move(log)](std::function<void()> task) {
    if (pool.TrySubmit(std::move(task))) return true;
    log.Errorf("blocking pool full, task dropped");
    return false;
  };
}

}  // namespace sfu
