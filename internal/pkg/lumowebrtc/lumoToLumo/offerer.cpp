/*
 * Builds the viewing end of an SFU-to-SFU link: a peer connection with eight receive-only video
 * sections feeding one camera and one screen-share retranslator. CreateOffer prepares it and
 * returns the encoded offer, SetAnswer applies the reply and waits for ICE, and only then can
 * viewers' senders be added to a retranslator. A reporter that reads the sender counts sends state
 * messages over the data channel. Waiters sleep on connected_ and done_, and stopping_ tells them
 * whether the link is still usable.
 */
#include "internal/pkg/lumowebrtc/lumoToLumo/offerer.h"

#include <utility>

#include "internal/pkg/tools/envelope.h"
#include "pkg/base/random.h"
#include "webrtc/pc/gathering.h"

namespace lumoToLumo {

namespace {

// Keepalives every 2 s leave room for two of them, at 2 s and 4 s, before 5 s of silence count as
// disconnected.
constexpr base::Duration kDisconnectedTimeout = std::chrono::seconds(5);
constexpr base::Duration kFailedTimeout = std::chrono::seconds(6);
constexpr base::Duration kKeepAliveInterval = std::chrono::seconds(2);

}  // namespace

// WaitConnected's result when the deadline passes on a link that has neither connected nor
// stopped.
const base::Error& ErrContextTimeoutConnected() {
  static const base::Error e = base::Error::New("context timeout connected!");
  return e;
}
const base::Error& ErrOffererStopped() {
  static const base::Error e = base::Error::New("offerer stopped");
  return e;
}

// Only stores the parameters; CreateOffer has checked loop and config. The connection is built
// later in offer(), since weak_from_this does not work inside a constructor. Without a scheduler
// of its own the state reporter runs on the media loop.
Offerer::Offerer(OffererParams params)
    : sessionID_(std::move(params.sessionID)),
      eventID_(std::move(params.eventID)),
      config_(std::move(params.config)),
      logger_(std::move(params.logger)),
      evState_(std::move(params.evState)),
      iceServers_(std::move(params.iceServers)),
      loop_(*params.loop),
      stateScheduler_(params.stateScheduler ? *params.stateScheduler : static_cast<base::Scheduler&>(*params.loop)),
      stateInterval_(params.stateInterval),
      configureSettings_(std::move(params.configureSettings)),
      gatheringWait_(params.gatheringWait) {}

Offerer::~Offerer() { Stop(); }

// Writes *offer only on success. On an error the half-built offerer is stopped, which is why Stop
// checks each part for null.
base::Result<std::shared_ptr<Offerer>> CreateOffer(OffererParams params, std::string* offer) {
  if (!params.loop || !params.config) return base::Error::New("offerer needs a loop and a configuration");
  std::shared_ptr<Offerer> o(new Offerer(std::move(params)));
  o->logger_.Infof("start CreateOffer!!");
  auto encoded = o->offer();
  if (!encoded.ok()) {
    o->logger_.Errorf("error CreateOffer, will stop. Err={}", encoded.error().message());
    o->Stop();
    o->logger_.Infof("end CreateOffer!!");
    return encoded.error();
  }
  *offer = std::move(*encoded);
  o->logger_.Infof("end CreateOffer!!");
  return o;
}

// Sections and data channel are created before CreateOffer, because the offer describes only what
// exists by then. Errors return at once and leave the cleanup to CreateOffer, the free function.
base::Result<std::string> Offerer::offer() {
  auto engine = std::make_shared<webrtc::MediaEngine>();
  if (auto err = engine->RegisterDefaultCodecs()) return err;
  auto settings = LinkSettings(*config_, logger_);
  if (!settings.ok()) return settings.error();
  settings->SetICETimeouts(kDisconnectedTimeout, kFailedTimeout, kKeepAliveInterval);
  settings->SetGatheringTimeout(gatheringWait_);
  // The answering SFU keeps its links on its loops' shared sockets, which
  // tell connections apart by the sender's address: our end gets sockets of
  // its own so that several links between the same two loops stay apart.
  settings->SetSharedSocket(false);
  if (configureSettings_) configureSettings_(*settings);
  auto registry = std::make_shared<interceptor::Registry>();
  configureCommonInterceptorsLumoToLumo(*engine, *registry, *config_);

  webrtc::Configuration pcConfig;
  pcConfig.ICEServers = iceServers_;
  auto pc = webrtc::API(engine, registry, std::move(*settings)).NewPeerConnection(loop_, pcConfig);
  if (!pc.ok()) return pc.error();
  peerConnection_ = *pc;

  // Must come before the callbacks and the reporter below, which use videoTr_ and contentTr_
  // without a null check.
  if (auto err = initRetranslators()) return err;

  // Captured weakly, since the offerer owns the connection and the reporter that hold these
  // callbacks.
  std::weak_ptr<Offerer> weak = weak_from_this();
  peerConnection_->OnICEConnectionStateChange([weak](webrtc::IceConnectionState state) {
    if (auto self = weak.lock()) self->onICEState(state);
  });
  peerConnection_->OnTrack(
      [weak](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver> receiver) {
        if (auto self = weak.lock()) self->onTrack(track, receiver);
      });

  // The label is what the answerer compares to decide whether to listen for state messages.
  auto dch = peerConnection_->CreateDataChannel(kStateChannelLabel);
  if (!dch.ok()) return dch.error();
  stateDCH_ = *dch;
  // The reporter pulls the sender counts when it needs them. If the offerer is already gone it
  // reads 0 and its send fails with an error.
  reporter_ = StateReporter::New(
      stateScheduler_,
      {[weak] {
         auto self = weak.lock();
         return self ? self->videoTr_->GetSendersCount() : 0;
       },
       [weak] {
         auto self = weak.lock();
         return self ? self->contentTr_->GetSendersCount() : 0;
       },
       [weak](const StateMsg& msg) {
         auto self = weak.lock();
         return self ? self->sendState(msg) : base::Error::New("offerer gone");
       }},
      stateInterval_);
  reporter_->Start();

  auto offer = peerConnection_->CreateOffer();
  if (!offer.ok()) return offer.error();
  // Candidates are not sent separately, so the SDP is encoded only after gathering has put them
  // in. A timeout is reported as ErrGathering.
  auto local = webrtc::SetLocalDescriptionAndGather(*peerConnection_, *offer, gatheringWait_);
  if (!local.ok()) return local.error().Is(webrtc::ErrGatheringTimeout()) ? ErrGathering() : local.error();
  return EncodeDescription(tools::SDPType::Offer, local->sdp, logger_);
}

// Adds a camera and a screen-share section for each of the four kinds, in the order Default
// camera, Default content, LowQuality camera and so on, eight in all. Each goes to its
// retranslator's list and, with its mid, to sections_, from which GetTranscievers announces them.
base::Error Offerer::initRetranslators() {
  using videoService::RetranslateTransceiverType;
  std::vector<videoService::RetranslatorTransceiver> video;
  std::vector<videoService::RetranslatorTransceiver> content;
  for (std::string_view kind : {RetranslateTransceiverType::Default, RetranslateTransceiverType::LowQuality,
                                RetranslateTransceiverType::MediumQuality, RetranslateTransceiverType::HighQuality}) {
    for (bool isContent : {false, true}) {
      auto tr = peerConnection_->AddTransceiverFromKind(webrtc::MediaKind::kVideo,
                                                        {webrtc::TransceiverDirection::kRecvOnly});
      if (!tr.ok()) return tr.error();
      RetranslateTransceiverType type(kind);
      (isContent ? content : video).push_back({*tr, type});
      sections_.push_back({(*tr)->Mid(), {type, isContent}});
    }
  }
  // Both retranslators write RTCP through the same peer connection, so they share one sender SSRC.
  const uint32_t ssrc = base::RandomUint32();
  auto make = [&](std::vector<videoService::RetranslatorTransceiver> transceivers, bool isContent) {
    videoService::VideoRetranslator::Params p;
    p.mainSessionID = sessionID_;
    p.eventID = eventID_;
    p.transcievers = std::move(transceivers);
    p.rtcpWriter = videoService::PeerConnectionRtcpWriter(peerConnection_);
    p.senderSSRC = ssrc;
    p.config = config_;
    p.isEnabled = true;
    p.logger = logger_;
    p.isContent = isContent;
    p.evState = evState_;
    p.scheduler = &loop_;
    return videoService::NewVideoRetranslator(std::move(p));
  };
  videoTr_ = make(std::move(video), false);
  contentTr_ = make(std::move(content), true);
  return {};
}

// Finds the retranslator by the track's mid, asking the camera one first. A match ends the search
// even if StartTrack fails. Tracks that are not video, or whose mid neither one knows, are only
// logged.
void Offerer::onTrack(const std::shared_ptr<webrtc::TrackRemote>& track,
                      const std::shared_ptr<webrtc::RtpReceiver>& receiver) {
  const std::string& mid = track->Mid();
  logger_.Infof("ONTRACK!!! {} {} {} rid={} mid={}", webrtc::ToString(track->Kind()),
                track->Codec().Capability.MimeType, track->SSRC(), track->RID(), mid);
  if (track->Kind() == webrtc::MediaKind::kVideo) {
    for (const auto& [source, what] :
         {std::pair{videoTr_.get(), "video"}, std::pair{contentTr_.get(), "content"}}) {
      auto [kind, found] = source->MidType(mid);
      if (!found) continue;
      if (auto err = source->StartTrack(true, track, receiver, kind)) {
        logger_.Warnf("{} transciever err start!! err={}", what, err.message());
      } else {
        logger_.Infof("{} transciever StartTrack! typeTR={}", what, kind.String());
      }
      return;
    }
  }
  logger_.Warnf("getted unknown track!! {} {}", webrtc::ToString(track->Kind()), track->SSRC());
}

void Offerer::onICEState(webrtc::IceConnectionState state) {
  logger_.Infof("Connection State has changed {}", ice::ToString(state));
  switch (state) {
    case webrtc::IceConnectionState::kConnected:
      connected_->Close();
      break;
    case webrtc::IceConnectionState::kFailed:
      // Must run before Stop: it does nothing once stopping_ is set, and a stopped retranslator
      // may already have let go of its senders.
      connectionFailed();
      Stop();
      break;
    case webrtc::IceConnectionState::kClosed:
      Stop();
      break;
    default:
      break;
  }
}

// Saves the senders of a link that had been up, so that GetSendersBeforeFail can return them.
// connectionFailed_ is set last, so whoever sees it true finds the list filled. A link already
// being stopped on purpose does not count as failed.
void Offerer::connectionFailed() {
  // A link that never connected is only stopped: nobody watched through it.
  if (!connected_->IsClosed() || stopping_.load()) return;
  // Collected before the mutex is taken, so the retranslators are not called while it is held.
  std::vector<std::shared_ptr<videoService::SenderVideo>> senders;
  for (const auto* source : {videoTr_.get(), contentTr_.get()}) {
    for (auto& [id, sender] : source->GetAllSendersCopy()) senders.push_back(sender);
  }
  {
    std::lock_guard lock(sendersBeforeFailMutex_);
    sendersBeforeFail_.insert(sendersBeforeFail_.end(), senders.begin(), senders.end());
  }
  connectionFailed_.store(true);
}

base::Error Offerer::sendState(const StateMsg& msg) {
  if (!stateDCH_) return base::Error::New("nil dch");
  const std::string text = MarshalStateMsg(msg);
  return stateDCH_->Send({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The description is applied as an answer whatever its envelope said, so its type is checked
// first. The deadline limits the wait for the connection, not the decoding.
base::Error Offerer::SetAnswer(Deadline deadline, const std::string& encodedAnswer) {
  tools::SessionDescription desc;
  if (auto err = tools::Decode(encodedAnswer, true, &desc)) return err;
  if (desc.type != tools::SDPType::Answer) {
    return base::Errorf("the other SFU answered with a description of type {}", tools::String(desc.type));
  }
  if (auto err = peerConnection_->SetRemoteDescription({webrtc::SdpType::kAnswer, desc.sdp})) return err;
  return WaitConnected(deadline);
}

// Tests stopping_ before connected_, because connected_ stays closed after a link that was up has
// gone. A link that connected and then failed gives \"offerer connection failed\"; one that failed
// without ever connecting, or was stopped on purpose, gives ErrOffererStopped.
base::Error Offerer::WaitConnected(Deadline deadline) const {
  // A link that stops while negotiating ends the wait at once: its waiters
  // must not sit out their deadline, nor take the stop for success.
  tools::WaitAny({connected_.get(), done_.get()}, deadline);
  if (stopping_.load()) {
    return connectionFailed_.load() ? base::Error::New("offerer connection failed") : ErrOffererStopped();
  }
  if (connected_->IsClosed()) return {};
  return ErrContextTimeoutConnected();
}

// Turns the configured client timeout into a fixed point in time, counted from this call.
base::Error Offerer::AddSenderVideo(const std::shared_ptr<videoService::SenderVideo>& sender) {
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(config_->grpc.defaultClientTimeout);
  return AddSenderVideoWhenConnected(sender, std::chrono::steady_clock::now() + wait);
}

// Chooses the retranslator by the sender's type before waiting, so an unknown type fails at once
// instead of after the deadline.
base::Error Offerer::AddSenderVideoWhenConnected(const std::shared_ptr<videoService::SenderVideo>& sender,
                                                 Deadline deadline) {
  videoService::VideoRetranslator* source = nullptr;
  switch (sender->GetTypeTr()) {
    case videoService::TranscieverTypeVideo:
      source = videoTr_.get();
      break;
    case videoService::TranscieverTypeContent:
      source = contentTr_.get();
      break;
    default:
      return base::Errorf("nil retranslator! type={} ", static_cast<unsigned>(sender->GetTypeTr()));
  }
  if (auto err = WaitConnected(deadline)) return err;
  if (auto err = source->AddSender(sender)) return err;
  // A stop that began meanwhile may have detached its senders already: a
  // stopped link's sources keep none, they would get no video.
  if (stopping_.load()) {
    source->RemoveSender(sender);
    return ErrOffererStopped();
  }
  // Told only after the sender is attached, so the count the reporter reads includes it.
  reporter_->ViewerAdded(sender->GetTypeTr());
  return {};
}

// Announces each section under its mid as receive-only, seen from this side; the answerer builds
// senders for just that direction. The list is complete once initRetranslators has succeeded.
Offerer::TransceiverMap Offerer::GetTranscievers() const {
  TransceiverMap out;
  for (const auto& [mid, kind] : sections_) {
    sfu::Transceiver t;
    t.set_id(mid);
    t.set_sessionid(sessionID_);
    t.set_direction(sfu::RecvOnly);
    t.set_type(kind.first.ToSfuProto(kind.second));
    out.emplace(mid, std::move(t));
  }
  return out;
}

// Returns a filtered copy and leaves the stored list as it is. Senders that have stopped since the
// failure are left out, so a later call may return fewer.
std::vector<std::shared_ptr<videoService::SenderVideo>> Offerer::GetSendersBeforeFail() const {
  std::lock_guard lock(sendersBeforeFailMutex_);
  std::vector<std::shared_ptr<videoService::SenderVideo>> out;
  for (const auto& s : sendersBeforeFail_) {
    if (s->IsWork()) out.push_back(s);
  }
  return out;
}

// stopping_ is set first, so an AddSenderVideoWhenConnected running alongside sees it and takes
// its sender back. A second thread calling Stop waits in call_once until the first is done. A
// nested call would lock up there, so the Closed state that leads back to Stop must not be
// reported from within Close.
void Offerer::Stop() {
  std::call_once(stopOnce_, [this] {
    stopping_.store(true);
    // The reporter reads the sources' sender counts, so it stops before they do.
    if (reporter_) reporter_->Stop();
    if (videoTr_) videoTr_->Stop();
    if (contentTr_) contentTr_->Stop();
    // Close posts the teardown to the loop and returns.
    if (peerConnection_) peerConnection_->Close();
    logger_.Infof("offerer stopped");
    // Last, so that whoever wakes on it finds the sources stopped.
    done_->Close();
  });
}

// Runs the exchange for an offer already created. One deadline covers both the request and the
// wait for the connection: of 5 s in all, a request that takes 3 s leaves 2 s for ICE. A failure
// of either step stops the offerer, so the caller must build a new one to try again.
base::Error ConnectThroughController(Offerer& offerer, const std::string& offer,
                                     const ConnectToAnotherSFUFunc& connect, Deadline deadline) {
  auto answer = connect(offer, offerer.GetTranscievers(), deadline);
  if (!answer.ok()) {
    offerer.Stop();
    return answer.error();
  }
  if (auto err = offerer.SetAnswer(deadline, *answer)) {
    offerer.Stop();
    return err;
  }
  return {};
}

}  // namespace lumoToLumo
