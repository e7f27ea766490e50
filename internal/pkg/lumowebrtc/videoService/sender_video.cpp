/*
 * Carries one published stream to one subscriber: packets pass a chain of gates, get sequence
 * numbers and timestamps of the subscriber's own, and leave through the transport, while the
 * subscriber's picture loss indications travel back to the source as keyframe requests. The source
 * can be swapped or removed at run time under a lock; each attachment or resumption marks the
 * numbering for a re-base and holds video back until a keyframe. Atomics carry the suspended,
 * stopped and waiting states, so the packet path reads them without that lock. The bitrate and
 * step queries at the end only report what a quality change would cost, and a mutex-guarded map
 * holds senders by mid.
 */
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"

#include <strings.h>


#include "interceptor/pkg/nack/responder_interceptor.h"
#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "pkg/base/random.h"
#include "pkg/base/uuid.h"
#include "pkg/dchmessages/dchmessages.h"

namespace videoService {

namespace {

// Shared by the log limiters for incoming PLIs and for failed layer selection, both of which can
// otherwise fire at packet rate.
constexpr base::Duration kWarnInterval = std::chrono::seconds(5);

// The sizes are compared first, so a prefix never matches: "video/VP8" equals "video/vp8" but not
// "video/VP80".
bool EqualFoldMime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The shift clears the top bit, so the cast to a signed type cannot give a negative ID.
int64_t RandomRequestID() { return static_cast<int64_t>(base::RandomUint64() >> 1); }

const base::Error& ErrRetranslatorAreSame() {
  static const base::Error e = base::Error::New("retranslator are same");
  return e;
}
const base::Error& ErrNilRetranslator() {
  static const base::Error e = base::Error::New("nil retranslator");
  return e;
}
const base::Error& ErrRetranslatorChanged() {
  static const base::Error e = base::Error::New("retranslator was changed");
  return e;
}

// The RTCP reader is started here and not in the constructor, because weak_from_this() yields an
// empty pointer until a shared_ptr owns the object.
base::Result<std::shared_ptr<SenderVideo>> NewSenderVideo(
    std::string mainSessionID, std::unique_ptr<SenderTransport> transport,
    std::shared_ptr<datachannels::DataChannels> dchs, logger::Logger logger, TranscieverType typeTr,
    std::shared_ptr<const configs::Config> config, std::optional<RidIndex> onlyRid,
    SenderVideo::NackResponderGetter nackResponderGetter, const base::Clock& clock) {
  std::shared_ptr<SenderVideo> sender(new SenderVideo(std::move(mainSessionID), std::move(transport), std::move(dchs),
                                                      std::move(logger), typeTr, std::move(config), onlyRid,
                                                      std::move(nackResponderGetter), clock));
  sender->startRTCPReader();
  return sender;
}

// The initialisers lean on the members' declaration order: loop_ reads transport_, and
// simulcastSelector_ takes rtpNormalizer_ and logger_, so those must be declared before their
// users. The selector's callback captures a bare this, which holds because the selector is a
// member.
SenderVideo::SenderVideo(std::string mainSessionID, std::unique_ptr<SenderTransport> transport,
                         std::shared_ptr<datachannels::DataChannels> dchs, logger::Logger logger,
                         TranscieverType typeTr, std::shared_ptr<const configs::Config> config,
                         std::optional<RidIndex> onlyRid, NackResponderGetter nackResponderGetter,
                         const base::Clock& clock)
    : innerID_(base::NewUUID()),
      mainSessionID_(std::move(mainSessionID)),
      transport_(std::move(transport)),
      loop_(transport_->Loop()),
      dchs_(std::move(dchs)),
      typeTr_(typeTr),
      logger_(std::move(logger)),
      config_(std::move(config)),
      clock_(clock),
      nackResponderGetter_(std::move(nackResponderGetter)),
      rtpNormalizer_(std::make_shared<rtpnormalizer::LoopNormalizer>(90000, clock)),
      simulcastSelector_(rtpNormalizer_, [this] { ClearSendBuffer(); }, onlyRid, logger_),
      priority_(InitialSenderPriority(typeTr)),
      pliLog_(clock, kWarnInterval),
      selectLog_(clock, kWarnInterval) {
  // Read once. NACK throttling and buffer clearing address the responder by this value; without an
  // SSRC the sender is still built, with only a warning.
  if (auto ssrc = transport_->SSRC()) {
    ssrc_ = *ssrc;
  } else {
    logger_.Warnf("Can't get SSRC for sender!");
  }
  // With SVC off the selector stays null, and the methods below test for that before they use it.
  if (config_->svc.enabled) {
    svcLayerSelector_ = svc::NewLayerSelector([this] { return requestKeyFrame(); }, clock);
  }
}

SenderVideo::~SenderVideo() = default;

// The handler holds a weak pointer, so a registration in the transport does not keep the sender
// alive, and RTCP that arrives after its destruction is ignored.
void SenderVideo::startRTCPReader() {
  std::weak_ptr<SenderVideo> weak = weak_from_this();
  const bool ok = transport_->OnRTCP([weak](std::span<const rtp::rtcp::Packet> packets) {
    if (auto self = weak.lock()) self->onRTCP(packets);
  });
  // With push delivery there is no read loop that could fail and spin: the
  // layer calls the handler per compound until the transceiver stops.
  if (!ok) logger_.Warnf("Can't start sender receiveRTCP!");
}

// Other RTCP types are skipped. Each PLI in a compound asks for a keyframe of its own; only the
// log line is limited, and it carries the number of lines held back since the last one.
void SenderVideo::onRTCP(std::span<const rtp::rtcp::Packet> packets) {
  if (done_.load()) return;
  for (const auto& p : packets) {
    const auto* pli = std::get_if<rtp::rtcp::PictureLossIndication>(&p);
    if (!pli) continue;
    auto err = requestKeyFrame();
    if (auto suppressed = pliLog_.Allow()) {
      logger_.With("suppressed", *suppressed)
          .Infof("getted pli request packet!, packet={}, resRequestErr={}",
                 fmt::format("PLI{{sender={} media={}}}", pli->sender_ssrc, pli->media_ssrc), err);
    }
  }
}

// The local shared pointer keeps the source alive for the whole write, even if another thread
// detaches it meanwhile.
base::Error SenderVideo::WriteRTPSVC(const rtp::Packet& packet, const svc::UnmarshalledPacket* inspection,
                                     RidIndex rid, bool keyframe) {
  if (!writeRTPState_.load(std::memory_order_relaxed)) return {};
  auto source = GetRetranslator();
  return writeGated(source.get(), packet.header, packet.payload, packet.buffer ? &packet.buffer : nullptr, inspection,
                    rid, keyframe);
}

// The gates run in a fixed order: suspension, simulcast encoding, padding, keyframe wait, SVC
// layer, numbering. A dropped packet returns an empty error just as a written one does, so success
// does not mean that anything was sent. A null source skips the simulcast gate and cannot be asked
// for a keyframe.
base::Error SenderVideo::writeGated(VideoRetranslator* source, const rtp::Header& packetHeader,
                                    std::span<const uint8_t> payload, const rtp::BufferRef* shared,
                                    const svc::UnmarshalledPacket* inspection, RidIndex rid, bool keyframe) {
  if (!writeRTPState_.load(std::memory_order_relaxed)) return {};
  if (source != nullptr) {
    const bool accepted = simulcastSelector_.IsPacketAcceptable(
        rid, keyframe, [source](RidIndex target) { return source->CheckRidPossible(target); },
        [source](RidIndex r) { return source->WriteOnePli(r); });
    if (!accepted) return {};
  }
  // Padding carries no media to forward. The normaliser is told of the number left out, so that it
  // can account for it in the subscriber's numbering.
  if (rtp::IsPaddingOnly(packetHeader, payload)) {
    rtpNormalizer_->DropOneSeqNum();
    return {};
  }
  // Until a keyframe comes, each other packet that gets this far is dropped and repeats the
  // request. The source passed in is used directly, which spares the packet path the retranslator
  // lock.
  if (isNeedKeyFrame_.load(std::memory_order_relaxed)) {
    if (!keyframe) {
      if (source != nullptr) (void)requestKeyFrameFrom(*source);
      return {};
    }
    isNeedKeyFrame_.store(false);
    // The wait follows a new source or a resumption, which marked a re-base;
    // marked again here, since a last packet of the old source, checked just
    // before the change, may have taken that mark.
    rtpNormalizer_->NeedRecalcDelta();
  }
  // Requesting a keyframe switched NACK throttling on; the keyframe's arrival is what switches it
  // off again.
  if (keyframe) throttleNacks(false);

  // The sender's own header; the payload stays shared until the track copies
  // it into the outgoing buffer.
  rtp::Header header = packetHeader;
  if (svcLayerSelector_) {
    // A selection error is logged but does not drop the packet: it falls through and is forwarded.
    // Only a definite "not selected" drops it, and then its number is reported to the normaliser
    // as for padding.
    auto selected = svcLayerSelector_->Select(header, inspection);
    if (!selected.ok()) {
      if (selectLog_.Allow()) {
        logger_.Limited().Errorf("failed to select svc layer for packet: outSSRC={}, err={},isSelected={}", ssrc_,
                                 selected.error(), true);
      }
    } else if (!*selected) {
      rtpNormalizer_->DropOneSeqNum();
      return {};
    }
  }
  const auto n = rtpNormalizer_->NormalizeInSegment(header.sequence_number, header.timestamp);
  if (!n) {
    // A retransmission or a reordered packet from before this subscriber's
    // first keyframe since the last re-base.
    beforeSegment_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Only these two fields are renumbered, and on the local copy, since other subscribers may be
  // forwarding the same packet.
  header.sequence_number = n->SeqNum;
  header.timestamp = n->Timestamp;
  return WriteRTP(header, payload, shared);
}

// The suspension flag is read once more, so a Suspend() that lands while the packet passes the
// gates can still hold it back. Only packets that reach the transport are counted, as written or
// as errors.
base::Error SenderVideo::WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload,
                                  const rtp::BufferRef* shared) {
  if (!writeRTPState_.load(std::memory_order_relaxed)) return {};
  auto err = shared ? transport_->WriteRTPShared(header, payload, *shared) : transport_->WriteRTP(header, payload);
  if (err) {
    writeErrors_.fetch_add(1, std::memory_order_relaxed);
  } else {
    written_.fetch_add(1, std::memory_order_relaxed);
  }
  return err;
}

// Null detaches the current source; passing the source already held, null included, returns
// ErrRetranslatorAreSame and changes nothing. A source without a codec yet is attached as it is,
// and RecreateTrackIfNeed can fit the track later.
base::Error SenderVideo::SetRetranslator(std::shared_ptr<VideoRetranslator> source) {
  std::unique_lock lock(retranslatorMutex_);
  if (source == retranslator_) return ErrRetranslatorAreSame();
  rtpNormalizer_->NeedRecalcDelta();
  ClearSendBuffer();
  retranslator_ = std::move(source);
  retranslatorRaw_.store(retranslator_.get());
  if (retranslator_) {
    isNeedKeyFrame_.store(true);
    if (auto codec = retranslator_->GetCodec()) {
      // If the track cannot be fitted to the codec, the sender ends up with no source at all: the
      // previous one has already been replaced and is not restored.
      if (auto err = recreateTrackUnsafe(retranslator_->GetSessionID(), codec->Capability)) {
        retranslator_.reset();
        retranslatorRaw_.store(nullptr);
        return err;
      }
    }
  }
  return {};
}

// The comparison and the removal share one exclusive lock, so a source attached meanwhile by
// another thread is not removed by mistake. The removed source goes back to the caller, which
// keeps its possible destruction outside the lock; null means the session did not match.
std::shared_ptr<VideoRetranslator> SenderVideo::ResetRetranslatorIfEquals(const std::string& sessionID) {
  std::unique_lock lock(retranslatorMutex_);
  if (!retranslator_ || retranslator_->GetSessionID() != sessionID) return nullptr;
  auto old = std::move(retranslator_);
  retranslator_.reset();
  retranslatorRaw_.store(nullptr);
  ClearSendBuffer();
  return old;
}

std::shared_ptr<VideoRetranslator> SenderVideo::GetRetranslator() const {
  std::shared_lock lock(retranslatorMutex_);
  return retranslator_;
}

std::string SenderVideo::GetRetranslatorSessionID() const {
  std::shared_lock lock(retranslatorMutex_);
  return retranslator_ ? retranslator_->GetSessionID() : std::string();
}

bool SenderVideo::CheckRetranslator(const std::string& sessionID) const {
  std::shared_lock lock(retranslatorMutex_);
  return retranslator_ && retranslator_->GetSessionID() == sessionID;
}

// The common case is one pointer comparison without the lock; the raw pointer is compared, not
// dereferenced. If it differs, the session IDs decide, so another object with the same session ID
// also counts as a match.
bool SenderVideo::CheckRetranslatorFor(const VideoRetranslator& source) const {
  if (retranslatorRaw_.load(std::memory_order_acquire) == &source) return true;
  return CheckRetranslator(source.GetSessionID());
}

// A shared lock is enough, as retranslator_ is only read, and it keeps the source from changing
// while the track is replaced.
base::Error SenderVideo::RecreateTrackIfNeed(const std::string& sessionID, const webrtc::RTPCodecCapability& codec) {
  std::shared_lock lock(retranslatorMutex_);
  return recreateTrackUnsafe(sessionID, codec);
}

// The caller must hold retranslatorMutex_. The session is checked first, so a late call for a
// former source cannot switch the track to the wrong codec. "video/VP8" against "video/vp8" leaves
// the track alone; against "video/VP9" it is replaced.
base::Error SenderVideo::recreateTrackUnsafe(const std::string& sessionID, const webrtc::RTPCodecCapability& codec) {
  if (!retranslator_ || retranslator_->GetSessionID() != sessionID) return ErrRetranslatorChanged();
  auto mime = transport_->TrackMimeType();
  if (!mime) return ErrNilTrack();
  if (EqualFoldMime(*mime, codec.MimeType)) return {};
  logger_.Infof("need replace track from {} to {}, params={}", *mime, codec.MimeType, transport_->EncodingsText());
  if (auto err = transport_->ReplaceTrack(codec)) return err;
  logger_.Infof("TRACK REPLACED! paramsAfter= {}", transport_->EncodingsText());
  return {};
}

base::Error SenderVideo::requestKeyFrame() {
  auto source = GetRetranslator();
  if (!source) return ErrNilRetranslator();
  return requestKeyFrameFrom(*source);
}

// While suspended this reports success without sending anything. The request goes to the encoding
// now being forwarded, not to the target one, and throttling starts even when the request fails.
base::Error SenderVideo::requestKeyFrameFrom(VideoRetranslator& source) {
  if (IsSuspended()) return {};
  auto err = source.WriteOnePli(simulcastSelector_.CurrentRID());
  throttleNacks(true);
  return err;
}

// Does nothing unless the configuration enables throttling and a responder can be obtained.
void SenderVideo::throttleNacks(bool on) {
  if (!config_->lumo.isUseNackThrottle || !nackResponderGetter_) return;
  if (auto responder = nackResponderGetter_()) responder->SetNackThrottled(ssrc_, on);
}

// Drops what the NACK responder has stored for this SSRC. Unlike throttling, it does not depend on
// the configuration flag.
void SenderVideo::ClearSendBuffer() {
  if (!nackResponderGetter_) return;
  if (auto responder = nackResponderGetter_()) responder->ClearBuffer(ssrc_);
}

// The source stays attached, so Resume() can continue without a new SetRetranslator().
void SenderVideo::Suspend() {
  writeRTPState_.store(false);
  sendStateUpdate(true);
}

// Writing is enabled only after the re-base, the cleared buffer and the keyframe wait are set up;
// enabled earlier, packets could go out in mid-picture with the old numbering.
void SenderVideo::Resume() {
  rtpNormalizer_->NeedRecalcDelta();
  ClearSendBuffer();
  isNeedKeyFrame_.store(true);
  writeRTPState_.store(true);
  sendStateUpdate(false);
}

// Without data channels the client is not told and only a warning is logged; the suspension or
// resumption itself has already taken effect.
void SenderVideo::sendStateUpdate(bool suspended) {
  const std::string mid = transport_->Mid();
  if (!dchs_) {
    logger_.Limited().Warnf("trying to send a state update for an unexpected transceiver: mid={}", mid);
    return;
  }
  dchmessages::TransceiverStateUpdateMsg msg;
  msg.Transceivers.push_back(dchmessages::TransceiverStateMsg{mid, suspended});
  if (auto err = dchs_->SendMediaMsg(RandomRequestID(), msg)) {
    logger_.Limited().Warnf("failed to send transceiver state update: mid={}, err={}", mid, err);
  }
}

// Only the first call acts. The result of detaching is ignored, since a sender that has no source
// returns ErrRetranslatorAreSame.
void SenderVideo::Stop() {
  if (done_.exchange(true)) return;
  transport_->Stop();
  (void)SetRetranslator(nullptr);
}

// Measures the encoding and layer being forwarded now. No source, a suspended sender and a missing
// tracker all give 0, so 0 does not tell them apart.
int64_t SenderVideo::CurrentBitrate() const {
  auto source = GetRetranslator();
  if (!source || IsSuspended()) return 0;
  const svc::Layer layer = svcLayerSelector_ ? svcLayerSelector_->ActiveLayer() : svc::Layer{};
  auto tracker = source->GetBitrateTracker(simulcastSelector_.CurrentRID());
  if (!tracker.ok()) return 0;
  return (*tracker)->Bitrate(layer);
}

// Takes the encoding the source offers for RidLow, or RidNoSimulcast if it offers none, at the
// default layer. Suspension is not considered, unlike in CurrentBitrate().
int64_t SenderVideo::MinSVCSimulcastBitrate() const {
  auto source = GetRetranslator();
  if (!source) return 0;
  auto possible = source->CheckRidPossible(RidLow);
  const RidIndex rid = possible.ok() ? possible->rid : RidNoSimulcast;
  auto tracker = source->GetBitrateTracker(rid);
  if (!tracker.ok()) return 0;
  return (*tracker)->Bitrate(svc::Layer{});
}

void SenderVideo::SetMaxSVCLayers(uint8_t spatial, uint8_t temporal) {
  if (!svcLayerSelector_) return;
  (void)svcLayerSelector_->SetMaxSpatialLayer(spatial);
  (void)svcLayerSelector_->SetMaxTemporalLayer(temporal);
}

svc::Layer SenderVideo::Activelayer() const {
  return svcLayerSelector_ ? svcLayerSelector_->ActiveLayer() : svc::Layer{};
}

std::optional<svc::Layer> SenderVideo::MaxSVCLayers() const {
  if (!svcLayerSelector_) return std::nullopt;
  return svcLayerSelector_->MaxLayer();
}

// With SVC off the answer is a plain false, not an error.
base::Result<bool> SenderVideo::SetSVCLayer(svc::Layer layer) {
  if (!svcLayerSelector_) return false;
  return svcLayerSelector_->SetLayer(layer);
}

void SenderVideo::SetMaxRID(RidIndex rid) { (void)simulcastSelector_.SetMaxRid(rid); }

// The result is inverted: true means that SetTargetRid returned a false value.
bool SenderVideo::SetRID(RidIndex rid) { return !simulcastSelector_.SetTargetRid(rid); }

// Works from the target encoding, so a switch still waiting to take effect counts as done. Nothing
// is changed here; the caller gets the two encodings and the bitrate difference.
std::optional<simulcast::Transition> SenderVideo::simulcastStep(bool up) const {
  auto source = GetRetranslator();
  if (!source) return std::nullopt;
  const RidIndex t = simulcastSelector_.TargetRID();
  if (up ? (t >= RidHigh) : (t == RidLow || t == RidNoSimulcast)) return std::nullopt;
  auto possible = source->CheckRidPossible(up ? t + 1 : t - 1);
  if (!possible.ok()) return std::nullopt;
  const RidIndex p = possible->rid;
  // The source may answer with another encoding than the neighbour asked for, so the direction is
  // checked again, and a step up must also stay within the maximum. If the answer is the target
  // itself, there is no step.
  if (up ? !(t < p && p <= simulcastSelector_.MaxRid()) : !(p < t)) return std::nullopt;
  auto from = source->GetBitrateTracker(t);
  auto to = source->GetBitrateTracker(p);
  if (!from.ok() || !to.ok()) return std::nullopt;
  const svc::Layer layer = Activelayer();
  // The difference is signed: from 500000 to 1500000 gives 1000000, and the way back gives
  // -1000000. Both sides are measured at the same active layer.
  return simulcast::Transition{t, p, (*to)->Bitrate(layer) - (*from)->Bitrate(layer)};
}

// The selector judges the step from the measured bitrates of all layers of the encoding being
// forwarded, not of the target one.
std::optional<svc::Transition> SenderVideo::svcStep(bool up) const {
  auto source = GetRetranslator();
  if (!source || !svcLayerSelector_) return std::nullopt;
  auto tracker = source->GetBitrateTracker(simulcastSelector_.CurrentRID());
  if (!tracker.ok()) return std::nullopt;
  const svc::Matrix m = (*tracker)->AllLayersBitrate();
  auto [possible, transition] = up ? svcLayerSelector_->IsUpgradePossible(m) : svcLayerSelector_->IsDowngradePossible(m);
  if (!possible) return std::nullopt;
  return transition;
}

// Going down, the encoding is lowered first and SVC layers only when no lower encoding is
// available. The upgrade below tries them in the opposite order. At most one of the two
// transitions is set.
SenderVideo::Step SenderVideo::IsSVCSimulcastDowngradePossible() const {
  if (auto s = simulcastStep(false)) return Step{true, std::nullopt, s};
  if (auto s = svcStep(false)) return Step{true, s, std::nullopt};
  return {};
}

SenderVideo::Step SenderVideo::IsSVCSimulcastUpgradePossible() const {
  if (auto s = svcStep(true)) return Step{true, s, std::nullopt};
  if (auto s = simulcastStep(true)) return Step{true, std::nullopt, s};
  return {};
}

// ---------------------------------------------------------------------------
// SendersVideoMap

std::pair<std::shared_ptr<SenderVideo>, bool> SendersVideoMap::GetSender(const std::string& mid) const {
  std::shared_lock lock(sendersVideoAndContentMutex_);
  auto it = sendersVideoAndContent_.find(mid);
  // The flag tells whether the mid is present; an entry that holds a null sender still returns
  // true.
  if (it == sendersVideoAndContent_.end()) return {nullptr, false};
  return {it->second, true};
}

void SendersVideoMap::SetSender(const std::string& mid, std::shared_ptr<SenderVideo> sender) {
  std::unique_lock lock(sendersVideoAndContentMutex_);
  // An existing sender under the same mid is replaced without being stopped.
  sendersVideoAndContent_[mid] = std::move(sender);
}

// The shared lock is held during every visit, so a visitor must not call SetSender() on the same
// map: it would wait for a lock its own thread holds. Returning false ends the walk.
void SendersVideoMap::Range(
    const std::function<bool(const std::string&, const std::shared_ptr<SenderVideo>&)>& visit) const {
  std::shared_lock lock(sendersVideoAndContentMutex_);
  for (const auto& [mid, sender] : sendersVideoAndContent_) {
    if (!visit(mid, sender)) return;
  }
}

// Returns the first match in the map's iteration order, or null when there is none.
std::shared_ptr<SenderVideo> SendersVideoMap::GetContentSender() const {
  std::shared_lock lock(sendersVideoAndContentMutex_);
  for (const auto& [mid, sender] : sendersVideoAndContent_) {
    if (sender && sender->GetTypeTr() == TranscieverTypeContent) return sender;
  }
  return nullptr;
}

// Content senders are listed but left out of the sum: two cameras at 800000 and 300000 with
// content at 2000000 give 1100000 and three senders. A suspended camera, if listed, adds 0.
std::pair<int64_t, std::vector<std::shared_ptr<SenderVideo>>> SendersVideoMap::ActiveSendersBitrate() const {
  std::shared_lock lock(sendersVideoAndContentMutex_);
  int64_t sum = 0;
  std::vector<std::shared_ptr<SenderVideo>> senders;
  for (const auto& [mid, sender] : sendersVideoAndContent_) {
    if (!sender || !sender->IsSendVideo()) continue;
    senders.push_back(sender);
    if (sender->GetTypeTr() != TranscieverTypeContent) sum += sender->CurrentBitrate();
  }
  return {sum, senders};
}

}  // namespace videoService
