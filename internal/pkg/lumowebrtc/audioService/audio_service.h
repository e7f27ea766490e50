#pragma once

// AudioService is one participant's audio: it registers the participant on
// the event's audio hub as speaker and listener, forwards the participant's
// published audio to the hub, delivers the participant's mix from the hub, and
// keeps the microphone and noise-suppression state (the hub first).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/tools/ssrc_maker.h"
#include "configs/config.h"
#include "internal/pkg/lumowebrtc/audioService/audio_retranslator.h"
#include "internal/pkg/lumowebrtc/audioService/hub_link.h"
#include "internal/pkg/lumowebrtc/audioService/sender_client.h"
#include "internal/pkg/tools/event_state.h"
#include "logger/logger.h"
#include "pkg/base/atomic_shared_ptr.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"
#include "webrtc/pc/peer_connection.h"

namespace audioService {

using OfferTransceivers = std::map<std::string, sfu::Transceiver>;

// Returned by every change asked of a stopped service.
const base::Error& ErrAudioServiceStopped();

// The hub's number for a negotiated audio codec (MIME type without case);
// else "unsupported audiocodec %v".
base::Result<proto::CodecsEnum> AudioHubCodec(std::string_view mimeType);

class AudioService {
 public:
  AudioService(std::string mainSessionID, std::string userID, std::string eventID, signalling::ClientName clientName,
               std::shared_ptr<webrtc::PeerConnection> pc, const logger::Logger& logger,
               const configs::Config& config, tools::SSRCMaker& ssrcMaker, std::shared_ptr<HubLink> link,
               bool micState, bool noiseSuppressionState, std::shared_ptr<tools::EventState> evState);
  ~AudioService();
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  // Chooses the hub codec from the offer's audio transceivers and registers
  // the participant; without audio transceivers the service runs without the
  // hub.
  base::Error InitSenderToAudiohub(const OfferTransceivers& transceivers);
  // The same for a codec already chosen.
  base::Error InitSenderToAudiohub(const webrtc::RTPCodecParameters& codec);
  // Registers, or registers again, on the current hub: the speaker, its
  // started tracks and the mix writer. Followed to the new hub when the link
  // is rebuilt meanwhile.
  base::Error ReInitSenderToAudiohub();
  // Sets up the mix sender once; a second call does nothing.
  base::Error InitSenderToClient(const std::shared_ptr<webrtc::Transceiver>& transceiver);
  // The same with a sender built by the caller.
  base::Error InitSenderToClient(std::shared_ptr<SenderClient> sender);

  base::Error InitAudioRetranslator(const std::shared_ptr<webrtc::Transceiver>& transceiver);
  base::Error InitAudioContentRetranslator(const std::shared_ptr<webrtc::Transceiver>& transceiver);
  std::shared_ptr<AudioRetranslator> GetAudioRetranslator() const;
  std::shared_ptr<AudioRetranslator> GetAudioContentRetranslator() const;
  void SetAudioRetranslator(std::shared_ptr<AudioRetranslator> r);
  void SetAudioContentRetranslator(std::shared_ptr<AudioRetranslator> r);

  // The hub first; a failure there leaves the local state as it was. Both
  // are serialised with each other, the registrations and Stop, and refused
  // once the service is stopped.
  base::Error ChangeMicState(bool state);
  base::Error ChangeNoiseSuppressionState(bool state);
  bool IsMicEnabled() const { return isAudioEnabled_->load(std::memory_order_acquire); }
  bool IsNoiseSuppressionEnabled() const { return isNoiseSuppressionEnabled_->load(std::memory_order_acquire); }

  std::shared_ptr<webrtc::TrackLocalStaticRTP> GetSenderToClientTrack() const;
  uint32_t GetSenderToClientSSRC() const;
  uint32_t MixSSRC() const { return ssrcFromAudiohubToClients_; }
  bool IsStopped() const { return done_->IsClosed(); }

  // Runs once: detaches the speaker, gives back its microphone count and
  // stops the mix sender and both retranslators.
  void Stop();

 private:
  base::Error reInitLocked();
  using StateCall = base::Error (HubCalls::*)(std::string_view, std::string_view, bool);
  // The hub's side of a state change: refused after Stop, a failure logged.
  base::Error stateOnHubLocked(StateCall call, std::string_view what, bool state);
  base::Error registerSenderLocked(std::shared_ptr<SenderClient> sender);
  base::Error initRetranslator(std::shared_mutex& slotMu, std::shared_ptr<AudioRetranslator>& slot,
                               const std::shared_ptr<webrtc::Transceiver>& transceiver, bool isMainTrack);
  // Moves the microphone gauge by one when `on` differs from what this
  // service counts; the exchange makes each real change count once.
  void countMic(bool on);

  mutable std::shared_mutex audioRetranlslatorMutex_;
  std::shared_ptr<AudioRetranslator> audioRetanslator_;
  mutable std::shared_mutex audioContentRetranlslatorMutex_;
  std::shared_ptr<AudioRetranslator> audioContentRetranslator_;
  const std::shared_ptr<webrtc::PeerConnection> pc_;
  const std::shared_ptr<tools::EventState> evState_;
  // Guards audioHubCodec_ and senderToClient_ for writing, and serialises the
  // hub-side changes (registration, state changes, Stop). Lock order: before
  // the retranslator slot locks and the link's locks.
  mutable std::mutex mu_;
  std::optional<webrtc::RTPCodecParameters> audioHubCodec_;
  // Written under mu_, read without it (statistics, the registrations).
  base::AtomicSharedPtr<SenderClient> senderToClient_;
  const std::shared_ptr<std::atomic<bool>> isAudioEnabled_;
  const std::shared_ptr<std::atomic<bool>> isNoiseSuppressionEnabled_;
  // What this service adds to active_microphones_count.
  std::atomic<bool> micCounted_{false};
  tools::SSRCMaker& ssrcMaker_;
  const std::shared_ptr<HubLink> audiohubClient_;
  const signalling::ClientName clientName_;
  const std::string mainSessionID_;
  const std::string userID_;
  const std::string eventID_;
  const std::shared_ptr<tools::DoneSignal> done_;
  logger::Logger logger_;
  const configs::Config& config_;
  const uint32_t ssrcFromAudiohubToClients_;
};

// Builds the service and registers the participant; a failure stops what
// was built and returns the error.
base::Result<std::shared_ptr<AudioService>> NewAudioService(
    const std::string& mainSessionID, const std::string& userID, const std::string& eventID,
    signalling::ClientName clientName, std::shared_ptr<webrtc::PeerConnection> pc, const logger::Logger& logger,
    const configs::Config& config, tools::SSRCMaker& ssrcMaker, std::shared_ptr<HubLink> link, bool micState,
    bool noiseSuppressionState, const OfferTransceivers& transceivers, std::shared_ptr<tools::EventState> evState);

}  // namespace audioService
