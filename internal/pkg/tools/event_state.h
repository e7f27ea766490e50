#pragma once

// The conference-wide state that every participant's media code reads without
// going through the event: the participant count, whether content is shown,
// the current speaker and whether the event is still active. One per event,
// shared by all its sessions. Each field is an atomic of its own; a reader may
// see a new count with the previous content flag, and nothing relies on the
// pair being consistent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/atomic_shared_ptr.h"

namespace tools {

class EventState {
 public:
  EventState() = default;
  EventState(const EventState&) = delete;
  EventState& operator=(const EventState&) = delete;

  int32_t UsersCount() const { return usersCount_.load(); }
  bool ContentState() const { return contentState_.load(); }
  // Empty when nobody speaks or no speaker was ever stored.
  std::string CurrentVADSessionID() const;
  void SetCurrentVAD(std::string_view sessionID);
  // Two separate stores: the count first, then the content flag.
  void UpdateState(int32_t usersCount, bool contentState);

  // Gates every change of a per-event metric series made by media code, so
  // that series deleted when the event stops are not created again.
  bool IsEventActive() const { return isEventActive_.load(); }
  // Clears the active flag for good. It waits for a change that IfActive is
  // running, so no change of a series can land after the stop has begun.
  void StopEvent() {
    std::lock_guard lock(gateMu_);
    isEventActive_.store(false);
  }
  // Runs change only while the event is active, with the check and the change
  // under one lock that StopEvent and the deletion of the series take too: a
  // change checked before the stop and written after the deletion would bring
  // a deleted series back (at -1 for a decrement). change must be short and
  // take no other lock that is held around this call. True when it ran.
  template <typename F>
  bool IfActive(F&& change) {
    std::lock_guard lock(gateMu_);
    if (!isEventActive_.load()) return false;
    change();
    return true;
  }
  // Runs deletion under the gate lock (the series of a stopped event).
  template <typename F>
  void WithGate(F&& deletion) {
    std::lock_guard lock(gateMu_);
    deletion();
  }

 private:
  std::atomic<int32_t> usersCount_{0};
  std::atomic<bool> contentState_{false};
  // Null until the first speaker is stored.
  base::AtomicSharedPtr<const std::string> currentVADSessionID_;
  std::atomic<bool> isEventActive_{true};
  std::mutex gateMu_;  // leaf: only metric setters run under it
};

// IfActive of a state that may be absent (media code built without an event
// changes no per-event series).
template <typename F>
bool IfEventActive(const std::shared_ptr<EventState>& state, F&& change) {
  return state != nullptr && state->IfActive(std::forward<F>(change));
}

// A fresh, active state: count 0, no content, no speaker.
std::shared_ptr<EventState> NewEventState();

}  // namespace tools
