/*
 * Holds a session's two published sources, camera and screen share, and the senders that carry
 * other sessions' video to this one. On the publisher side a repeated offer keeps the running
 * source, while a changed one builds a replacement and moves the attached senders across. On the
 * subscriber side a transceiver gets a track, then a sender filed under its mid, which later calls
 * look up to attach or detach a source. The bandwidth parts come from injected factories, and the
 * prober needs the allocator that the constructor creates. Stop shuts down sources, senders and
 * prober once, and the destructor runs it too.
 */
#include "internal/pkg/lumowebrtc/videoService/video_service.h"

#include <map>
#include <optional>
#include <utility>

#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "internal/pkg/lumowebrtc/videoService/bitrate_allocator.h"
#include "internal/pkg/lumowebrtc/videoService/bitrate_prober.h"
#include "internal/pkg/lumowebrtc/videoService/padding_sender.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/tools/event_state.h"
#include "pkg/base/random.h"
#include "pkg/base/uuid.h"
#include "pkg/dchmessages/dchmessages.h"
#include "pkg/utils/units.h"
#include "webrtc/pc/peer_connection.h"

namespace videoService {

namespace {

// A record without a transceiver yields an empty mid, so such records compare under the same empty
// key in SameTransceivers.
std::string MidOf(const RetranslatorTransceiver& t) { return t.Transciever ? t.Transciever->Mid() : std::string(); }

// The empty optional keeps a missing transceiver distinct from every real direction: two missing
// ones compare equal, a missing and a present one do not.
std::optional<webrtc::TransceiverDirection> DirectionOf(const RetranslatorTransceiver& t) {
  if (!t.Transciever) return std::nullopt;
  return t.Transciever->Direction();
}

// Every new transceiver matches one of the current source by mid, direction
// and kind; current transceivers missing from the new list do not count.
bool SameTransceivers(const VideoRetranslator& current, const std::vector<RetranslatorTransceiver>& next) {
  // The map holds pointers into the current source's own list, which is const there and outlives
  // this call.
  std::map<std::string, const RetranslatorTransceiver*> byMid;
  // emplace keeps the first record when a mid repeats, so later duplicates are not compared.
  for (const auto& t : current.Transceivers()) byMid.emplace(MidOf(t), &t);
  // With current mids 0 and 1, a new list of just 0 matches if its direction and kind agree, while
  // 0 and 2 fails because 2 is not found. An empty new list matches too, so it leaves a working
  // source in place.
  for (const auto& t : next) {
    auto it = byMid.find(MidOf(t));
    if (it == byMid.end()) return false;
    if (DirectionOf(*it->second) != DirectionOf(t) || !(it->second->Type == t.Type)) return false;
  }
  return true;
}

}  // namespace

// The error is built on first use and lives until exit, so callers may keep the reference.
const base::Error& ErrNillCallback() {
  static const base::Error e = base::Error::New("nill callback");
  return e;
}

base::Result<std::unique_ptr<VideoService>> NewVideoService(VideoService::Params params) {
  return std::unique_ptr<VideoService>(new VideoService(std::move(params)));
}

// The default RTCP writer reads pc_ and not params.pc, which has been moved from by then. That
// relies on pc_ being declared before rtcpWriter_, since members are initialized in declaration
// order.
VideoService::VideoService(Params params)
    : isVideoEnabled_(params.isVideoEnabled),
      mainSessionID_(std::move(params.mainSessionID)),
      eventID_(std::move(params.eventID)),
      logger_(std::move(params.logger)),
      config_(std::move(params.config)),
      pc_(std::move(params.pc)),
      evState_(std::move(params.evState)),
      dchs_(std::move(params.dchs)),
      bweStatsRecorder_(std::move(params.bweStatsRecorder)),
      nackGeneratorGetter_(std::move(params.nackGeneratorGetter)),
      addTranscToUserCallback_(std::move(params.addTranscToUserCallback)),
      scheduler_(params.scheduler),
      rtcpWriter_(params.rtcpWriter ? std::move(params.rtcpWriter) : PeerConnectionRtcpWriter(pc_)),
      bandwidth_(std::move(params.bandwidth)),
      sendersVideoAndContent_(std::make_shared<SendersVideoMap>()) {
  // Without this factory bitrateAllocator_ stays null, and the production prober factory then
  // refuses to build a prober.
  if (bandwidth_.newAllocator) {
    AllocatorSettings settings;
    settings.logger = logger_;
    settings.recorder = bweStatsRecorder_;
    settings.interval = config_->svc.bitrateReallocateInterval;
    // Suspending video takes both the configuration's permission and the session's declared
    // support for it.
    settings.allowSuspend = config_->svc.allowSuspendVideo && params.suspendVideoSupport;
    // The allocator follows the loop's clock when there is a loop, so its time agrees with the
    // timers there; otherwise it reads the system clock.
    settings.clock = scheduler_ ? &scheduler_->clock() : &base::SystemClock::Instance();
    bitrateAllocator_ = bandwidth_.newAllocator(std::move(settings));
  }
  // Counts the camera as active from the start when video is enabled; Stop takes it back if the
  // source is still enabled then.
  if (isVideoEnabled_.load()) {
    tools::IfEventActive(evState_, [&] { metrics::IncActiveCamerasCount(true, eventID_); });
  }
}

VideoService::~VideoService() { Stop(); }

bool VideoService::isEventActive() const { return evState_ && evState_->IsEventActive(); }

// ---------------------------------------------------------------------------
// Publisher side

std::shared_ptr<VideoRetranslator> VideoService::initRetranslator(
    const std::shared_ptr<VideoRetranslator>& current, const std::vector<RetranslatorTransceiver>& transceivers,
    bool enabled, bool isContent) {
  // Stays empty when there is no current source, so the loop at the end has nothing to move.
  std::map<std::string, std::shared_ptr<SenderVideo>> moved;
  if (current) {
    // A source that ended by itself (its track ended) is rebuilt even when
    // the offer repeats its transceivers; kept, it would stay dead.
    if (current->IsWork() && SameTransceivers(*current, transceivers)) return current;
    logger_.Warnf("change retranslator!!");
    // The senders are copied before the old source is stopped, so the move does not depend on what
    // stopping does to its list.
    moved = current->GetAllSendersCopy();
    // Must be read before Stop, which ends the source and so changes what IsWork reports. A screen
    // share that had already ended by itself gives false, and the metric is left alone.
    const bool wasShowing = isContent && current->IsEnabled() && current->IsWork();
    current->Stop();
    // The replacement starts switched off: the screen share is not shown
    // until it is switched on again.
    if (wasShowing) tools::IfEventActive(evState_, [&] { metrics::SetScreenSharingStatus(true, eventID_, 0); });
  }

  VideoRetranslator::Params p;
  p.mainSessionID = mainSessionID_;
  p.eventID = eventID_;
  p.transcievers = transceivers;
  p.rtcpWriter = rtcpWriter_;
  // A fresh random SSRC identifies this source as the sender of its RTCP.
  p.senderSSRC = base::RandomUint32();
  p.config = config_;
  p.isEnabled = enabled;
  p.logger = logger_;
  p.isContent = isContent;
  p.evState = evState_;
  p.nackGeneratorGetter = nackGeneratorGetter_;
  p.scheduler = scheduler_;
  auto next = NewVideoRetranslator(std::move(p));

  // One sender that cannot be attached is logged and skipped, so the others still reach the new
  // source.
  for (const auto& [id, sender] : moved) {
    if (auto err = next->AddSender(sender)) logger_.Warnf("error add sender to new retranslator! err={}", err);
  }
  return next;
}

base::Error VideoService::InitVideoRetranslator(const std::vector<RetranslatorTransceiver>& transceivers) {
  // The camera source starts in the state last stored by ChangeVideoState, so switching video on
  // before the source exists still takes effect. When the old source is kept, the same pointer is
  // simply stored again.
  SetVideoTr(initRetranslator(GetVideoTr(), transceivers, isVideoEnabled_.load(), false));
  return {};
}

base::Error VideoService::InitContentRetranslator(const std::vector<RetranslatorTransceiver>& transceivers) {
  // The screen share has no remembered state: a newly built source starts off and waits for
  // ChangeContentState.
  SetContentTr(initRetranslator(GetContentTr(), transceivers, false, true));
  return {};
}

// Returns its own shared pointer, so the caller can go on using the source after another thread
// replaces it.
std::shared_ptr<VideoRetranslator> VideoService::GetVideoTr() const {
  std::shared_lock lock(videoTrMutex_);
  return videoTr_;
}

std::shared_ptr<VideoRetranslator> VideoService::GetContentTr() const {
  std::shared_lock lock(contentTrMutex_);
  return contentTr_;
}

void VideoService::SetVideoTr(std::shared_ptr<VideoRetranslator> tr) {
  std::unique_lock lock(videoTrMutex_);
  videoTr_ = std::move(tr);
}

void VideoService::SetContentTr(std::shared_ptr<VideoRetranslator> tr) {
  std::unique_lock lock(contentTrMutex_);
  contentTr_ = std::move(tr);
}

void VideoService::ChangeVideoState(bool on) {
  // Stored before the source is looked up, so one built later picks the value up.
  isVideoEnabled_.store(on);
  if (auto tr = GetVideoTr()) tr->ChangeIsEnabled(on);
}

void VideoService::ChangeContentState(bool on) {
  // Without a content source the request is dropped, as nothing remembers it.
  if (auto tr = GetContentTr()) tr->ChangeIsEnabled(on);
}

// Reports the source's own switch, not isVideoEnabled_: with video enabled but no source yet, this
// is false.
bool VideoService::GetVideoState() const {
  auto tr = GetVideoTr();
  return tr && tr->IsEnabled();
}

bool VideoService::GetContentState() const {
  auto tr = GetContentTr();
  return tr && tr->IsEnabled();
}

base::Error VideoService::AddSenderVideo(const std::shared_ptr<SenderVideo>& sender) {
  const TranscieverType kind = sender->GetTypeTr();
  // Any kind other than content goes to the camera source.
  auto tr = kind == TranscieverTypeContent ? GetContentTr() : GetVideoTr();
  if (!tr) return base::Errorf("nil retranslator! type={} ", kind);
  return tr->AddSender(sender);
}

// ---------------------------------------------------------------------------
// Subscriber side

base::Error VideoService::addRTPSender(const std::shared_ptr<webrtc::Transceiver>& transceiver) {
  // The outgoing track takes its capability from the codec of the transceiver, so a transceiver
  // without one cannot be given a track.
  auto codec = lumotools::GetCodecForTransciever(transceiver);
  if (!codec) return base::Error::New("transceiver codec is nil");
  auto track = webrtc::NewTrackLocalStaticRTP(codec->Capability, base::NewUUID(), "lumoVideo" + base::NewUUID());
  if (!track.ok()) return base::Error::Wrap("create TrackLocalStaticRTP", track.error());
  if (!pc_) return base::Error::Wrap("add track to transceiver", base::Error::New("no peer connection"));
  auto added = pc_->AddTrackToTransceiver(*track, transceiver);
  if (!added.ok()) return base::Error::Wrap("add track to transceiver", added.error());
  return {};
}

base::Error VideoService::InitSender(const std::shared_ptr<webrtc::Transceiver>& transceiver,
                                     const sfu::Transceiver& record,
                                     SenderVideo::NackResponderGetter nackResponderGetter) {
  const std::string mid = transceiver ? transceiver->Mid() : std::string();
  // A mid that already has a sender is a success, which makes repeated calls for the same
  // transceiver harmless.
  if (GetSender(mid).second) return {};
  // The track goes onto the transceiver before the sender is created over a transport for that
  // same transceiver.
  if (auto err = addRTPSender(transceiver)) return base::Error::Wrap("add rtp sender", err);
  const base::Clock& clock = scheduler_ ? scheduler_->clock() : base::SystemClock::Instance();
  auto sender = NewSenderVideo(mainSessionID_, NewTransceiverTransport(transceiver), dchs_, logger_,
                               TypeTranscieverFromProto(record.type()), config_, std::nullopt,
                               std::move(nackResponderGetter), clock);
  if (!sender.ok()) return base::Error::Wrap("create sender video", sender.error());
  // Filed last, so a lookup by mid never finds a sender whose creation failed.
  SetSender(mid, *sender);
  return {};
}

std::pair<std::shared_ptr<SenderVideo>, bool> VideoService::GetSender(const std::string& mid) const {
  return sendersVideoAndContent_->GetSender(mid);
}

void VideoService::SetSender(const std::string& mid, std::shared_ptr<SenderVideo> sender) {
  sendersVideoAndContent_->SetSender(mid, std::move(sender));
}

std::shared_ptr<SenderVideo> VideoService::GetContentSender() const {
  return sendersVideoAndContent_->GetContentSender();
}

// Zero means there is no content sender.
uint32_t VideoService::GetContentSenderSSRC() const {
  auto sender = GetContentSender();
  return sender ? sender->SSRC() : 0;
}

// An unknown mid is an error here, unlike in StopVideoFromUser. A callback failure is both logged
// and returned.
base::Error VideoService::GetVideoFromUser(const std::string& mid, const std::string& sessionID) {
  auto [sender, found] = GetSender(mid);
  if (!found || !sender) return base::Errorf("sender with transciever {} does't exist! ", mid);
  if (!addTranscToUserCallback_) return ErrNillCallback();
  auto err = addTranscToUserCallback_(sender, sessionID);
  if (err) logger_.Warnf("{}", err);
  return err;
}

// Detaching is lenient: an unknown mid is logged and reported as success, since there is nothing
// to stop.
base::Error VideoService::StopVideoFromUser(const std::string& mid, const std::string& sessionID) {
  auto [sender, found] = GetSender(mid);
  if (!found || !sender) {
    logger_.Warnf("err StopVideoFromUser, sender with transciever {} does't exist! ", mid);
    return {};
  }
  // The sender lets go of its source only if that source belongs to sessionID, so a late stop for
  // one session does not cut off another that has since taken the mid. The source it returns then
  // drops the sender from its own list.
  if (auto source = sender->ResetRetranslatorIfEquals(sessionID)) source->RemoveSender(sender);
  return {};
}

base::Error VideoService::NotifyAllSendersState() {
  dchmessages::TransceiverStateUpdateMsg msg;
  sendersVideoAndContent_->Range([&msg](const std::string& mid, const std::shared_ptr<SenderVideo>& sender) {
    // The message carries the negation of WriteRTPState, so a sender that is writing is reported
    // as false.
    msg.Transceivers.push_back(dchmessages::TransceiverStateMsg{mid, !sender->WriteRTPState()});
    return true;
  });
  if (!dchs_) return base::Error::Wrap("send media msg", datachannels::ErrMediaDCHNotExist);
  if (auto err = dchs_->SendMediaMsg(RandomRequestID(), msg)) return base::Error::Wrap("send media msg", err);
  return {};
}

void VideoService::ClearSendersBuffers() {
  sendersVideoAndContent_->Range([](const std::string&, const std::shared_ptr<SenderVideo>& sender) {
    sender->ClearSendBuffer();
    return true;
  });
}

// ---------------------------------------------------------------------------
// Bandwidth

std::pair<base::Error, uint32_t> VideoService::InitBitrateProber(
    const std::shared_ptr<webrtc::Transceiver>& transceiver) {
  // Held through the whole build, so two concurrent calls create one prober and the second gets
  // the first one's SSRC.
  std::lock_guard lock(proberMutex_);
  // A running prober is kept and the transceiver passed in is ignored.
  if (bitrateProber_.prober) return {base::Error(), bitrateProber_.paddingSSRC};
  const auto& cfg = config_->svc.bitrateProber;
  // The interval is checked before the transceiver is touched, so a bad configuration leaves it
  // without a padding track.
  if (cfg.checkInterval <= base::Duration::zero()) {
    return {base::Errorf("bitrate prober check interval must be positive: {}", utils::FormatDuration(cfg.checkInterval)),
            0};
  }
  // The padding needs a track of its own, attached before the factory builds the padding transport
  // from this transceiver.
  if (auto err = addRTPSender(transceiver)) return {base::Error::Wrap("add rtp sender", err), 0};
  if (!bandwidth_.newProber) return {base::Error::New("bitrate prober is not available"), 0};
  ProberSettings settings;
  settings.logger = logger_;
  settings.transceiver = transceiver;
  settings.senders = sendersVideoAndContent_;
  settings.allocator = bitrateAllocator_;
  settings.recorder = bweStatsRecorder_;
  settings.config = cfg;
  settings.scheduler = scheduler_;
  auto prober = bandwidth_.newProber(std::move(settings));
  if (!prober.ok()) return {prober.error(), 0};
  // Stored after the factory has succeeded; a failed attempt leaves the handle empty and a later
  // call can try again.
  bitrateProber_ = std::move(*prober);
  return {base::Error(), bitrateProber_.paddingSSRC};
}

bool VideoService::HasBitrateProber() const { return Prober() != nullptr; }

std::shared_ptr<BitrateProberV2> VideoService::Prober() const {
  std::lock_guard lock(proberMutex_);
  return bitrateProber_.prober;
}

// ---------------------------------------------------------------------------
// Lifecycle

void VideoService::Stop() {
  // Explicit calls and the destructor share this flag, so the metrics are not lowered twice.
  std::call_once(stopOnce_, [this] {
    done_.store(true);
    if (auto tr = GetVideoTr()) {
      tr->Stop();
      // Balances the constructor's increment, but not for a camera that was switched off
      // meanwhile.
      if (tr->IsEnabled()) tools::IfEventActive(evState_, [&] { metrics::DecActiveCamerasCount(true, eventID_); });
    }
    if (auto tr = GetContentTr()) {
      tr->Stop();
      if (tr->IsEnabled()) {
        tools::IfEventActive(evState_, [&] { metrics::SetScreenSharingStatus(true, eventID_, 0); });
      }
    }
    sendersVideoAndContent_->Range([](const std::string&, const std::shared_ptr<SenderVideo>& sender) {
      sender->Stop();
      return true;
    });
    ProberHandle prober;
    {
      std::lock_guard lock(proberMutex_);
      // The handle is moved out under the lock and stopped after it is released, so Prober and
      // HasBitrateProber do not wait for the stop and already see no prober.
      prober = std::move(bitrateProber_);
    }
    if (prober.stop) prober.stop();
  });
}

// ---------------------------------------------------------------------------
// Production bandwidth parts

namespace {

// A running prober with what it refers to: the allocator it hands probes to.
struct ProberBundle {
  // Declared before the prober, which holds a reference to it: members are destroyed in reverse
  // order, so the prober goes first.
  std::shared_ptr<BitrateAllocator> allocator;
  std::optional<BitrateProberV2> prober;
};

}  // namespace

VideoService::BandwidthFactories NewBandwidthFactories(PaddingTransportFactory paddingTransport) {
  // An empty factory selects the transport that works on a real transceiver.
  if (!paddingTransport) paddingTransport = NewTransceiverPaddingTransport;
  VideoService::BandwidthFactories f;
  f.newAllocator = [](VideoService::AllocatorSettings s) -> std::shared_ptr<BitrateAllocator> {
    return NewBitrateAllocator(std::move(s.logger), std::move(s.recorder), s.interval, s.allowSuspend,
                               s.clock ? *s.clock : base::SystemClock::Instance());
  };
  // The padding transport factory is captured by value, since this function has returned long
  // before a prober is asked for.
  f.newProber = [paddingTransport](VideoService::ProberSettings s) -> base::Result<VideoService::ProberHandle> {
    if (!s.allocator) return base::Error::New("bitrate prober needs the session's allocator");
    if (!s.scheduler) return base::Error::New("bitrate prober needs the session's loop");
    auto padding = NewPaddingSender(s.logger, paddingTransport(s.transceiver));
    if (!padding.ok()) return base::Error::Wrap("create padding sender", padding.error());
    // Read before the padding sender is moved into the prober.
    const uint32_t ssrc = (*padding)->SSRC();
    auto bundle = std::make_shared<ProberBundle>();
    bundle->allocator = std::move(s.allocator);
    // Built in place once the bundle owns the allocator, so the reference handed over points at
    // the object the bundle keeps alive.
    bundle->prober.emplace(s.logger, std::move(*padding), NewSendersMapProbeView(std::move(s.senders)),
                           *bundle->allocator, std::move(s.recorder), s.config, *s.scheduler);
    // Shares the bundle: the allocator lives as long as the prober.
    std::shared_ptr<BitrateProberV2> prober(bundle, &*bundle->prober);
    prober->Start();
    // The stop function holds its own share of the bundle, so it can be called even after the
    // handle's prober pointer is dropped.
    return VideoService::ProberHandle{prober, ssrc, [prober] { prober->Stop(); }};
  };
  return f;
}

}  // namespace videoService
