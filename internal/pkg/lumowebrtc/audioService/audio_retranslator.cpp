/*
 * Passes the RTP packets of one inbound audio track on to the audio hub. Start announces the track
 * to the hub and hooks the track's callbacks; Forward then rewrites each packet and writes it to
 * the current connector, until the track ends or the object is destroyed and Stop closes done_.
 * The hub link is asked for its calls and its connector at each use, so a changed link is picked
 * up without a restart.
 */
#include "internal/pkg/lumowebrtc/audioService/audio_retranslator.h"

#include <utility>

#include "internal/pkg/lumowebrtc/lumotools/rtp_tools.h"

namespace audioService {

AudioRetranslator::AudioRetranslator(std::string mainSessionID, std::string eventID,
                                     std::shared_ptr<webrtc::Transceiver> transceiver, const logger::Logger& logger,
                                     std::shared_ptr<HubLink> link, uint32_t ssrcForAudiohub, bool isMainTrack,
                                     std::shared_ptr<std::atomic<bool>> isAudioEnabled)
    : mainSessionID_(std::move(mainSessionID)),
      transciever_(std::move(transceiver)),
      done_(std::make_shared<tools::DoneSignal>()),
      logger_(logger),
      audiohubClient_(std::move(link)),
      ssrcForAudiohub_(ssrcForAudiohub),
      isMainTrack_(isMainTrack),
      eventID_(std::move(eventID)),
      isAudioEnabled_(std::move(isAudioEnabled)) {}

AudioRetranslator::~AudioRetranslator() { Stop(); }

// Answers with an empty string when there is no transceiver, so Stop can log it in either case.
std::string AudioRetranslator::Mid() const { return transciever_ ? transciever_->Mid() : std::string(); }

base::Result<std::shared_ptr<webrtc::TrackRemote>> AudioRetranslator::InboundTrack() const {
  auto receiver = transciever_ ? transciever_->Receiver() : nullptr;
  auto track = receiver ? receiver->Track() : nullptr;
  if (!track) return base::Error::New("nill track");
  return track;
}

base::Error AudioRetranslator::AddTrackToAudioHUB() {
  auto calls = audiohubClient_->Calls();
  if (!calls) return base::Error::New("no audiohub client");
  return AddTrackToAudioHUB(*calls);
}

base::Error AudioRetranslator::AddTrackToAudioHUB(HubCalls& calls) {
  return calls.AddTrack(mainSessionID_, eventID_, ssrcForAudiohub_, isMainTrack_);
}

base::Error AudioRetranslator::Start() {
  auto receiver = transciever_ ? transciever_->Receiver() : nullptr;
  auto track = receiver ? receiver->Track() : nullptr;
  if (!track) return base::Error::New("nil transciever! ");
  isStarted_.store(true, std::memory_order_release);

  // The publisher's sender reports are of no use here; reading them keeps the
  // stack's queue drained.
  receiver->OnRTCP([](std::span<const rtp::rtcp::Packet>) {});

  // A failed announcement is only logged, and the callbacks are installed all the same.
  if (auto err = AddTrackToAudioHUB()) {
    logger_.Limited().Warnw("error adding track to audioHub!", "error", err.message());
  }

  // The callbacks hold a weak pointer, so they do not keep this object alive. The object must be
  // owned by a shared_ptr before Start, or the weak pointer is empty and no packet is forwarded.
  std::weak_ptr<AudioRetranslator> weak = weak_from_this();
  track->OnPacket([weak](rtp::Packet& packet, interceptor::Attributes&) {
    if (auto self = weak.lock()) self->Forward(packet);
  });
  track->OnEnded([weak] {
    if (auto self = weak.lock()) self->Stop();
  });
  return {};
}

void AudioRetranslator::Forward(rtp::Packet& packet) {
  if (done_->IsClosed()) return;
  // The audio switch applies to the main track only; other tracks are forwarded whatever it says.
  if (isMainTrack_ && !isAudioEnabled_->load(std::memory_order_acquire)) {
    muted_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  lumotools::EraseRTPExtension(packet.header);
  // The same number was given to the hub in AddTrack, so the two must not diverge.
  packet.header.ssrc = ssrcForAudiohub_;
  // A packet the connector cannot send (no hub, a re-link) is simply lost.
  if (auto connector = audiohubClient_->Connector()) {
    // An empty error means the packet was written, so only those packets count as forwarded.
    if (!connector->WriteRTP(packet.header, packet.payload)) forwarded_.fetch_add(1, std::memory_order_relaxed);
  }
}

void AudioRetranslator::Stop() {
  // Closing done_ comes first, so Forward drops packets that arrive while the transceiver is
  // stopping. When Close returns false, as for a repeated Stop, nothing more is done.
  if (!done_->Close()) return;
  if (transciever_) transciever_->Stop();
  logger_.Infow("retranslate transciever stopped", "mid", Mid());
}

}  // namespace audioService
