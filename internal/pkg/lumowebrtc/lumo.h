#pragma once

// Lumo is the server side of one participant session: one peer connection on
// which the SFU always answers, with everything that serves it (interceptor
// chain, data channels, audio and video services, tiles, client speeds, the
// SFU-to-SFU answerers that pull this participant's video).
//
// How conference control uses it:
//
//   lumowebrtc::LumoParams p;            // request, event's link, SSRC maker,
//   p.request = request;                 // routing callback, speeds, config...
//   ...
//   auto started = lumowebrtc::InitLumo(std::move(p));
//   if (!started) return started.error();           // nothing is left running
//   user->lumo = started->lumo;                     // owned by the User
//   reply(started->response);                       // fill SfuID, AudioHubID
//   started->lumo->Done->OnClose([...] { remove the user; });
//
//   lumo->UpdateSDP(nextOffer);          // a later offer of the same session
//   lumo->AddIceCandidates(candidates);  // trickled client candidates
//   lumo->ChangeMicState(on); lumo->GetVideoFromUser(mid, publisherSession);
//   lumo->Stop();                        // once; returns at once
//
// Every operation may be called from any thread that is not a media loop
// (gRPC handlers, the event's loops). Reactions of the WebRTC stack (ICE
// state, tracks, data channels) run on the connection's loop and never block
// there: whatever may wait (the media controller call, Stop's teardown) is
// posted to the session's own strand and holds the session weakly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/tools/ssrc_maker.h"
#include "configs/config.h"
#include "configs/speeds.h"
#include "configs/svc_layers.h"
#include "interceptor/internal/cc/bandwidth_estimator.h"
#include "interceptor/pkg/gcc/send_side_bwe.h"
#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"
#include "internal/pkg/lumowebrtc/stats/pc_stats.h"
#include "internal/pkg/lumowebrtc/interceptors.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/answerer.h"
#include "internal/pkg/lumowebrtc/transceiver_routing.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/video_service.h"
#include "internal/pkg/tools/event_state.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/worker_pool.h"
#include "sfu/sfu.pb.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/setting_engine.h"

namespace audioService {
class AudioService;
class HubLink;
}  // namespace audioService
namespace grpcclients {
class MediaControllerGrpcClient;
}  // namespace grpcclients
namespace s3 {
class Client;
}  // namespace s3
namespace tiles {
class ClientsSpeeds;
class Tiles;
}  // namespace tiles
namespace videoService {
class BweStatsRecorder;
}  // namespace videoService

namespace lumowebrtc {

class BitrateReaction;
class StatsCollector;

// Sentinels of the operations (matched with Error::Is).
extern const base::Error ErrLumoStopped;          // "lumo stopped"
extern const base::Error ErrNilVideoService;      // "nil videoService"
extern const base::Error ErrUpdateOnStopped;      // "lumo dosn't work! "
extern const base::Error ErrCandidatesOnStopped;  // "lumo doesn't work"
extern const base::Error ErrNilPC;                // "nil PC!"
extern const base::Error ErrNilPeerConnection;    // "nil peerConnection"
extern const base::Error ErrGathering;            // "error gathering! "

class Lumo;

// Everything InitLumo takes; the shared objects are not owned by the session.
struct LumoParams {
  // The participant's first offer.
  sfu::ReceiveOfferRequest request;
  // The event's audio-hub link and SSRC maker.
  std::shared_ptr<audioService::HubLink> audioHub;
  tools::SSRCMaker* ssrcMaker = nullptr;
  // The event's routing of a subscriber's sender to a publisher's session.
  videoService::VideoService::AddTranscToUserCallback addTranscToUserCallback;
  std::shared_ptr<configs::LumoSpeedsFromClient> speeds;
  std::shared_ptr<configs::SVCLayersFromServerToClients> svcLayers;
  int64_t defaultMosaicMaxTiles = 0;
  logger::Logger logger;
  // The process-wide media-controller client; without one the connected
  // report is skipped (tests of the media path only).
  std::shared_ptr<const grpcclients::MediaControllerGrpcClient> mkClient;
  std::shared_ptr<s3::Client> s3;  // may be absent
  std::string dumpsPath;
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<tools::EventState> evState;

  // Where the session's connection runs: one loop taken from the pool for the
  // session's whole life.
  loop::LoopPool* loops = nullptr;
  // Where the session's waits and teardown run, in order, off the media
  // loops: a strand on this pool, which must outlive the session.
  base::WorkerPool* workers = nullptr;
  // The video service's bandwidth parts (allocator, prober); none gives the
  // production ones.
  videoService::VideoService::BandwidthFactories bandwidth;
  // Last adjustments of the transport settings (tests add the loopback
  // address here, which discovery never finds).
  std::function<void(webrtc::SettingEngine&)> adjustSettings;
  // How long the answer waits for gathering.
  base::Duration gatheringWait = std::chrono::seconds(4);
  // Tests only: runs on the starting thread as soon as the answer has
  // gathered (or failed to), with the connection and services built and
  // the rest of the start still to come; what it does there happens while
  // the answer gathers, such as a Stop on the connection's failure.
  std::function<void(Lumo&)> afterGathering;
};

struct InitLumoResult {
  std::shared_ptr<Lumo> lumo;
  sfu::ReceiveOfferResponse response;  // Sdp and AddedTransceivers
};

// Builds and answers a session. On failure nothing of it keeps running and
// only the error comes back.
base::Result<InitLumoResult> InitLumo(LumoParams params);

class Lumo : public std::enable_shared_from_this<Lumo> {
 public:
  ~Lumo();
  Lumo(const Lumo&) = delete;
  Lumo& operator=(const Lumo&) = delete;

  // Open while the session works; closed once by Stop.
  const std::shared_ptr<tools::DoneSignal> Done;
  // Closed once the teardown that follows Done has run to its end.
  const std::shared_ptr<tools::DoneSignal> TornDown;
  // Set by InitLumo before the session is shared; never replaced.
  std::shared_ptr<tiles::ClientsSpeeds> ClientSpeeds;
  std::shared_ptr<tiles::Tiles> Tiles;

  // Renegotiation from a later offer; the session stays on failure.
  base::Result<sfu::ReceiveOfferResponse> UpdateSDP(const sfu::ReceiveOfferRequest& request);
  // Every candidate is tried; the failures are reported together.
  // At most this many trickled candidates are taken over the session's life.
  static constexpr size_t kMaxRemoteCandidates = 256;
  base::Error AddIceCandidates(const std::vector<std::string>& candidates);
  // Closes Done and starts the teardown on the session's strand; returns at
  // once. Later calls do nothing.
  void Stop();
  bool IsWork() const { return !Done->IsClosed(); }
  const std::string& GetID() const { return id_; }
  const std::string& GetEventID() const { return eventID_; }
  const std::string& GetUserID() const { return userID_; }
  const std::string& GetUserIP() const { return userIP_; }

  // Switches and subscriptions.
  base::Error ChangeMicState(bool on);
  base::Error ChangeNoiseSuppressionState(bool on);
  base::Error ChangeVideoState(bool on);
  base::Error ChangeContentState(bool on);
  bool GetContentState() const;
  bool GetVideoState() const;
  base::Error AddSenderVideo(const std::shared_ptr<videoService::SenderVideo>& sender);
  base::Error GetVideoFromUser(const std::string& mid, const std::string& sessionID);
  base::Error StopVideoFromUser(const std::string& mid, const std::string& sessionID);
  base::Error UpdateVAD(std::string_view sessionID);
  template <typename PCStats>
  base::Error SendStatMsg(const PCStats& stats) {
    return datachannels_->SendStatMsg(stats);
  }
  base::Error AudioHubRestarted();
  // The publisher side of an SFU-to-SFU link; the encoded answer.
  base::Result<std::string> ConnectToAnotherSFU(const std::string& offer, const std::string& offererID,
                                                const google::protobuf::Map<std::string, sfu::Transceiver>& transceivers,
                                                const google::protobuf::RepeatedPtrField<sfu::IceServers>& iceServers,
                                                const std::string& sfuID, const std::string& offererID2);

  // The session's parts, for conference control and tests; each may be
  // absent until InitLumo built it.
  std::shared_ptr<webrtc::PeerConnection> PeerConnection() const;
  videoService::VideoService* VideoService() const { return videoService_.get(); }
  std::shared_ptr<audioService::AudioService> AudioService() const { return audioService_; }
  const std::shared_ptr<datachannels::DataChannels>& DataChannels() const { return datachannels_; }
  const std::shared_ptr<Interceptors>& GetInterceptors() const { return interceptors_; }
  size_t AnswerersCount() const;
  // Connected reports that reached the media controller.
  uint64_t ConnectedReports() const { return connectedReports_.load(); }
  // The session's stream records and connection quality, as the statistics
  // loop last saw them; empty records before its first tick.
  ::stats::PCStats GetPCStats() const;
  // The tiles' reaction to a layout change: a forced reallocation.
  void OnTilesUpdate(std::string_view tileMode);

 private:
  friend base::Result<InitLumoResult> InitLumo(LumoParams params);
  friend class LumoTestPeer;
  explicit Lumo(LumoParams& params);

  // offer: the offer's text out of its envelope, or why it could not be read.
  base::Result<sfu::ReceiveOfferResponse> start(LumoParams& params, const base::Result<std::string>& offer);
  base::Error buildSettings(webrtc::SettingEngine& settings) const;
  void onTrack(const std::shared_ptr<webrtc::TrackRemote>& track, const std::shared_ptr<webrtc::RtpReceiver>& receiver);
  void onICEConnectionStateChange(webrtc::IceConnectionState state);
  void reportConnected();
  void onDataChannelOpened(std::string_view label);
  base::Result<std::string> answerAndGather();
  // The statistics loop and the bitrate reaction, on the session's loop.
  void startLoops();
  void getVideoFromUsersForAddedTrscs(std::map<std::string, sfu::Transceiver>& added);
  void setDumperSSRCs(const std::map<std::string, sfu::Transceiver>& added);
  base::Error switchSource(bool on, bool content);
  void destructor();
  // InitLumo's way out on failure: the teardown runs before the call returns.
  void stopNow();
  // Ends the start: true when Stop came meanwhile, whose teardown the start
  // then owes.
  bool endStart();

  std::once_flag stopOnce_;
  // The teardown releases the loop and stops the services that start() is
  // still building: a Stop during the start (the connection failing while
  // the answer gathers) leaves the teardown to the start's end.
  std::mutex startMu_;
  bool starting_ = true;
  bool stoppedWhileStarting_ = false;
  const std::string id_;
  const std::string eventID_;
  const std::string userID_;
  const std::string userIP_;
  const std::string dumpsPath_;
  logger::Logger logger_;
  const std::shared_ptr<const grpcclients::MediaControllerGrpcClient> mkClient_;
  const std::shared_ptr<s3::Client> s3_;
  const std::shared_ptr<const configs::Config> config_;
  const std::shared_ptr<configs::LumoSpeedsFromClient> speeds_;
  const std::shared_ptr<tools::EventState> evState_;
  std::function<void(webrtc::SettingEngine&)> adjustSettings_;
  loop::LoopPool* const loops_;
  loop::MediaLoop* loop_ = nullptr;
  const base::Duration gatheringWait_;
  base::Strand strand_;

  std::shared_ptr<audioService::AudioService> audioService_;
  std::unique_ptr<videoService::VideoService> videoService_;

  // Serialises renegotiation, candidate adding and the teardown.
  mutable std::mutex receiveOfferMutex_;
  size_t remoteCandidates_ = 0;  // trickled so far, under receiveOfferMutex_
  std::shared_ptr<webrtc::PeerConnection> peerConnection_;
  std::shared_ptr<datachannels::DataChannels> datachannels_;
  const std::shared_ptr<Interceptors> interceptors_;

  // The SFU-to-SFU links that pull this participant's video, one per
  // offering SFU.
  lumoToLumo::Answerers lumoToLumoAnswerers_;

  const std::shared_ptr<cc::BitrateUpdateQueue> bitrateChanged_;
  const std::shared_ptr<gcc::AcksQueue> acksUpdates_;
  std::shared_ptr<videoService::BweStatsRecorder> bweStatsRecorder_;
  std::shared_ptr<BitrateReaction> bitrateReaction_;
  std::shared_ptr<StatsCollector> statsCollector_;
  const std::shared_ptr<::stats::IceCandidatesStats> iceCandidateStats_;
  bool isUseRTX_ = true;

  const std::shared_ptr<configs::SVCLayersFromServerToClients> svcLayers_;
  const int64_t defaultMosaicMaxTiles_;

  std::atomic<bool> torndown_{false};
  std::atomic<uint64_t> connectedReports_{0};
};

}  // namespace lumowebrtc
