/*
 * Publishes the speaker id as a new immutable string behind an atomic pointer, so a reader gets
 * the old id or the new one, never a mixture.
 */
#include "internal/pkg/tools/event_state.h"

namespace tools {

std::string EventState::CurrentVADSessionID() const {
  // The local pointer keeps the string alive while it is copied, even if another speaker is stored
  // meanwhile.
  const std::shared_ptr<const std::string> id = currentVADSessionID_.load();
  return id ? *id : std::string();
}

void EventState::SetCurrentVAD(std::string_view sessionID) {
  currentVADSessionID_.store(std::make_shared<const std::string>(sessionID));
}

void EventState::UpdateState(int32_t usersCount, bool contentState) {
  usersCount_.store(usersCount);
  contentState_.store(contentState);
}

std::shared_ptr<EventState> NewEventState() { return std::make_shared<EventState>(); }

}  // namespace tools
