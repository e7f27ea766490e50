/*
 * Keeps events by ID and lets one caller at a time build the event for a given ID. CreateEvent
 * reserves the ID under the mutex, builds without holding it, then locks again to publish the
 * event or drop the reservation. A stopped event removes itself through a callback that holds the
 * registry weakly.
 */
#include "internal/pkg/sfu/sfu.h"

#include <fmt/format.h>

#include <thread>

#include "internal/pkg/sfu/errors.h"

namespace sfu {

SFU::SFU(logger::Logger log, EventDeps deps)
    : logger_(std::move(log)), deps_(std::move(deps)), self_(std::make_shared<SFU*>(this)) {}

base::Result<std::shared_ptr<Event>> SFU::CreateEvent(const StartEventRequest& req) {
  const std::string& id = req.eventid();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (events_.count(id) != 0) return ErrEventAlreadyExist();
      // operator[] inserts false for a new ID, so the first caller reserves it and leaves the
      // loop. A second caller sees true, sleeps and looks again: it then finds the event and gets
      // ErrEventAlreadyExist, or, if the build failed, takes over the reservation.
      if (!eventsCreationInProgress_[id]) {
        eventsCreationInProgress_[id] = true;
        break;
      }
    }
    // Another call is building this event (it connects to the hub).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  EventParams params;
  params.eventID = id;
  params.hubIP = req.audiomixeraddress().ip();
  params.hubPort = static_cast<int>(req.audiomixeraddress().port());
  params.sfuID = req.sfuid();
  params.audioHubID = req.audiohubid();
  params.sfuSelfIP = req.sfuselfaddress().ip();

  base::Result<std::shared_ptr<Event>> made = base::Error();
  if (auto err = ValidateHubAddress(params.hubIP, req.audiomixeraddress().port())) {
    made = err;
  } else {
    made = Event::NewEvent(logger_.Named(fmt::format("eventID={}", id)), deps_, params);
  }

  std::unique_lock lock(mutex_);
  // Comes before the error return: a reservation left behind would keep later callers for this ID
  // waiting forever.
  eventsCreationInProgress_.erase(id);
  if (!made.ok()) return made.error();
  auto ev = *made;
  std::weak_ptr<SFU*> reg = self_;
  ev->SetOnStopped([reg](const std::shared_ptr<Event>& stopped) {
    if (auto r = reg.lock()) (*r)->removeEvent(stopped);
  });
  events_[id] = ev;
  return ev;
}

void SFU::removeEvent(const std::shared_ptr<Event>& ev) {
  std::unique_lock lock(mutex_);
  auto it = events_.find(ev->ID());
  // The ID may by now belong to a newer event, so the entry goes only if it is this very object.
  if (it != events_.end() && it->second == ev) events_.erase(it);
}

base::Result<std::shared_ptr<Event>> SFU::GetEvent(const std::string& eventID) const {
  std::shared_lock lock(mutex_);
  auto it = events_.find(eventID);
  if (it == events_.end()) return ErrEventNotExist();
  return it->second;
}

void SFU::StopAll() {
  std::vector<std::shared_ptr<Event>> events;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, ev] : events_) events.push_back(ev);
  }
  // Stops run on a copy and without the lock, because a stopping event calls removeEvent, which
  // needs the mutex exclusively.
  for (const auto& ev : events) ev->Stop();
}

size_t SFU::EventsCount() const {
  std::shared_lock lock(mutex_);
  return events_.size();
}

void GracefulDown(const logger::Logger& log, const char* signalName, const std::function<void()>& deregister,
                  SFU* registry) {
  log.Infof("SFU graceful down, sig = {}", signalName);
  if (deregister) deregister();
  if (registry) registry->StopAll();
}

}  // namespace sfu
