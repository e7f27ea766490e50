/*
 * Runs one participant's media session, from the client's first offer to teardown. InitLumo
 * creates the session and start builds its connection, interceptor chain, data channels, audio and
 * video services, tiles and recurring loops, then returns the answer with the accepted
 * transceivers. Later offers go through UpdateSDP, while control calls switch sources,
 * subscriptions and links to other SFUs. Negotiation, candidates and the stopping of the services
 * exclude each other through receiveOfferMutex_, and work that may block is posted to strand_.
 * Done closes when the end is asked for, TornDown when destructor has finished.
 */
#include "internal/pkg/lumowebrtc/lumo.h"

#include <chrono>
#include <utility>

#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/lumowebrtc/bitrate_reaction.h"
#include "internal/pkg/lumowebrtc/stats_collector.h"
#include "internal/pkg/lumowebrtc/tiles/tiles.h"
#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "internal/pkg/lumowebrtc/session_dumps.h"
#include "internal/pkg/lumowebrtc/tiles/clients_speeds.h"
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/tools/envelope.h"
#include "webrtc/pc/gathering.h"

namespace lumowebrtc {

const base::Error ErrLumoStopped = base::Error::New("lumo stopped");
const base::Error ErrNilVideoService = base::Error::New("nil videoService");
const base::Error ErrUpdateOnStopped = base::Error::New("lumo dosn't work! ");
const base::Error ErrCandidatesOnStopped = base::Error::New("lumo doesn't work");
const base::Error ErrNilPC = base::Error::New("nil PC!");
const base::Error ErrNilPeerConnection = base::Error::New("nil peerConnection");
const base::Error ErrGathering = base::Error::New("error gathering! ");

namespace {

// Clients send Opus with these parameters; the configured ones replace them.
constexpr std::string_view kClientOpusSettings = "minptime=10;useinbandfec=1";

// An empty search text would match at every position without end, so it is turned away. The search
// goes on behind the inserted text, so a replacement that contains the searched text is not
// replaced again: "a" to "aa" turns "aba" into "aabaa".
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

lumotools::TargetCodecs Targets(
    const std::optional<std::vector<std::shared_ptr<const configs::CodecParams>>>& list) {
  return list ? *list : lumotools::TargetCodecs{};
}

// A record asks for another session's picture only if it names that session, is receive-only and
// is camera video or screen sharing. Audio records do not count, whatever session they name.
bool IsSubscription(const sfu::Transceiver& record) {
  return !record.sessionid().empty() && record.direction() == sfu::RecvOnly &&
         (record.type() == sfu::Video || record.type() == sfu::ScreenSharing);
}

// The session's services as the transceiver walk sees them.
class SessionTargets final : public RoutingTargets {
 public:
  // Keeps plain references to the connection and the services, which is enough because start and
  // UpdateSDP each make one on the stack for a single AddTranscievers call.
  SessionTargets(webrtc::PeerConnection& pc, audioService::AudioService& audio, videoService::VideoService& video,
                 std::shared_ptr<Interceptors> interceptors)
      : pc_(pc), audio_(audio), video_(video), interceptors_(std::move(interceptors)) {}

  base::Result<std::shared_ptr<webrtc::Transceiver>> FindTransceiver(const std::string& mid) override {
    return lumotools::GetLumoTransceiver(pc_, mid);
  }
  base::Error InitAudioRetranslator(const std::shared_ptr<webrtc::Transceiver>& tr) override {
    return audio_.InitAudioRetranslator(tr);
  }
  base::Error InitAudioContentRetranslator(const std::shared_ptr<webrtc::Transceiver>& tr) override {
    return audio_.InitAudioContentRetranslator(tr);
  }
  base::Error InitSenderToClient(const std::shared_ptr<webrtc::Transceiver>& tr) override {
    return audio_.InitSenderToClient(tr);
  }
  base::Error InitSender(const std::shared_ptr<webrtc::Transceiver>& tr, const sfu::Transceiver& record) override {
    // The sender gets a way to look the responder up at each use, not the responder itself. The
    // weak reference keeps the sender from holding the session's stages alive; null means there is
    // no responder to use.
    std::weak_ptr<Interceptors> holder = interceptors_;
    return video_.InitSender(tr, record, [holder]() -> std::shared_ptr<nack::ResponderInterceptor> {
      auto h = holder.lock();
      return h ? h->GetNackResponder() : nullptr;
    });
  }
  base::Result<uint32_t> InitBitrateProber(const std::shared_ptr<webrtc::Transceiver>& tr) override {
    // The SSRC counts only when there is no error, so the pair becomes a Result that carries one
    // or the other.
    auto [err, ssrc] = video_.InitBitrateProber(tr);
    if (err) return err;
    return ssrc;
  }
  void IgnoreForRetransmission(uint32_t ssrc) override {
    // Does nothing while the responder's slot is empty.
    if (auto responder = interceptors_->GetNackResponder()) responder->AddIgnoredSSRC(ssrc);
  }
  base::Error InitVideoRetranslator(const std::vector<videoService::RetranslatorTransceiver>& list) override {
    return video_.InitVideoRetranslator(list);
  }
  base::Error InitContentRetranslator(const std::vector<videoService::RetranslatorTransceiver>& list) override {
    return video_.InitContentRetranslator(list);
  }

 private:
  webrtc::PeerConnection& pc_;
  audioService::AudioService& audio_;
  videoService::VideoService& video_;
  const std::shared_ptr<Interceptors> interceptors_;
};

// The offer's text out of its envelope, within the envelope's limits and
// lumotools::CheckOfferSize, with the client's Opus settings replaced by the
// configured ones. Read before anything of a session is built or changed,
// so that an offer refused for a limit leaves no trace but the call's own
// log line; any other fault of it fails the call at its own step.
base::Result<std::string> OfferSdp(const std::string& envelope, const configs::Config& config) {
  auto offer = lumotools::DecodeOffer(envelope);
  if (!offer) return offer.error();
  return ReplaceAll(std::move(offer->sdp), kClientOpusSettings, config.codecs.opusSettings);
}

}  // namespace

// ---- building --------------------------------------------------------------

base::Result<InitLumoResult> InitLumo(LumoParams params) {
  // Checked before anything is built, as config, loops, workers and ssrcMaker are dereferenced
  // further on without another test. A null mkClient is allowed: reportConnected then skips its
  // call.
  if (!params.config || !params.loops || !params.workers || !params.ssrcMaker || !params.speeds || !params.evState ||
      !params.audioHub || !params.svcLayers) {
    return base::Error::New("incomplete media session parameters");
  }
  auto sdp = OfferSdp(params.request.sdp(), *params.config);
  // Only a refusal for a limit ends the call before a session exists. Any other decoding error
  // travels on inside sdp, and start returns it.
  if (!sdp.ok() && lumotools::RefusedForALimit(sdp.error())) return sdp.error();
  // A shared pointer must own the session before start runs, since start calls weak_from_this and
  // Stop calls shared_from_this.
  std::shared_ptr<Lumo> lumo(new Lumo(params));
  auto response = lumo->start(params, sdp);
  // Until this call a Stop is merely noted; after it, Stop posts the teardown itself. If the flag
  // comes back true, a Stop was noted during start and the teardown falls to this function.
  const bool stoppedMeanwhile = lumo->endStart();
  if (!response) {
    // Most start failures come from the client's offer: rate-limited, no stack.
    lumo->logger_.Limited().Errorf("error start lumo, will stop. Err={}", response.error().message());
    // A Stop noted during start has already used up stopOnce_, so stopNow would do nothing and
    // destructor is called directly. Otherwise stopNow uses up the flag itself, and a later Stop
    // cannot begin a second teardown.
    if (stoppedMeanwhile) {
      lumo->destructor();
    } else {
      lumo->stopNow();
    }
    return response.error();
  }
  // Ended as soon as it was built: the teardown Stop would have started. The
  // event learns of the end when it registers the session.
  if (stoppedMeanwhile) lumo->strand_.Post([lumo] { lumo->destructor(); });
  return InitLumoResult{std::move(lumo), std::move(*response)};
}

// Just stores the parameters and creates the parts that do not depend on the offer; steps that
// report an error are left to start. The two queues are made here because the interceptor chain
// and the bitrate reaction must get the same ones.
Lumo::Lumo(LumoParams& params)
    : Done(std::make_shared<tools::DoneSignal>()),
      TornDown(std::make_shared<tools::DoneSignal>()),
      id_(params.request.sessionid()),
      eventID_(params.request.eventid()),
      userID_(params.request.userid()),
      userIP_(params.request.userip()),
      dumpsPath_(params.dumpsPath),
      logger_(params.logger),
      mkClient_(params.mkClient),
      s3_(params.s3),
      config_(params.config),
      speeds_(params.speeds),
      evState_(params.evState),
      adjustSettings_(params.adjustSettings),
      loops_(params.loops),
      gatheringWait_(params.gatheringWait),
      strand_(*params.workers),
      interceptors_(NewInterceptors()),
      bitrateChanged_(std::make_shared<cc::BitrateUpdateQueue>(50)),
      acksUpdates_(std::make_shared<gcc::AcksQueue>(50)),
      iceCandidateStats_(std::make_shared<::stats::IceCandidatesStats>(params.logger)),
      svcLayers_(params.svcLayers),
      defaultMosaicMaxTiles_(params.defaultMosaicMaxTiles) {}

Lumo::~Lumo() {
  // An owner that never called Stop: nothing may keep running on a session
  // that is gone.
  if (!torndown_.load()) {
    // Called directly and not through Stop, because shared_from_this throws once the last owner is
    // gone.
    Done->Close();
    destructor();
  }
}

base::Error Lumo::buildSettings(webrtc::SettingEngine& settings) const {
  lumotools::CommonEngineSettings(settings);
  // As DTLS server the SFU waits for the client to open the handshake.
  settings.SetAnsweringDTLSRole(dtls::Role::kServer);
  // A STUN or TURN server that never answers must not hold the answer back
  // past the session's own gathering wait.
  settings.SetGatheringTimeout(std::chrono::seconds(3));
  // Stays null when the configuration has no NAT entries. External addresses are set only if the
  // chosen entry has some, whereas the port range is worked out in either case.
  std::shared_ptr<const configs::NAT> nat;
  if (!config_->nats.empty()) nat = config_->GetNAT();
  if (nat && !nat->externalIPs.empty()) settings.SetNAT1To1IPs(nat->externalIPs);
  auto range = WebrtcPortRange(config_->lumo, nat.get());
  if (!range) return range.error();
  return settings.SetEphemeralUDPPortRange(range->first, range->second);
}

// The order of the steps is fixed by what each one needs: engine and chain before the connection,
// handlers before the remote description, services before transceivers are routed to them, the
// answer before the loops. An error returns at once and leaves the parts built so far to the
// teardown in InitLumo, which tests each for null.
base::Result<sfu::ReceiveOfferResponse> Lumo::start(LumoParams& params, const base::Result<std::string>& offer) {
  const sfu::ReceiveOfferRequest& request = params.request;
  isUseRTX_ = config_->lumo.isUseRTX;
  // Simulcast wanted for either the camera or the screen turns RTX off for the whole session. With
  // isUseRTX configured as true, simulcast off for video and on for screen sharing, the result is
  // false.
  if (request.has_prefferedcodecs() && (request.prefferedcodecs().video().issimulcastenabled() ||
                                        request.prefferedcodecs().screensharing().issimulcastenabled())) {
    isUseRTX_ = false;
  }
  logger_.Infof("start Start!!");
  // Its destructor logs the end line on each way out, the error returns included.
  struct EndLine {
    const logger::Logger& log;
    ~EndLine() { log.Infof("end Start!!"); }
  } endLine{logger_};

  bweStatsRecorder_ = videoService::NewSessionBweStatsRecorder(config_->svc.recordBweStats, logger_, eventID_, id_,
                                                               base::SystemClock::Instance());

  // An offer that failed to decode for a reason other than a limit ends the start here.
  if (!offer.ok()) return offer.error();
  const std::string& sdp = *offer;

  // The payload types follow the client's offer. The engine goes to the connection, and its codec
  // map becomes the RTX table behind the NACK responder.
  auto engine = lumotools::RegisterMediaEngine(sdp, Targets(config_->codecs.targetAudioCodecs),
                                               Targets(config_->codecs.targetVideoCodecs), logger_, isUseRTX_);
  if (!engine) return engine.error();

  webrtc::SettingEngine settings;
  if (base::Error err = buildSettings(settings)) return err;
  // Runs after the configured settings, so the caller's hook can override them.
  if (params.adjustSettings) params.adjustSettings(settings);

  auto registry = std::make_shared<interceptor::Registry>();
  InterceptorsParams chain;
  chain.config = config_;
  chain.log = logger_;
  chain.speeds = speeds_;
  chain.isUseRTX = isUseRTX_;
  chain.bitrateChanged = bitrateChanged_;
  chain.acksUpdates = acksUpdates_;
  chain.interceptors = interceptors_;
  if (config_->dumps.enabled) chain.dumper = SessionDumperBuilder({config_, logger_, dumpsPath_, id_, s3_});
  if (base::Error err = ConfigureInterceptors(chain, *engine->engine, *registry, engine->codecs)) return err;

  webrtc::Configuration pcConfig;
  // The servers come from the request alone; without them the list stays empty. All URLs share one
  // user name and credential.
  if (request.has_turn_servers()) {
    ice::IceServer server;
    server.urls.assign(request.turn_servers().url().begin(), request.turn_servers().url().end());
    server.username = request.turn_servers().username();
    server.credential = request.turn_servers().credential();
    pcConfig.ICEServers.push_back(std::move(server));
  }
  // The loop is given back in destructor, which tests loop_ for null: a start that fails earlier
  // releases nothing, a later failure releases it once.
  loop_ = &loops_->Acquire();
  auto pc = webrtc::API(engine->engine, registry, std::move(settings)).NewPeerConnection(*loop_, pcConfig);
  if (!pc) return pc.error();
  {
    // PeerConnection() and destructor read this pointer under the same lock, possibly on other
    // threads.
    std::lock_guard lock(receiveOfferMutex_);
    peerConnection_ = *pc;
  }
  webrtc::PeerConnection& conn = **pc;

  // The reactions go in before any description, so that none is missed; all
  // of them hold the session weakly and only post what may wait.
  std::weak_ptr<Lumo> weak = weak_from_this();
  conn.OnICEConnectionStateChange([weak](webrtc::IceConnectionState state) {
    if (auto self = weak.lock()) self->onICEConnectionStateChange(state);
  });
  conn.OnTrack([weak](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver> receiver) {
    if (auto self = weak.lock()) self->onTrack(track, receiver);
  });

  // The transceivers that SessionTargets later looks up by mid come from this offer, so it has to
  // be applied before AddTranscievers.
  if (base::Error err = conn.SetRemoteDescription({webrtc::SdpType::kOffer, sdp})) return err;

  datachannels::Params dchParams;
  dchParams.logger = logger_;
  dchParams.config = config_;
  dchParams.speeds = speeds_;
  dchParams.evState = evState_;
  dchParams.writeRTCP = datachannels::WriteThrough(*pc);
  // Asked anew at each call, so it follows the current state. It answers false when the session is
  // gone and also while the video service does not exist yet.
  dchParams.isContentEnabled = [weak] {
    auto self = weak.lock();
    return self && self->GetContentState();
  };
  dchParams.onChannelOpened = [weak](std::string_view label) {
    if (auto self = weak.lock()) self->onDataChannelOpened(label);
  };
  datachannels_ = datachannels::NewDataChannels(std::move(dchParams));

  auto audio = audioService::NewAudioService(
      id_, userID_, eventID_, request.clientname(), *pc, logger_, *config_, *params.ssrcMaker, params.audioHub,
      request.isaudioenabled(), request.isnoisesuppressionenabled(),
      audioService::OfferTransceivers(request.transceivers().begin(), request.transceivers().end()), evState_);
  if (!audio) return audio.error();
  audioService_ = *audio;

  videoService::VideoService::Params vp;
  vp.mainSessionID = id_;
  vp.eventID = eventID_;
  vp.logger = logger_;
  vp.config = config_;
  vp.pc = *pc;
  vp.dchs = datachannels_;
  vp.bweStatsRecorder = bweStatsRecorder_;
  vp.isVideoEnabled = request.isvideoenabled();
  vp.addTranscToUserCallback = params.addTranscToUserCallback;
  vp.evState = evState_;
  vp.suspendVideoSupport = request.has_prefferedcodecs() && request.prefferedcodecs().hassuspendvideosupport();
  std::weak_ptr<Interceptors> holder = interceptors_;
  vp.nackGeneratorGetter = [holder]() -> std::shared_ptr<nack::GeneratorInterceptor> {
    auto h = holder.lock();
    return h ? h->GetNackGenerator() : nullptr;
  };
  vp.scheduler = loop_;
  // One factory supplied by the caller is enough for its pair to be taken as it is; the defaults
  // are used only when both are absent.
  vp.bandwidth = params.bandwidth.newAllocator || params.bandwidth.newProber ? params.bandwidth
                                                                             : videoService::NewBandwidthFactories();
  auto video = videoService::NewVideoService(std::move(vp));
  if (!video) return video.error();
  videoService_ = std::move(*video);

  // Built after the video service because it takes that service's senders.
  Tiles = tiles::NewTiles(defaultMosaicMaxTiles_, svcLayers_, videoService_->SendersVideoAndContent(), evState_,
                         logger_);
  Tiles->OnTilesUpdate([weak](tiles::TileMode mode) {
    if (auto self = weak.lock()) self->OnTilesUpdate(mode);
  });
  // Weak, so that the handler stored in the data channels does not keep the tiles alive.
  std::weak_ptr<tiles::Tiles> weakTiles = Tiles;
  datachannels_->OnSidePanelCenterUsers([weakTiles](const dchmessages::SidePanelBigVideosMsg& message) {
    if (auto t = weakTiles.lock()) t->SetBigTiles(message);
  });
  ClientSpeeds = tiles::NewClientsSpeeds(speeds_, tiles::SpeedMessagesOf(datachannels_), evState_);

  std::weak_ptr<datachannels::DataChannels> dchs = datachannels_;
  // Serves the channels the client opens itself. Those agreed in the request are created just
  // below, and no channel handler can run before datachannels_ exists.
  conn.OnDataChannel([dchs](std::shared_ptr<webrtc::DataChannel> channel) {
    if (auto d = dchs.lock()) d->OnDataChannel(channel);
  });

  // The whole list is checked first, so a bad one is refused before any of its channels is
  // created.
  if (base::Error err = CheckNegotiatedChannels(request.datachannels())) return err;
  if (base::Error err = datachannels::CreateNegotiatedDataChannels(conn, request.datachannels(), *datachannels_)) {
    return err;
  }

  SessionTargets targets(conn, *audioService_, *videoService_, interceptors_);
  // The accepted records, keyed by mid, are what the client gets back. They stay changeable until
  // then, as a failed subscription still alters its record.
  auto accepted = AddTranscievers(request.transceivers(), targets, config_->svc.enabled, logger_);
  if (!accepted) {
    logger_.Limited().Warnf("err addTranscievers! err={}", accepted.error().message());
    return accepted.error();
  }

  auto answer = answerAndGather();
  // The hook runs before the answer is checked, so it is called after a failed gathering too.
  if (params.afterGathering) params.afterGathering(*this);
  if (!answer) return answer.error();

  // Started only once there is an answer. A start that failed earlier has neither loop, and
  // destructor skips both.
  startLoops();

  // Has to come before the response is filled, because it may clear session IDs in the accepted
  // records.
  getVideoFromUsersForAddedTrscs(*accepted);
  setDumperSSRCs(*accepted);
  conn.OnICECandidate([log = logger_](const ice::CandidateInit& candidate) {
    log.Infof("OnICECandidate!! {}", candidate.candidate);
  });
  Tiles->UpdateEventState(true);

  sfu::ReceiveOfferResponse response;
  response.set_sdp(*answer);
  response.mutable_addedtransceivers()->insert(accepted->begin(), accepted->end());
  return response;
}

// Starts the two recurring jobs on the connection's loop: the statistics collector and the bitrate
// reaction. They receive functions that look up the connection and the chain's stages at each use,
// so a connection that is gone or a slot still empty gives them no value and not a stale one.
void Lumo::startLoops() {
  StatsCollectorParams sp;
  sp.scheduler = loop_;
  sp.interval = config_->stats.collectStats;
  sp.percentNormalPacketLoss = config_->stats.percentNormalPacketLoss;
  sp.percentBadPacketLoss = config_->stats.percentBadPacketLoss;
  sp.labels = {eventID_, userID_, id_, userIP_};
  std::weak_ptr<webrtc::PeerConnection> weakPC = peerConnection_;
  sp.statsReport = [weakPC]() -> std::optional<webrtc::StatsReport> {
    if (auto pc = weakPC.lock()) return pc->GetStats();
    return std::nullopt;
  };
  std::weak_ptr<Interceptors> holder = interceptors_;
  sp.statsGetter = [holder]() -> std::shared_ptr<::stats::Getter> {
    auto h = holder.lock();
    return h ? h->GetStatsGetter() : nullptr;
  };
  // Both services live as long as the session, and the session outlives the
  // collector's ticks (Stop ends them first).
  sp.streams = [audio = audioService_.get(), video = videoService_.get()] { return SessionStreamsOf(audio, video); };
  std::weak_ptr<datachannels::DataChannels> dchs = datachannels_;
  sp.sendStats = [dchs](const ::stats::PCStats& stats) -> base::Error {
    // When the data channels are gone, the collector gets the same error value as for a missing
    // statistics channel.
    auto d = dchs.lock();
    return d ? d->SendStatMsg(stats) : datachannels::ErrStatsDCHNotExist;
  };
  sp.iceStats = iceCandidateStats_;
  sp.gauges = PrometheusSessionGauges();
  sp.log = logger_;
  statsCollector_ = NewStatsCollector(std::move(sp));
  statsCollector_->Start();

  BitrateReactionParams bp;
  bp.config = config_;
  bp.log = logger_;
  bp.scheduler = loop_;
  bp.bitrateChanged = bitrateChanged_;
  bp.acksUpdates = acksUpdates_;
  // A plain pointer suffices here as well, since destructor stops the reaction before it stops the
  // video service.
  bp.video = NewVideoServiceBandwidth(videoService_.get(), logger_);
  bp.recorder = bweStatsRecorder_;
  bp.estimator = [holder]() -> std::shared_ptr<cc::BandwidthEstimator> {
    auto h = holder.lock();
    return h ? h->GetBandwidthEstimator() : nullptr;
  };
  bitrateReaction_ = NewBitrateReaction(std::move(bp));
  bitrateReaction_->StartSVCBitrateChanger();
}

// The common second half of start and UpdateSDP: creates the answer, sets it as local description,
// waits up to gatheringWait_ for the candidates and encodes the result. Failures are logged here,
// except a gathering timeout, which just comes back as ErrGathering.
base::Result<std::string> Lumo::answerAndGather() {
  std::shared_ptr<webrtc::PeerConnection> pc = peerConnection_;
  auto answer = pc->CreateAnswer();
  if (!answer) {
    logger_.Limited().Warnf("err CreateAnswer! err={}", answer.error().message());
    return answer.error();
  }
  // The client gets every candidate in the answer; it must not wait past
  // the limit for a server that never answers.
  auto local = webrtc::SetLocalDescriptionAndGather(*pc, *answer, gatheringWait_);
  if (!local) {
    if (local.error().Is(webrtc::ErrGatheringTimeout())) return ErrGathering;
    logger_.Limited().Warnf("err SetLocalDescription! err={}", local.error().message());
    return local.error();
  }
  // Takes the text of the local description and not that of the created answer, because the
  // gathered candidates are in the former.
  auto encoded = tools::Encode(tools::SessionDescription{tools::SDPType::Answer, local->sdp}, true);
  if (!encoded) {
    logger_.Warnf("err Encode! err={}", encoded.error().message());
    return encoded.error();
  }
  return *encoded;
}

// A subscription that fails does not fail the negotiation. Its record stays among the accepted
// ones but loses its session ID, which is how the response shows that no source was attached.
void Lumo::getVideoFromUsersForAddedTrscs(std::map<std::string, sfu::Transceiver>& added) {
  for (auto& [mid, record] : added) {
    if (!IsSubscription(record)) continue;
    if (base::Error err = GetVideoFromUser(record.id(), record.sessionid())) {
      logger_.Limited().Warnf("error GetVideoFromUser on start lumo! err={} ", err.message());
      record.clear_sessionid();
    }
  }
}

void Lumo::setDumperSSRCs(const std::map<std::string, sfu::Transceiver>& added) {
  // Without a dump stage there is no one to tell, so the walk over the transceivers is saved.
  // SSRCs that the offer does not announce are added later by onTrack.
  if (!interceptors_->GetDumper() || !peerConnection_) return;
  auto kinds = lumotools::GetPeerConnectionKinds(*peerConnection_, added, logger_);
  AddDumpSSRCs(*interceptors_, {std::move(kinds.audio), std::move(kinds.video), std::move(kinds.screenSharing)});
}

// ---- negotiation -----------------------------------------------------------

base::Result<sfu::ReceiveOfferResponse> Lumo::UpdateSDP(const sfu::ReceiveOfferRequest& request) {
  // Out of its envelope before the session's lock and lines: an offer
  // refused for a limit changes nothing, and a large one keeps no other call
  // of the session waiting while it inflates.
  auto sdp = OfferSdp(request.sdp(), *config_);
  if (!sdp.ok() && lumotools::RefusedForALimit(sdp.error())) return sdp.error();
  // Held until the method returns, the gathering wait included, so a second renegotiation, a batch
  // of candidates or the teardown waits that long.
  std::lock_guard lock(receiveOfferMutex_);
  logger_.Infof("start UpdateSDP!");
  struct EndLine {
    const logger::Logger& log;
    ~EndLine() { log.Infof("end UpdateSDP!"); }
  } endLine{logger_};
  // Checked under the lock. Done closes before destructor asks for this lock, so the services of a
  // session found open here cannot be stopped until this call returns.
  if (Done->IsClosed()) return ErrUpdateOnStopped;
  if (!peerConnection_) return ErrNilPC;

  // The microphone and camera states are applied before the offer's own error is looked at, so
  // they take effect even if the call then fails on its SDP. A failed microphone change is logged
  // and does not end the call.
  if (audioService_) {
    if (base::Error err = audioService_->ChangeMicState(request.isaudioenabled())) {
      logger_.Limited().Warnf("{}", err.message());
    }
  }
  if (videoService_) videoService_->ChangeVideoState(request.isvideoenabled());

  if (!sdp.ok()) return sdp.error();
  if (base::Error err = peerConnection_->SetRemoteDescription({webrtc::SdpType::kOffer, *sdp})) return err;

  // From here on the remote offer is in place: a failure before our answer
  // is set must take it back, or the connection would wait in
  // have-remote-offer and refuse the client's next offer.
  auto rollback = [&](const base::Error& err) -> base::Error {
    // If the answer was already set, the signaling state has moved on and there is nothing to take
    // back. The caller gets the error that led here even when the rollback itself fails.
    if (peerConnection_->GetSignalingState() == webrtc::SignalingState::kHaveRemoteOffer) {
      if (base::Error rb = peerConnection_->SetRemoteDescription({webrtc::SdpType::kRollback, ""})) {
        logger_.Warnf("rollback failed: {}", rb.message());
      }
    }
    return err;
  };

  SessionTargets targets(*peerConnection_, *audioService_, *videoService_, interceptors_);
  auto accepted = AddTranscievers(request.transceivers(), targets, config_->svc.enabled, logger_);
  if (!accepted) return rollback(accepted.error());

  auto answer = answerAndGather();
  if (!answer) return rollback(answer.error());

  getVideoFromUsersForAddedTrscs(*accepted);
  setDumperSSRCs(*accepted);
  videoService_->ClearSendersBuffers();
  if (Tiles) Tiles->UpdateEventState(true);

  sfu::ReceiveOfferResponse response;
  response.set_sdp(*answer);
  response.mutable_addedtransceivers()->insert(accepted->begin(), accepted->end());
  return response;
}

// One bad candidate does not stop the batch: each is tried, the errors are gathered into one text,
// and the good ones stay added although the call then returns an error.
base::Error Lumo::AddIceCandidates(const std::vector<std::string>& candidates) {
  std::lock_guard lock(receiveOfferMutex_);
  if (Done->IsClosed()) return ErrCandidatesOnStopped;
  if (!peerConnection_) return ErrNilPeerConnection;
  // A peer trickles a few dozen at most; each one taken costs the agent a
  // pair to check.
  if (remoteCandidates_ + candidates.size() > kMaxRemoteCandidates) {
    return base::Errorf("error adding ice candidates! {} more would pass the {} a session takes", candidates.size(),
                        kMaxRemoteCandidates);
  }
  // Counts over the whole life of the session and before decoding, so unreadable candidates use up
  // room too. A batch is refused whole and then counts nothing: with a limit of 100 and 98 taken,
  // three more are refused while two go in.
  remoteCandidates_ += candidates.size();
  std::string errors;
  for (const std::string& encoded : candidates) {
    tools::ICECandidateInit init;
    if (base::Error err = tools::Decode(encoded, false, &init, {tools::kMaxCandidateJsonSize})) {
      // An oversized one is not quoted back.
      if (err.Is(tools::ErrEnvelopeTooLarge)) {
        errors += fmt::format("'error candidate decode, err={}' ", err.message());
      } else {
        errors += fmt::format("'error candidate decode, err={}, candidate={}' ", err.message(), encoded);
      }
      continue;
    }
    ice::CandidateInit candidate{init.candidate, init.sdpMid, init.sdpMLineIndex, init.usernameFragment};
    if (base::Error err = peerConnection_->AddIceCandidate(candidate)) {
      errors += fmt::format("'error candidate add, err={}, candidate={}' ", err.message(), encoded);
    }
  }
  if (!errors.empty()) return base::Errorf("error adding ice candidates! {}", errors);
  return {};
}

// ---- reactions -------------------------------------------------------------

void Lumo::onICEConnectionStateChange(webrtc::IceConnectionState state) {
  logger_.Infof("Connection State has changed {}", ice::ToString(state));
  if (state == webrtc::IceConnectionState::kConnected) {
    // A gRPC call may take seconds: never on the connection's loop.
    std::weak_ptr<Lumo> weak = weak_from_this();
    // The queued job holds the session weakly, so a waiting report does not prolong its life.
    strand_.Post([weak] {
      if (auto self = weak.lock()) self->reportConnected();
    });
  } else if (state == webrtc::IceConnectionState::kFailed || state == webrtc::IceConnectionState::kClosed) {
    // Failed: nothing heard from the peer for the liveness timeout, as when
    // its network or process goes without StopUser; the session ends as on
    // a close, or it would hold its publisher's tracks until the event stops.
    Stop();
  }
}

// Runs on the strand and tests Done first, as the session may have been stopped while the job was
// queued. If the media controller cannot be told, the session ends; Stop does not tear down on the
// spot, so calling it from here is allowed.
void Lumo::reportConnected() {
  if (Done->IsClosed()) return;
  if (mkClient_) {
    if (base::Error err = mkClient_->UserMediaConnected(eventID_, userID_, id_)) {
      logger_.Limited().Warnf("error send connected message, will stop lumo! err={}", err.message());
      Stop();
    } else {
      connectedReports_.fetch_add(1);
      logger_.Infof("connected message send successful");
    }
  }
  // Goes through the locking getter, so this may wait for a negotiation in progress.
  if (auto pc = PeerConnection()) iceCandidateStats_->SetStats(pc->GetStats());
}

// When this one channel opens, all senders announce their state over again, so a client whose
// channel opened late still learns it. Other labels need no action.
void Lumo::onDataChannelOpened(std::string_view label) {
  if (label != "media_messages" || !videoService_) return;
  if (base::Error err = videoService_->NotifyAllSendersState()) {
    logger_.Limited().Warnf("failed to notify all senders state: err={}", err.message());
  }
}

// Finds the retranslator an incoming track belongs to by its mid. Video asks each source through
// MidType, which also yields the quality to start; audio compares the mid directly. The first
// match handles the track and returns, so the warning at the end is reached only when no source
// claims it.
void Lumo::onTrack(const std::shared_ptr<webrtc::TrackRemote>& track,
                   const std::shared_ptr<webrtc::RtpReceiver>& receiver) {
  const std::string mid = track->Mid();
  logger_.Infof("ONTRACK!!! {} {} {} mid={} rid={}", webrtc::ToString(track->Kind()),
                track->Codec().Capability.MimeType, track->SSRC(), mid, track->RID());
  if (!videoService_ || !audioService_) return;

  if (track->Kind() == webrtc::MediaKind::kVideo) {
    // One row for each picture source. The member pointers name the speed method to call and the
    // dump list to fill, so the loop body is the same for camera and screen.
    struct Source {
      std::shared_ptr<videoService::VideoRetranslator> tr;
      std::string_view name;
      void (tiles::ClientsSpeeds::*resend)();
      std::vector<uint32_t> DumpSSRCs::*dumpKind;
    };
    const Source sources[] = {
        {videoService_->GetVideoTr(), "video", &tiles::ClientsSpeeds::OnVideoTrack, &DumpSSRCs::video},
        {videoService_->GetContentTr(), "content", &tiles::ClientsSpeeds::OnContentTrack, &DumpSSRCs::screenSharing},
    };
    for (const Source& s : sources) {
      if (!s.tr) continue;
      auto [quality, found] = s.tr->MidType(mid);
      if (!found) continue;
      // Simulcast layers announce no SSRC in the offer: the dump learns them
      // here, at their first packet, or the publisher's video is never
      // recorded and forwarded packets have nothing to refer to.
      if (interceptors_->GetDumper()) {
        std::vector<uint32_t> ssrcs{track->SSRC()};
        // An RTX SSRC of 0 stands for no retransmission stream.
        if (track->RtxSSRC() != 0) ssrcs.push_back(track->RtxSSRC());
        DumpSSRCs added;
        added.*s.dumpKind = std::move(ssrcs);
        AddDumpSSRCs(*interceptors_, added);
      }
      if (base::Error err = s.tr->StartTrack(true, track, receiver, quality)) {
        logger_.Limited().Warnf("{} transciever err start!! err={}", s.name, err.message());
      } else {
        logger_.Infof("{} transciever StartTrack! typeTR={}", s.name, quality.String());
      }
      // Called for each matched track, so a publisher whose three simulcast layers arrive as three
      // tracks triggers it three times.
      if (ClientSpeeds) ((*ClientSpeeds).*s.resend)();
      return;
    }
  } else if (track->Kind() == webrtc::MediaKind::kAudio) {
    struct Source {
      std::shared_ptr<audioService::AudioRetranslator> tr;
      std::string_view name;
      sfu::TransceiverType type;
    };
    const Source sources[] = {
        {audioService_->GetAudioRetranslator(), "audioRetanslator", sfu::Audio},
        {audioService_->GetAudioContentRetranslator(), "audioContentRetranslator", sfu::AudioScreenSharing},
    };
    for (const Source& s : sources) {
      if (!s.tr || s.tr->Mid() != mid) continue;
      if (base::Error err = s.tr->Start()) {
        logger_.Limited().Warnf("audioService.{} err start!! err={}", s.name, err.message());
      } else {
        logger_.Infof("audioService.{} started!", s.name);
      }
      // Best effort: a rate message that cannot be sent does not affect the audio just started.
      if (datachannels_) (void)datachannels_->SendSpeedMsgAudio(s.type, speeds_->Audio());
      return;
    }
  }
  logger_.Limited().Warnf("getted unknown track!! {} {}", webrtc::ToString(track->Kind()), track->SSRC());
}

// ---- lifecycle -------------------------------------------------------------

void Lumo::Stop() {
  // Just the first call has an effect. Done closes before anything else, so operations that test
  // it refuse at once, while the teardown may still be waiting its turn.
  std::call_once(stopOnce_, [this] {
    Done->Close();
    {
      std::lock_guard lock(startMu_);
      // start may still be filling the members on its own thread, so the teardown must not run
      // beside it. The stop is noted and InitLumo carries it out.
      if (starting_) {
        stoppedWhileStarting_ = true;
        return;
      }
    }
    // The teardown waits for the connection's loop and for locks that
    // callers may hold: never on the caller.
    strand_.Post([self = shared_from_this()] { self->destructor(); });
  });
}

// Clearing one flag and reading the other under startMu_ leaves no gap: a Stop either left its
// note before this call, or finds starting_ false and posts the teardown itself.
bool Lumo::endStart() {
  std::lock_guard lock(startMu_);
  starting_ = false;
  return stoppedWhileStarting_;
}

// The variant for a failed start: the teardown runs on the caller's thread and is over when
// InitLumo returns its error. If a Stop took the once flag first, the teardown is already posted
// and nothing happens here.
void Lumo::stopNow() {
  std::call_once(stopOnce_, [this] {
    Done->Close();
    destructor();
  });
}

void Lumo::destructor() {
  // Reached from Stop's posted job, stopNow, InitLumo and the C++ destructor; the exchange lets
  // one of them through. A second caller returns at once, possibly before the first has finished,
  // so waiting for the end means waiting for TornDown.
  if (torndown_.exchange(true)) return;
  logger_.Infof("start lumo destructor");
  if (bweStatsRecorder_) (void)bweStatsRecorder_->Close();
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    // Waits for a running UpdateSDP or AddIceCandidates; those that come later find Done closed.
    // The links to other SFUs stop first, while the video service their senders attach to is still
    // working.
    std::lock_guard lock(receiveOfferMutex_);
    lumoToLumoAnswerers_.StopAll();
    // The loops read the services: they end first.
    if (statsCollector_) statsCollector_->Stop();
    if (bitrateReaction_) bitrateReaction_->Stop();
    if (audioService_) audioService_->Stop();
    if (videoService_) videoService_->Stop();
    pc = peerConnection_;
  }
  // Closed after the lock is released, so a callback that still needs receiveOfferMutex_ can
  // finish while the connection closes.
  if (pc) pc->Close();
  if (loop_ != nullptr) {
    // Only after the connection is closed, since it runs on this loop. Clearing the pointer marks
    // the loop as returned.
    loops_->Release(*loop_);
    loop_ = nullptr;
  }
  strand_.Stop();
  logger_.Infof("end lumo destructor");
  // Tells waiters that the teardown is complete, whereas Done said only that it had been asked
  // for.
  TornDown->Close();
}

// ---- control operations ----------------------------------------------------

base::Error Lumo::ChangeMicState(bool on) {
  if (Done->IsClosed()) return ErrLumoStopped;
  if (!audioService_) return base::Error::New("can't ChangeMicState lumo not started");
  return audioService_->ChangeMicState(on);
}

base::Error Lumo::ChangeNoiseSuppressionState(bool on) {
  if (!audioService_) return base::Error::New("can't ChangeNoiseSuppressionState lumo not started");
  return audioService_->ChangeNoiseSuppressionState(on);
}

// The common path for camera and screen, chosen by content. It switches NACK generation for the
// source's incoming streams, then the source itself, and on turning on also supplies the linked
// SFUs.
base::Error Lumo::switchSource(bool on, bool content) {
  if (Done->IsClosed()) return ErrLumoStopped;
  if (!videoService_) {
    return base::Errorf("can't {} lumo not started", content ? "ChangeContentState" : "ChangeVideoState");
  }
  auto tr = content ? videoService_->GetContentTr() : videoService_->GetVideoTr();
  // A source that is off sends nothing, so there is no sense in asking for its missing packets.
  // Without a generator, a retranslator or known SSRCs only this step is skipped; the source is
  // still switched.
  if (auto generator = interceptors_->GetNackGenerator(); generator && tr) {
    if (auto ssrcs = tr->SSRCInboundTracks()) {
      for (uint32_t ssrc : *ssrcs) (void)generator->ChangeIsEnabled(ssrc, on);
    }
  }
  if (content) {
    videoService_->ChangeContentState(on);
  } else {
    videoService_->ChangeVideoState(on);
  }
  // A link made while the source was off got no sender for it in ConnectToAnotherSFU, so turning
  // it on attaches one now. Turning off has no such step.
  if (!on) return {};
  auto attach = [this](const std::shared_ptr<videoService::SenderVideo>& sender) { return AddSenderVideo(sender); };
  if (content) {
    lumoToLumoAnswerers_.AttachContentSenders(attach, logger_);
  } else {
    lumoToLumoAnswerers_.AttachVideoSenders(attach, logger_);
  }
  return {};
}

base::Error Lumo::ChangeVideoState(bool on) { return switchSource(on, false); }
base::Error Lumo::ChangeContentState(bool on) { return switchSource(on, true); }

bool Lumo::GetContentState() const { return videoService_ && videoService_->GetContentState(); }
bool Lumo::GetVideoState() const { return videoService_ && videoService_->GetVideoState(); }

base::Error Lumo::AddSenderVideo(const std::shared_ptr<videoService::SenderVideo>& sender) {
  if (!videoService_) return ErrNilVideoService;
  return videoService_->AddSenderVideo(sender);
}

// Used by control calls and by both negotiation paths. A failure is counted in the metrics under
// its message and leaves the tiles alone. UpdateSDP calls this with receiveOfferMutex_ held, so
// nothing in here may take that lock again.
base::Error Lumo::GetVideoFromUser(const std::string& mid, const std::string& sessionID) {
  base::Error err = videoService_ ? videoService_->GetVideoFromUser(mid, sessionID) : ErrNilVideoService;
  if (err) {
    metrics::IncErrorsCount("GetVideoFromUser", err.message());
    return err;
  }
  if (Tiles) Tiles->UpdateVideoState();
  return {};
}

base::Error Lumo::StopVideoFromUser(const std::string& mid, const std::string& sessionID) {
  if (!videoService_) return ErrNilVideoService;
  if (base::Error err = videoService_->StopVideoFromUser(mid, sessionID)) return err;
  // The tiles are recalculated only after the video has really been stopped; an error above leaves
  // them as they were.
  if (Tiles) Tiles->UpdateVideoState();
  return {};
}

::stats::PCStats Lumo::GetPCStats() const { return statsCollector_ ? statsCollector_->Snapshot() : ::stats::PCStats{}; }

void Lumo::OnTilesUpdate(std::string_view tileMode) {
  // The tiles' handler is installed before startLoops creates the reaction, so an early update can
  // find none and is dropped.
  if (bitrateReaction_) bitrateReaction_->OnTilesUpdate(tileMode);
}

base::Error Lumo::UpdateVAD(std::string_view sessionID) {
  if (!datachannels_) return datachannels::ErrVADDCHNotExist;
  return datachannels_->SendVadMsg(sessionID);
}

base::Error Lumo::AudioHubRestarted() {
  // Without an audio service there is no sender to set up again, which counts as success.
  if (!audioService_) return {};
  return audioService_->ReInitSenderToAudiohub();
}

// Answers another SFU's offer for this participant's media. The session's identity, configuration,
// loop and settings hook are packed into the answerer's parameters, so the link runs on the same
// loop as the client's connection; lumoToLumoAnswerers_ then builds and keeps it.
base::Result<std::string> Lumo::ConnectToAnotherSFU(
    const std::string& offer, const std::string& offererID,
    const google::protobuf::Map<std::string, sfu::Transceiver>& transceivers,
    const google::protobuf::RepeatedPtrField<sfu::IceServers>& iceServers, const std::string& sfuID,
    const std::string& offererID2) {
  // Refused before the records are copied: the answerer checks them again
  // for its other callers.
  if (base::Error err = lumotools::CheckOfferRecords(transceivers.size(), 0)) return err;
  lumoToLumo::AnswererParams p;
  p.logger = logger_.Named("answerer");
  p.config = config_;
  p.sessionID = id_;
  p.offer = offer;
  p.transceivers.insert(transceivers.begin(), transceivers.end());
  p.eventID = eventID_;
  for (const sfu::IceServers& s : iceServers) {
    p.iceServers.push_back(ice::IceServer{{s.urls().begin(), s.urls().end()}, s.username(), s.credential()});
  }
  p.sfuID = sfuID;
  // The map key and the link's own record name the same offering SFU.
  p.offererSFUID = offererID.empty() ? offererID2 : offererID;
  p.loop = loop_;
  p.configureSettings = adjustSettings_;
  // Captures the bare session pointer; destructor stops all answerers before the session's members
  // go away.
  auto attach = [this](const std::shared_ptr<videoService::SenderVideo>& sender) { return AddSenderVideo(sender); };
  lumoToLumo::Answerers::Sources sources;
  // Only a source that is on now is attached. One that is off is left empty and attached by
  // switchSource once it is turned on.
  if (GetVideoState()) sources.attachVideo = attach;
  if (GetContentState()) sources.attachContent = attach;
  return lumoToLumoAnswerers_.ConnectToAnotherSFU(std::move(p), sources);
}

// Takes the negotiation lock, so it waits out a running UpdateSDP and must not be called by code
// that already holds receiveOfferMutex_.
std::shared_ptr<webrtc::PeerConnection> Lumo::PeerConnection() const {
  std::lock_guard lock(receiveOfferMutex_);
  return peerConnection_;
}

size_t Lumo::AnswerersCount() const { return lumoToLumoAnswerers_.Size(); }

}  // namespace lumowebrtc
