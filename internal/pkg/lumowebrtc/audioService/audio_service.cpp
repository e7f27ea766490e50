/*
 * Ties one participant's audio to the event's hub in both directions. Published audio goes out
 * through up to two retranslators, each with its own SSRC, while the mix comes back on the hub's
 * connector under ssrcFromAudiohubToClients_ and is written to senderToClient_. A codec has to be
 * stored before a re-registration or a mix sender built from a transceiver can succeed.
 * Registrations, state changes, retranslator creation and Stop take turns on mu_, and closing
 * done_ is final: whatever takes mu_ afterwards is refused.
 */
#include "internal/pkg/lumowebrtc/audioService/audio_service.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "internal/pkg/metrics/metrics.h"

namespace audioService {

const base::Error& ErrAudioServiceStopped() {
  static const base::Error err = base::Error::New("audio service stopped");
  return err;
}

// Compares a lowercased copy, so "audio/OPUS" and "audio/opus" both give proto::OPUS, while the
// error quotes the type as it was passed in.
base::Result<proto::CodecsEnum> AudioHubCodec(std::string_view mimeType) {
  std::string lower(mimeType);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "audio/opus") return proto::OPUS;
  if (lower == "audio/g722") return proto::G722;
  if (lower == "audio/pcmu") return proto::G711_PCMU;
  if (lower == "audio/pcma") return proto::G711_PCMA;
  return base::Errorf("unsupported audiocodec {}", mimeType);
}

// The mix SSRC is drawn once here and stays the same across re-registrations, so a new hub sends
// under the number the writer is registered for. Members are initialised in declaration order,
// which puts ssrcMaker_ ahead of the GetSSRC call. The link must not be null, since Stop uses it
// unchecked even from the destructor; ssrcMaker and config are held by reference and must outlive
// the service.
AudioService::AudioService(std::string mainSessionID, std::string userID, std::string eventID,
                           signalling::ClientName clientName, std::shared_ptr<webrtc::PeerConnection> pc,
                           const logger::Logger& logger, const configs::Config& config, tools::SSRCMaker& ssrcMaker,
                           std::shared_ptr<HubLink> link, bool micState, bool noiseSuppressionState,
                           std::shared_ptr<tools::EventState> evState)
    : pc_(std::move(pc)),
      evState_(std::move(evState)),
      isAudioEnabled_(std::make_shared<std::atomic<bool>>(micState)),
      isNoiseSuppressionEnabled_(std::make_shared<std::atomic<bool>>(noiseSuppressionState)),
      ssrcMaker_(ssrcMaker),
      audiohubClient_(std::move(link)),
      clientName_(clientName),
      mainSessionID_(std::move(mainSessionID)),
      userID_(std::move(userID)),
      eventID_(std::move(eventID)),
      done_(std::make_shared<tools::DoneSignal>()),
      logger_(logger),
      config_(config),
      ssrcFromAudiohubToClients_(ssrcMaker_.GetSSRC()) {
  // micCounted_ starts false, so a microphone that is on from the beginning is counted here once
  // and given back by Stop.
  if (micState) countMic(true);
}

AudioService::~AudioService() { Stop(); }

void AudioService::countMic(bool on) {
  // Example: switching on twice exchanges false for true and moves the gauge, then finds true
  // already there and returns.
  if (micCounted_.exchange(on, std::memory_order_acq_rel) == on) return;
  tools::IfEventActive(evState_, [&] {
    if (on) {
      metrics::IncActiveMicrophonesCount(true, eventID_);
    } else {
      metrics::DecActiveMicrophonesCount(true, eventID_);
    }
  });
}

// Takes the codec of the first usable audio transceiver in the map's order, which is by mid as a
// string ("10" comes before "2"). There are three outcomes: a codec leads to registration, audio
// transceivers that all lack a codec give an error, and no usable audio transceiver is a success
// without the hub.
base::Error AudioService::InitSenderToAudiohub(const OfferTransceivers& transceivers) {
  std::optional<webrtc::RTPCodecParameters> codec;
  // Separates "audio was found but has no codec" from "no audio was found". Mids that can't be
  // looked up are only logged and don't count, so they alone never cause the error.
  int withoutCodec = 0;
  for (const auto& [mid, tr] : transceivers) {
    if (tr.type() != sfu::Audio && tr.type() != sfu::AudioScreenSharing) continue;
    if (!pc_) {
      logger_.Infof("can't get transciever with mid {}", mid);
      continue;
    }
    auto lumoTr = lumotools::GetLumoTransceiver(*pc_, mid);
    if (!lumoTr.ok()) {
      logger_.Infof("can't get transciever with mid {}", mid);
      continue;
    }
    if ((*lumoTr)->Kind() != webrtc::MediaKind::kAudio) continue;
    codec = lumotools::GetCodecForTransciever(*lumoTr);
    if (codec) break;
    ++withoutCodec;
  }
  // On the success path without a codec audioHubCodec_ stays empty, so a later
  // ReInitSenderToAudiohub answers "nil codec".
  if (!codec) {
    if (withoutCodec > 0) return base::Error::New("nil codec!!");
    logger_.Infow("nil audio transcievers, continue without audiohub");
    return {};
  }
  return InitSenderToAudiohub(*codec);
}

base::Error AudioService::InitSenderToAudiohub(const webrtc::RTPCodecParameters& codec) {
  std::lock_guard lock(mu_);
  if (done_->IsClosed()) return ErrAudioServiceStopped();
  // Stored before registering and kept if that fails, so that ReInitSenderToAudiohub can try again
  // with the same codec.
  audioHubCodec_ = codec;
  logger_.Infof("codec for audioHub {}", codec.Capability.MimeType);
  return reInitLocked();
}

base::Error AudioService::ReInitSenderToAudiohub() {
  std::lock_guard lock(mu_);
  if (done_->IsClosed()) return ErrAudioServiceStopped();
  return reInitLocked();
}

// Needs mu_ held by the caller. The codec is checked before the hub is contacted, so an
// unsupported one leaves the hub untouched. The lambda may run again on a newer binding, so
// everything in it has to be repeatable; the retranslators and the sender are picked once, before
// the first run.
base::Error AudioService::reInitLocked() {
  if (!audioHubCodec_) return base::Error::New("nil codec");
  auto codecNumber = AudioHubCodec(audioHubCodec_->Capability.MimeType);
  if (!codecNumber.ok()) return codecNumber.error();
  const auto main = GetAudioRetranslator();
  const auto content = GetAudioContentRetranslator();
  const auto sender = senderToClient_.load();
  return audiohubClient_->RegisterOnCurrentHub([&](const HubLink::Binding& b) -> base::Error {
    if (!b.calls) return base::Error::New("no audiohub client");
    // The new hub's mix continues the participant's numbering. The re-base
    // is asked for before the hub knows the listener: the writer may already
    // sit on the new connector, and a mix that came in between would be
    // mapped with the old hub's offsets onto numbers sent long ago.
    if (sender) sender->NeedRecalcDelta();
    // The flags are read under mu_, so the hub gets the state that the last
    // state change left.
    if (auto err = b.calls->AddUser(mainSessionID_, userID_, eventID_, clientName_, IsMicEnabled(),
                                    IsNoiseSuppressionEnabled(), *codecNumber, ssrcFromAudiohubToClients_)) {
      return err;
    }
    // Tracks follow AddUser because they belong to the speaker it registers. A retranslator that
    // hasn't started is skipped, as its own Start announces it. A failed announcement doesn't fail
    // the registration.
    for (const auto& r : {main, content}) {
      if (r && r->IsStarted()) (void)r->AddTrackToAudioHUB(*b.calls);
    }
    // Without a mix sender the registration is complete; registerSenderLocked attaches the writer
    // once there is one.
    if (!sender) return {};
    if (!b.connector) return base::Error::New("no audiohub connector");
    return b.connector->AddRemoteWriter(ssrcFromAudiohubToClients_, sender);
  });
}

base::Error AudioService::InitSenderToClient(const std::shared_ptr<webrtc::Transceiver>& transceiver) {
  // Held while the sender is built: a second call must not attach another
  // track to the same transceiver.
  std::lock_guard lock(mu_);
  if (done_->IsClosed()) return ErrAudioServiceStopped();
  if (senderToClient_.load()) return {};
  auto sender = NewSenderClient(pc_, logger_, config_, transceiver, audioHubCodec_);
  if (!sender.ok()) return sender.error();
  return registerSenderLocked(std::move(*sender));
}

// The sender must not be null. One that isn't taken over is stopped here, so it refuses packets
// from then on; the caller sees an error only if the service is stopped, and success if a sender
// was already in place.
base::Error AudioService::InitSenderToClient(std::shared_ptr<SenderClient> sender) {
  std::lock_guard lock(mu_);
  if (done_->IsClosed() || senderToClient_.load()) {
    sender->Stop();
    return done_->IsClosed() ? ErrAudioServiceStopped() : base::Error{};
  }
  return registerSenderLocked(std::move(sender));
}

base::Error AudioService::registerSenderLocked(std::shared_ptr<SenderClient> sender) {
  // Kept even when the registration fails: a later re-registration (after a
  // hub restart) registers it again.
  senderToClient_.store(sender);
  const uint32_t ssrc = ssrcFromAudiohubToClients_;
  return audiohubClient_->RegisterOnCurrentHub([&](const HubLink::Binding& b) -> base::Error {
    if (!b.connector) return base::Error::New("no audiohub connector");
    return b.connector->AddRemoteWriter(ssrc, sender);
  });
}

base::Error AudioService::InitAudioRetranslator(const std::shared_ptr<webrtc::Transceiver>& transceiver) {
  return initRetranslator(audioRetranlslatorMutex_, audioRetanslator_, transceiver, true);
}

base::Error AudioService::InitAudioContentRetranslator(const std::shared_ptr<webrtc::Transceiver>& transceiver) {
  return initRetranslator(audioContentRetranlslatorMutex_, audioContentRetranslator_, transceiver, false);
}

// Leaves the slot alone when it already holds the same mid with the same direction, so a repeated
// call keeps the running retranslator and its hub SSRC. Otherwise the old one is stopped and a new
// one with a fresh SSRC takes its place. The new one isn't started here: that is left to the
// caller, and until then registrations skip it.
base::Error AudioService::initRetranslator(std::shared_mutex& slotMu, std::shared_ptr<AudioRetranslator>& slot,
                                           const std::shared_ptr<webrtc::Transceiver>& transceiver,
                                           bool isMainTrack) {
  if (!transceiver) return base::Error::New("nil transciever! ");
  // Under mu_, so that no retranslator is created after Stop has stopped
  // the slots.
  std::lock_guard lock(mu_);
  if (done_->IsClosed()) return ErrAudioServiceStopped();
  std::shared_ptr<AudioRetranslator> old;
  {
    // The slot lock covers only the copy, so readers of the slot don't wait while the old
    // retranslator is stopped.
    std::shared_lock read(slotMu);
    old = slot;
  }
  if (old && old->Transceiver() && old->Transceiver()->Mid() == transceiver->Mid() &&
      old->Transceiver()->Direction() == transceiver->Direction()) {
    return {};
  }
  // Stopped before its successor exists, so the two never forward side by side. Until the swap
  // below, the getter still returns the stopped one.
  if (old) old->Stop();
  auto r = std::make_shared<AudioRetranslator>(mainSessionID_, eventID_, transceiver, logger_, audiohubClient_,
                                               ssrcMaker_.GetSSRC(), isMainTrack, isAudioEnabled_);
  // `old` still holds a reference during the swap and is released after this lock, so the old
  // retranslator's destructor doesn't run under slotMu.
  std::unique_lock write(slotMu);
  slot = std::move(r);
  return {};
}

// Hands out a shared reference, so the result stays usable after the slot is replaced; null until
// one is set.
std::shared_ptr<AudioRetranslator> AudioService::GetAudioRetranslator() const {
  std::shared_lock lock(audioRetranlslatorMutex_);
  return audioRetanslator_;
}

std::shared_ptr<AudioRetranslator> AudioService::GetAudioContentRetranslator() const {
  std::shared_lock lock(audioContentRetranlslatorMutex_);
  return audioContentRetranslator_;
}

// Only swaps the slot: it neither takes mu_ nor checks done_, and it doesn't call Stop on the
// previous retranslator.
void AudioService::SetAudioRetranslator(std::shared_ptr<AudioRetranslator> r) {
  std::unique_lock lock(audioRetranlslatorMutex_);
  audioRetanslator_ = std::move(r);
}

void AudioService::SetAudioContentRetranslator(std::shared_ptr<AudioRetranslator> r) {
  std::unique_lock lock(audioContentRetranlslatorMutex_);
  audioContentRetranslator_ = std::move(r);
}

// Needs mu_ held by the caller. The client is looked up for each call, as the link may have been
// rebuilt, and a missing client counts as a failure, so the callers leave their flags alone.
base::Error AudioService::stateOnHubLocked(StateCall call, std::string_view what, bool state) {
  if (done_->IsClosed()) return ErrAudioServiceStopped();
  auto calls = audiohubClient_->Calls();
  base::Error err = calls ? ((*calls).*call)(mainSessionID_, eventID_, state) : base::Error::New("no audiohub client");
  if (err) logger_.Limited(what).Warnw(what, "error", err.message(), "state", state);
  return err;
}

base::Error AudioService::ChangeMicState(bool state) {
  std::lock_guard lock(mu_);
  if (auto err = stateOnHubLocked(&HubCalls::ChangeMicState, "error changing mic state on audiohub", state)) {
    return err;
  }
  // The main retranslator shares this object, so the store is what opens or closes its packet
  // flow. If the hub refuses to switch off, the flag stays true, packets keep flowing and the
  // gauge doesn't move.
  isAudioEnabled_->store(state, std::memory_order_release);
  countMic(state);
  return {};
}

base::Error AudioService::ChangeNoiseSuppressionState(bool state) {
  std::lock_guard lock(mu_);
  if (auto err = stateOnHubLocked(&HubCalls::ChangeNoiseSuppressionState,
                                  "error changing noise suppression state on audiohub", state)) {
    return err;
  }
  // Read again by reInitLocked, so a new hub is given the last state that a hub accepted.
  isNoiseSuppressionEnabled_->store(state, std::memory_order_release);
  return {};
}

std::shared_ptr<webrtc::TrackLocalStaticRTP> AudioService::GetSenderToClientTrack() const {
  auto sender = senderToClient_.load();
  return sender ? sender->Track() : nullptr;
}

// The SSRC on the participant's connection, not MixSSRC, which the hub sends under. 0 means there
// is no sender yet.
uint32_t AudioService::GetSenderToClientSSRC() const {
  auto sender = senderToClient_.load();
  return sender ? sender->SSRC() : 0;
}

// Waits on mu_ for a running registration or state change, then closes done_ first so that later
// ones are refused. The result of DeleteUser is ignored, so local cleanup goes on without the hub.
// The slots and the sender keep their stopped objects, which the getters still return.
void AudioService::Stop() {
  std::lock_guard lock(mu_);
  if (!done_->Close()) return;
  if (auto calls = audiohubClient_->Calls()) (void)calls->DeleteUser(mainSessionID_, eventID_);
  countMic(false);
  if (auto sender = senderToClient_.load()) sender->Stop();
  if (auto r = GetAudioRetranslator()) r->Stop();
  if (auto r = GetAudioContentRetranslator()) r->Stop();
}

base::Result<std::shared_ptr<AudioService>> NewAudioService(
    const std::string& mainSessionID, const std::string& userID, const std::string& eventID,
    signalling::ClientName clientName, std::shared_ptr<webrtc::PeerConnection> pc, const logger::Logger& logger,
    const configs::Config& config, tools::SSRCMaker& ssrcMaker, std::shared_ptr<HubLink> link, bool micState,
    bool noiseSuppressionState, const OfferTransceivers& transceivers, std::shared_ptr<tools::EventState> evState) {
  auto svc = std::make_shared<AudioService>(mainSessionID, userID, eventID, clientName, std::move(pc), logger, config,
                                            ssrcMaker, std::move(link), micState, noiseSuppressionState,
                                            std::move(evState));
  if (auto err = svc->InitSenderToAudiohub(transceivers)) {
    // Gives back the microphone count taken in the constructor and sends DeleteUser even if
    // AddUser failed. The destructor's later Stop then finds done_ closed.
    svc->Stop();
    return err;
  }
  return svc;
}

}  // namespace audioService
