#pragma once

// The bitrates a publishing client is told to encode its camera and its
// screen share at, chosen from its platform's speed tables by the event's
// participant count and content state, and sent as speed messages.

#include <memory>
#include <optional>

#include "configs/config.h"
#include "configs/speeds.h"
#include "internal/pkg/tools/event_state.h"
#include "pkg/base/error.h"
#include "sfu/sfu.pb.h"

namespace datachannels {
class DataChannels;
}  // namespace datachannels

namespace tiles {

// The two speed sends of a session's data channels. A record is stored as the
// last one and sent; no record re-sends the stored one. A camera record whose
// rates sum to the last delivered sum is not sent again.
class SpeedMessages {
 public:
  virtual ~SpeedMessages() = default;
  virtual base::Error SendLiveSpeedMsg(std::optional<configs::Qualities> speeds, bool resend) = 0;
  virtual base::Error SendContentSpeedMsg(std::optional<configs::Qualities> speeds, bool resend) = 0;
};

// The session's data channels as SpeedMessages.
std::shared_ptr<SpeedMessages> SpeedMessagesOf(std::shared_ptr<datachannels::DataChannels> dchs);

// ClientsSpeeds holds no state of its own: the qualities live (atomically) in
// the speed tables and the last records in the data channels, so concurrent
// callers need no lock; of two concurrent choices the last stored wins. Send
// errors (a channel not open yet) are not acted upon: the stored records go
// out when the channel opens or a track arrives.
class ClientsSpeeds {
 public:
  ClientsSpeeds(std::shared_ptr<configs::LumoSpeedsFromClient> speeds, std::shared_ptr<SpeedMessages> dchs,
                std::shared_ptr<const tools::EventState> evState);

  // Chooses the camera speeds by content state and participant count and sends them.
  void SetLiveSpeedByCount();
  void SetVideoQualityAndSpeed(sfu::VideoQuality quality);
  // Sends the screen-share speeds even when unchanged; the camera speeds stay.
  void SetContentQualityAndSpeed(sfu::VideoQuality quality);
  // Re-send the last camera or screen-share record.
  void OnVideoTrack();
  void OnContentTrack();

  // The camera record for the current event state.
  configs::Qualities LiveSpeedByCount() const;

 private:
  friend std::shared_ptr<ClientsSpeeds> NewClientsSpeeds(std::shared_ptr<configs::LumoSpeedsFromClient>,
                                                         std::shared_ptr<SpeedMessages>,
                                                         std::shared_ptr<const tools::EventState>);
  void sendContent();

  const std::shared_ptr<configs::LumoSpeedsFromClient> speeds_;
  const std::shared_ptr<SpeedMessages> dchs_;
  const std::shared_ptr<const tools::EventState> evState_;
};

// Sends the first camera row (whatever the count) and the screen-share speeds.
std::shared_ptr<ClientsSpeeds> NewClientsSpeeds(std::shared_ptr<configs::LumoSpeedsFromClient> speeds,
                                                std::shared_ptr<SpeedMessages> dchs,
                                                std::shared_ptr<const tools::EventState> evState);

}  // namespace tiles
