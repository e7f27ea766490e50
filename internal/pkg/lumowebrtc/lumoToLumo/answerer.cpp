/*
 * Builds the answering end of an SFU-to-SFU link and keeps a session's answerers in a map by
 * offering SFU. ConnectToAnotherSFU reserves a place, lets CreateAnswer decode the offer,
 * negotiate and gather, then attaches the new senders to their sources and puts the answerer in
 * the map. From then on callbacks drive the link: ICE states can stop it and state messages switch
 * its senders. stateMutex_ orders state messages, the gauge series and Stop, while State::mu
 * guards the map and is released before an answerer is stopped.
 */
#include "internal/pkg/lumowebrtc/lumoToLumo/answerer.h"

#include <shared_mutex>
#include <utility>

#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/tools/envelope.h"
#include "pkg/base/uuid.h"
#include "webrtc/pc/gathering.h"

namespace lumoToLumo {

namespace {

// The offering SFU's description, within the limits of a participant's
// offer (the envelope's, the SDP's, the m-lines' and the records'). Read
// before anything of a link is built, so that an offer refused for a limit
// leaves no trace but the call's own log line.
base::Result<std::string> LinkOffer(const AnswererParams& params) {
  // The announced sections are counted first, so an oversized list is turned away before the work
  // of decoding the offer.
  if (auto err = lumotools::CheckOfferRecords(params.transceivers.size(), 0)) return err;
  auto offer = lumotools::DecodeOffer(params.offer);
  if (!offer.ok()) return offer.error();
  // answer() hands the SDP to the peer connection as an offer whatever its envelope said, so the
  // type has to be checked here.
  if (offer->type != tools::SDPType::Offer) {
    return base::Errorf("the other SFU sent a description of type {}", tools::String(offer->type));
  }
  return std::move(offer->sdp);
}

}  // namespace

// Copies out of params instead of moving, because answer() still reads them afterwards.
// CreateAnswer has checked loop for null. The loop and the clock are kept by reference and must
// outlive the answerer. The fresh innerID_ is what tells this answerer from a later one of the
// same offering SFU.
Answerer::Answerer(AnswererParams& params)
    : sessionID_(params.sessionID),
      innerID_(base::NewUUID()),
      config_(params.config),
      logger_(params.logger),
      eventID_(params.eventID),
      sfuID_(params.sfuID),
      offererSFUID_(params.offererSFUID),
      loop_(*params.loop),
      clock_(params.clock ? *params.clock : base::SystemClock::Instance()) {}

// Stop does its work once, so this only matters for an answerer dropped without one. Weak pointers
// no longer lock by now, so late callbacks do nothing.
Answerer::~Answerer() { Stop(); }

// Writes *answer only on success. A limit error returns before an Answerer exists; a later failure
// stops the half-built one, which closes whatever answer() had created.
base::Result<std::shared_ptr<Answerer>> CreateAnswer(AnswererParams params, std::string* answer) {
  if (!params.loop || !params.config) return base::Error::New("answerer needs a loop and a configuration");
  auto offer = LinkOffer(params);
  // Other decoding errors go on into answer(), which returns them at once, so they take the logged
  // failure path below.
  if (!offer.ok() && lumotools::RefusedForALimit(offer.error())) return offer.error();
  // The shared_ptr must own the object before answer() runs, since weak_from_this yields nothing
  // usable without an owner. The constructor is private, which rules out make_shared.
  std::shared_ptr<Answerer> a(new Answerer(params));
  a->logger_.Infof("start CreateAnswer!!");
  auto encoded = a->answer(params, offer);
  if (!encoded.ok()) {
    // The offer came from another server: rate-limited, no stack.
    a->logger_.Limited().Errorf("error CreateAnswer, will stop. Err={}", encoded.error().message());
    a->Stop();
    a->logger_.Infof("end CreateAnswer!!");
    return encoded.error();
  }
  // Runs before the answer leaves this function. The offerer cannot connect without it, so no
  // state message can come ahead of the first series.
  a->addSeries();
  *answer = std::move(*encoded);
  a->logger_.Infof("end CreateAnswer!!");
  return a;
}

// Negotiates in a fixed order: the remote offer creates the transceivers, addSenders puts tracks
// on them, and only then is the answer created, so that it describes those tracks. Each failure
// returns at once and leaves the cleanup to CreateAnswer.
base::Result<std::string> Answerer::answer(AnswererParams& params, const base::Result<std::string>& offer) {
  if (!offer.ok()) return offer.error();
  auto engine = std::make_shared<webrtc::MediaEngine>();
  if (auto err = engine->RegisterDefaultCodecs()) return err;
  auto settings = LinkSettings(*config_, logger_);
  if (!settings.ok()) return settings.error();
  // The offerer's side is the DTLS server: a=setup:active in the answer.
  settings->SetAnsweringDTLSRole(dtls::Role::kClient);
  // The hook comes after the DTLS role and the link settings, so what it sets wins.
  if (params.configureSettings) params.configureSettings(*settings);
  auto registry = std::make_shared<interceptor::Registry>();
  configureCommonInterceptorsLumoToLumo(*engine, *registry, *config_);

  webrtc::Configuration pcConfig;
  pcConfig.ICEServers = params.iceServers;
  auto pc = webrtc::API(engine, registry, std::move(*settings)).NewPeerConnection(loop_, pcConfig);
  if (!pc.ok()) return pc.error();
  peerConnection_ = *pc;
  // The answerer owns the peer connection, and the connection owns its callbacks. A strong pointer
  // in them would form a cycle that keeps both alive.
  std::weak_ptr<Answerer> weak = weak_from_this();
  peerConnection_->OnICEConnectionStateChange([weak](webrtc::IceConnectionState state) {
    if (auto self = weak.lock()) self->onICEState(state);
  });

  if (auto err = peerConnection_->SetRemoteDescription({webrtc::SdpType::kOffer, *offer})) return err;
  if (auto err = addSenders(params.transceivers)) {
    logger_.Limited().Warnf("{}", err.message());
    return err;
  }
  // Set before the local description, so the link cannot yet be up and no channel of the offerer
  // is missed.
  peerConnection_->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> channel) {
    if (auto self = weak.lock()) self->onDataChannel(channel);
  });

  auto answer = peerConnection_->CreateAnswer();
  if (!answer.ok()) {
    logger_.Limited().Warnf("err CreateAnswer! err={}", answer.error().message());
    return answer.error();
  }
  // Candidates are not sent separately, so the SDP has to contain them before it is encoded. A
  // timeout is turned into the link's own ErrGathering, which CreateAnswer logs.
  auto local = webrtc::SetLocalDescriptionAndGather(*peerConnection_, *answer, params.gatheringWait);
  if (!local.ok()) {
    if (local.error().Is(webrtc::ErrGatheringTimeout())) return ErrGathering();
    logger_.Limited().Warnf("err SetLocalDescription! err={}", local.error().message());
    return local.error();
  }
  return EncodeDescription(tools::SDPType::Answer, local->sdp, logger_);
}

// Looks up the transceiver of each announced mid before filtering, so a failed lookup ends the
// whole answer even for a section that would be skipped. The map sorts mids as text, \"10\" before
// \"2\", and the sender lists follow that order.
base::Error Answerer::addSenders(const std::map<std::string, sfu::Transceiver>& transceivers) {
  for (const auto& [mid, announced] : transceivers) {
    auto tr = lumotools::GetLumoTransceiver(*peerConnection_, mid);
    if (!tr.ok()) return tr.error();
    // Seen from the offering SFU: it receives what we send.
    if (announced.direction() != sfu::RecvOnly || !videoService::IsVideoProto(announced.type())) continue;
    if (auto err = addSender(*tr, announced.type())) return err;
  }
  return {};
}

// Creates a local track with the section's negotiated codec, puts it on the transceiver and builds
// the sender over that transceiver. The announced type gives both the encoding the sender is fixed
// to and its list: content kinds go to contentSenders_, the rest to videoSenders_.
base::Error Answerer::addSender(const std::shared_ptr<webrtc::Transceiver>& transceiver, sfu::TransceiverType type) {
  auto codec = lumotools::GetCodecForTransciever(transceiver);
  if (!codec) return base::Error::New("can't get target codec!");
  auto track = webrtc::NewTrackLocalStaticRTP(codec->Capability, base::NewUUID(), "lumoVideo" + base::NewUUID());
  if (!track.ok()) return track.error();
  if (auto sender = peerConnection_->AddTrackToTransceiver(*track, transceiver); !sender.ok()) return sender.error();
  const auto kind = videoService::TypeTranscieverFromProto(type);
  auto sender = videoService::NewSenderVideo(sessionID_, videoService::NewTransceiverTransport(transceiver), nullptr,
                                             logger_, kind, config_, videoService::OnlyRidFromProto(type), nullptr,
                                             clock_);
  if (!sender.ok()) return sender.error();
  (kind == videoService::TranscieverTypeContent ? contentSenders_ : videoSenders_).push_back(*sender);
  return {};
}

// Takes the first sender's write state for its whole list, since state messages switch a list as
// one. The values are stored because a release must name the same labels as the add.
void Answerer::addSeries() {
  std::lock_guard lock(stateMutex_);
  // Stop may have run during negotiation; a series added after it would have nobody to release it.
  if (stopped_.load()) return;
  seriesVideo_ = !videoSenders_.empty() && videoSenders_.front()->WriteRTPState();
  seriesContent_ = !contentSenders_.empty() && contentSenders_.front()->WriteRTPState();
  metrics::AddInterlinkInEvent(eventID_, sessionID_, sfuID_, offererSFUID_, seriesVideo_, seriesContent_);
  seriesAdded_ = true;
}

void Answerer::onICEState(webrtc::IceConnectionState state) {
  // A late state change of a stopped link must not act on it again.
  if (stopped_.load()) return;
  logger_.Infof("Connection State has changed {}", ice::ToString(state));
  // Disconnected is left alone, as ICE can recover from it.
  if (state == webrtc::IceConnectionState::kFailed || state == webrtc::IceConnectionState::kClosed) Stop();
}

void Answerer::onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  logger_.Infof("New DataChannel {} {}", channel->label(), channel->id());
  std::weak_ptr<Answerer> weak = weak_from_this();
  // The channel holds its own handlers, so it is captured weakly to avoid a cycle.
  std::weak_ptr<webrtc::DataChannel> weakChannel = channel;
  channel->OnOpen([weak, weakChannel] {
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    if (self && ch) self->logger_.Infof("Data channel '{}'-'{}' open.", ch->label(), ch->id());
  });
  channel->OnClose([weak, weakChannel] {
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    if (self && ch) self->logger_.Infof("Data channel '{}'-'{}' close.", ch->label(), ch->id());
  });
  // Installed at once rather than at open, so the first message cannot come
  // before its handler.
  if (channel->label() != kStateChannelLabel) return;
  channel->OnMessage([weak](const sctp::DataChannelMessage& m) {
    if (auto self = weak.lock()) self->HandleStateMessage(m.data);
  });
}

// Parses outside the lock, then switches the senders and moves the gauge series to the new labels.
// For example, with the series at video on and content off, a message of video off and content on
// for a link without content senders releases (true, false) and adds (false, false).
void Answerer::HandleStateMessage(std::span<const uint8_t> data) {
  auto msg = UnmarshalStateMsg(data);
  if (!msg.ok()) {
    // Peer-driven: warn on the first and then every 64th.
    if (badStateMessages_.fetch_add(1, std::memory_order_relaxed) % 64 == 0) {
      // fetch_add returns the count before this message, so counts 0, 64 and 128 log: the 1st,
      // 65th and 129th bad message.
      logger_.Warnf("can't unmarshal state message: {}", msg.error().message());
    }
    return;
  }
  std::lock_guard lock(stateMutex_);
  if (stopped_.load()) return;
  // The switch asks the publisher for no keyframe.
  for (const auto& s : videoSenders_) s->ChangeWriteRTPState(msg->VideoState);
  for (const auto& s : contentSenders_) s->ChangeWriteRTPState(msg->ContentState);
  // The series shows what the senders do: a kind without senders is off.
  const bool video = !videoSenders_.empty() && msg->VideoState;
  const bool content = !contentSenders_.empty() && msg->ContentState;
  // seriesAdded_ is tested too, because the flags start as false and would match an off/off
  // message before any series exists.
  if (seriesAdded_ && video == seriesVideo_ && content == seriesContent_) return;
  if (seriesAdded_) {
    metrics::ReleaseInterlinkInEvent(eventID_, sessionID_, sfuID_, offererSFUID_, seriesVideo_, seriesContent_);
  }
  metrics::AddInterlinkInEvent(eventID_, sessionID_, sfuID_, offererSFUID_, video, content);
  seriesAdded_ = true;
  seriesVideo_ = video;
  seriesContent_ = content;
}

// The first caller sets stopped_ under the lock, so a state message either finishes before it or
// is ignored. The connection is closed after the lock is released, and done_ last, so its watchers
// find the senders stopped. peerConnection_ is null if negotiation failed before creating it.
void Answerer::Stop() {
  {
    std::lock_guard lock(stateMutex_);
    if (stopped_.exchange(true)) return;
    for (const auto* list : {&videoSenders_, &contentSenders_}) {
      for (const auto& s : *list) s->Stop();
    }
    // Only this link's own share of the series: a successor with the same
    // labels keeps it alive.
    if (seriesAdded_) {
      metrics::ReleaseInterlinkInEvent(eventID_, sessionID_, sfuID_, offererSFUID_, seriesVideo_, seriesContent_);
      seriesAdded_ = false;
    }
  }
  // Close posts the teardown to the loop and returns.
  if (peerConnection_) peerConnection_->Close();
  logger_.Infof("answerer stopped");
  done_->Close();
}

// ---------------------------------------------------------------------------

struct Answerers::State {
  // Guards the map; never held while an answerer stops (its watcher takes it).
  mutable std::shared_mutex mu;
  // Set by StopAll and not reset. An answerer whose building ends later is stopped instead of
  // stored.
  bool stopped = false;
  std::map<std::string, std::shared_ptr<Answerer>> byOfferer;
  // Answerers being built, counted against kMaxAnswerers with the map.
  size_t building = 0;
};

// The state is shared so that a watcher, which holds it weakly, can outlive this object.
Answerers::Answerers() : state_(std::make_shared<State>()) {}
Answerers::~Answerers() { StopAll(); }

// Building can wait seconds for candidates, so it runs without the lock and its place is counted
// in building. With 63 answerers stored, a first new SFU makes building 1; a second then finds 63
// + 1 >= 64 and is refused as number 65.
base::Result<std::string> Answerers::ConnectToAnotherSFU(AnswererParams params, const Sources& sources) {
  // Copied first, because params is moved into CreateAnswer below.
  const logger::Logger logger = params.logger;
  {
    std::unique_lock lock(state_->mu);
    // A replacement takes the place it frees; a new SFU needs a free one.
    if (!state_->byOfferer.contains(params.offererSFUID) &&
        state_->byOfferer.size() + state_->building >= kMaxAnswerers) {
      return base::Errorf("{} answerers: at most {} are taken", state_->byOfferer.size() + state_->building + 1,
                          kMaxAnswerers);
    }
    ++state_->building;
  }
  // The place held among kMaxAnswerers until the answerer is in the map or
  // has failed.
  struct Place {
    State& state;
    bool held = true;
    // For a caller that already holds mu. Clearing held keeps the destructor from locking again
    // and counting down twice; early error returns leave held set and let the destructor do both.
    void FreeLocked() {
      held = false;
      --state.building;
    }
    ~Place() {
      if (!held) return;
      std::unique_lock lock(state.mu);
      --state.building;
    }
  } place{*state_};
  std::string answer;
  auto created = CreateAnswer(std::move(params), &answer);
  if (!created.ok()) return created.error();
  std::shared_ptr<Answerer> a = *created;
  for (const auto& [attach, senders] :
       {std::pair{&sources.attachVideo, &a->GetVideoSenders()}, std::pair{&sources.attachContent, &a->GetContentSenders()}}) {
    // An empty function means the source is off; these senders wait for a later AttachVideoSenders
    // or AttachContentSenders.
    if (!*attach) continue;
    for (const auto& s : *senders) {
      if (auto err = (*attach)(s)) {
        // The new answerer is not in the map yet, so an older one of the same SFU stays in place.
        a->Stop();
        return err;
      }
      if (attach == &sources.attachVideo) logger.Infof("answerer sender added");
    }
  }
  std::shared_ptr<Answerer> replaced;
  {
    std::unique_lock lock(state_->mu);
    // Freed under the same lock as the insert, so no other request can take the place in between.
    place.FreeLocked();
    if (state_->stopped) {
      // StopAll ran during the build and could not see this answerer, so it is stopped here.
      lock.unlock();
      a->Stop();
      return base::Error::New("answerers stopped");
    }
    // For a new SFU this creates a null entry, filled below under the same lock, so readers never
    // find it null.
    auto& slot = state_->byOfferer[a->OffererSFUID()];
    replaced = std::move(slot);
    slot = a;
  }
  if (replaced) replaced->Stop();
  // The watcher: the entry goes when its answerer ends, unless a newer one
  // has taken its place.
  std::weak_ptr<State> weakState = state_;
  std::weak_ptr<Answerer> weakAnswerer = a;
  a->Done()->OnClose([weakState, weakAnswerer, id = a->GetInnerID(), offerer = a->OffererSFUID()] {
    auto state = weakState.lock();
    if (!state) return;
    std::unique_lock lock(state->mu);
    auto it = state->byOfferer.find(offerer);
    if (it != state->byOfferer.end() && it->second->GetInnerID() == id) state->byOfferer.erase(it);
  });
  return answer;
}

// Copies the answerers under the lock and calls attach without it, so a slow attach does not block
// the map. The copies keep an answerer alive if it is removed meanwhile, and its sender lists no
// longer change.
void Answerers::attachAll(bool content, const AttachFunc& attach, const logger::Logger& logger) const {
  std::vector<std::shared_ptr<Answerer>> answerers;
  {
    std::shared_lock lock(state_->mu);
    for (const auto& [id, a] : state_->byOfferer) answerers.push_back(a);
  }
  for (const auto& a : answerers) {
    for (const auto& s : content ? a->GetContentSenders() : a->GetVideoSenders()) {
      if (auto err = attach(s)) logger.Warnf("err add sender to lumoToLumo,err={}", err.message());
    }
  }
}

void Answerers::AttachVideoSenders(const AttachFunc& attach, const logger::Logger& logger) const {
  attachAll(false, attach, logger);
}
void Answerers::AttachContentSenders(const AttachFunc& attach, const logger::Logger& logger) const {
  attachAll(true, attach, logger);
}

// Null when the SFU has no answerer. The one returned may stop at any time after the lock is gone.
std::shared_ptr<Answerer> Answerers::Get(const std::string& offererSFUID) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->byOfferer.find(offererSFUID);
  return it == state_->byOfferer.end() ? nullptr : it->second;
}

// Counts the stored answerers only, not those being built.
size_t Answerers::Size() const {
  std::shared_lock lock(state_->mu);
  return state_->byOfferer.size();
}

// Sets stopped and empties the map in one locked step, so an answerer is either swapped out here
// or sees the flag when its build ends. The stops follow without the lock, and their watchers find
// nothing left to erase.
void Answerers::StopAll() {
  std::map<std::string, std::shared_ptr<Answerer>> all;
  {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    all.swap(state_->byOfferer);
  }
  for (auto& [id, a] : all) a->Stop();
}

}  // namespace lumoToLumo
