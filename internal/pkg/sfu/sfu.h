#pragma once

// The process-wide registry of events, keyed by event ID, and the process's
// shutdown: deregister from Consul, stop every event, exit 0.
//
//   auto reg = NewSFU(log, deps);
//   auto ev = reg->CreateEvent(startEventRequest);   // "event already exist"
//   auto found = reg->GetEvent(id);                  // "event not exist"

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/pkg/sfu/event.h"
#include "logger/logger.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"

namespace sfu {

class SFU {
 public:
  SFU(logger::Logger log, EventDeps deps);
  SFU(const SFU&) = delete;
  SFU& operator=(const SFU&) = delete;

  // Creates and registers the event of the request. The caller has checked
  // that both addresses are present and SfuID is not empty; the hub address
  // is checked here. A second creation of an ID that is being built waits in
  // 100 ms steps and then finds it or, if that creation
  // failed, creates it itself.
  base::Result<std::shared_ptr<Event>> CreateEvent(const StartEventRequest& req);
  base::Result<std::shared_ptr<Event>> GetEvent(const std::string& eventID) const;
  // Stops every registered event, one after the other, outside the lock.
  void StopAll();
  size_t EventsCount() const;

  const EventDeps& deps() const { return deps_; }

 private:
  // Removes the entry of ev's ID only if it still is ev: a new event of the
  // same ID must not lose its entry to the old one's stop.
  void removeEvent(const std::shared_ptr<Event>& ev);

  logger::Logger logger_;
  const EventDeps deps_;
  mutable std::shared_mutex mutex_;  // guards both maps; never held around an event's Stop
  std::map<std::string, std::shared_ptr<Event>> events_;
  std::map<std::string, bool> eventsCreationInProgress_;
  // Lets the removal callbacks of events that outlive the registry see that
  // it is gone.
  std::shared_ptr<SFU*> self_;
};

// The shutdown that the signal watcher runs: "SFU graceful down, sig = %s",
// deregistration (given as a step, absent without Consul), then every event
// stopped. The caller exits afterwards.
void GracefulDown(const logger::Logger& log, const char* signalName, const std::function<void()>& deregister,
                  SFU* registry);

}  // namespace sfu
