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
#include <string>
#include <string_view>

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
  // Clears the active flag for good.
  void StopEvent() { isEventActive_.store(false); }

 private:
  std::atomic<int32_t> usersCount_{0};
  std::atomic<bool> contentState_{false};
  // Null until the first speaker is stored.
  std::atomic<std::shared_ptr<const std::string>> currentVADSessionID_;
  std::atomic<bool> isEventActive_{true};
};

// A fresh, active state: count 0, no content, no speaker.
std::shared_ptr<EventState> NewEventState();

}  // namespace tools
