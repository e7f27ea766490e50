/*
 * Picks the camera and screen-share bitrates for a publishing client and hands them to the
 * session's data channels. The quality is kept in the speed tables and the participant count and
 * content state in the event state, so a choice is made afresh from both at each camera send. The
 * sends go through SpeedMessages, which DataChannelsSpeeds forwards to the real channels.
 */
#include "internal/pkg/lumowebrtc/tiles/clients_speeds.h"

#include <utility>

#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"

namespace tiles {

namespace {

class DataChannelsSpeeds final : public SpeedMessages {
 public:
  explicit DataChannelsSpeeds(std::shared_ptr<datachannels::DataChannels> dchs) : dchs_(std::move(dchs)) {}
  base::Error SendLiveSpeedMsg(std::optional<configs::Qualities> speeds, bool resend) override {
    return dchs_->SendLiveSpeedMsg(std::move(speeds), resend);
  }
  base::Error SendContentSpeedMsg(std::optional<configs::Qualities> speeds, bool resend) override {
    return dchs_->SendContentSpeedMsg(std::move(speeds), resend);
  }

 private:
  // Shared ownership keeps the data channels alive as long as this adapter.
  const std::shared_ptr<datachannels::DataChannels> dchs_;
};

}  // namespace

std::shared_ptr<SpeedMessages> SpeedMessagesOf(std::shared_ptr<datachannels::DataChannels> dchs) {
  return std::make_shared<DataChannelsSpeeds>(std::move(dchs));
}

ClientsSpeeds::ClientsSpeeds(std::shared_ptr<configs::LumoSpeedsFromClient> speeds,
                             std::shared_ptr<SpeedMessages> dchs, std::shared_ptr<const tools::EventState> evState)
    : speeds_(std::move(speeds)), dchs_(std::move(dchs)), evState_(std::move(evState)) {}

// Content wins over the count. Without it a count of 0 or below falls into the first row, and 7 or
// more into the last.
configs::Qualities ClientsSpeeds::LiveSpeedByCount() const {
  if (evState_->ContentState()) return speeds_->LiveContent();
  // With constant speeds every count row is the one live entry.
  const int32_t n = evState_->UsersCount();
  if (n <= 2) return speeds_->Live1to2Users();
  if (n <= 4) return speeds_->Live3to4Users();
  if (n == 5 || n == 6) return speeds_->Live5to6Users();
  return speeds_->Live7Users();
}

void ClientsSpeeds::SetLiveSpeedByCount() { (void)dchs_->SendLiveSpeedMsg(LiveSpeedByCount(), false); }

void ClientsSpeeds::SetVideoQualityAndSpeed(sfu::VideoQuality quality) {
  // The quality must be stored first, because the rows read next depend on it: with six users,
  // GOOD selects the good rate of the 5-6 row.
  speeds_->SetVideoQuality(quality);
  SetLiveSpeedByCount();
}

void ClientsSpeeds::SetContentQualityAndSpeed(sfu::VideoQuality quality) {
  speeds_->SetContentQuality(quality);
  sendContent();
}

void ClientsSpeeds::OnVideoTrack() { (void)dchs_->SendLiveSpeedMsg(std::nullopt, true); }

void ClientsSpeeds::OnContentTrack() { (void)dchs_->SendContentSpeedMsg(std::nullopt, true); }

void ClientsSpeeds::sendContent() { (void)dchs_->SendContentSpeedMsg(speeds_->Content(), false); }

std::shared_ptr<ClientsSpeeds> NewClientsSpeeds(std::shared_ptr<configs::LumoSpeedsFromClient> speeds,
                                                std::shared_ptr<SpeedMessages> dchs,
                                                std::shared_ptr<const tools::EventState> evState) {
  // Built before anything is sent, since both sends use its members.
  auto cs = std::make_shared<ClientsSpeeds>(std::move(speeds), std::move(dchs), std::move(evState));
  (void)cs->dchs_->SendLiveSpeedMsg(cs->speeds_->Live1to2Users(), false);
  cs->sendContent();
  return cs;
}

}  // namespace tiles
