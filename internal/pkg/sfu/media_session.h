#pragma once

// What conference control needs of a participant's media session, of an
// event's audio-hub link, of the media controller and of a cascade link.
// Each has one production implementation over the real component and a fake
// in the tests, so that events and the registry can be driven by hand.
//
//   SessionFactory builds a session for a first offer; the event stores it in
//   a User and learns of its end through OnDone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audiohub/audiohub.pb.h"
#include "internal/pkg/grpcclients/call.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/tools/event_state.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"

namespace audiohubclient {
class AudioHubClient;
}
namespace tools {
class SSRCMaker;
}
namespace videoService {
class SenderVideo;
}

namespace sfu {

using SenderVideoPtr = std::shared_ptr<videoService::SenderVideo>;

// Attaches a subscriber's video sender to the source of the publisher with
// the given session ID: locally, or through a cascade link.
using AddTranscieverToUser = std::function<base::Error(const SenderVideoPtr& sender, const std::string& sessionID)>;

// One stream record of a session's statistics.
struct StreamStats {
  std::string codec;
  int64_t rtt = 0;
  double jitter = 0;
  uint64_t packetLossPercent = 0;
  uint64_t speed = 0;
};

// A consistent copy of a session's statistics.
struct SessionStats {
  StreamStats audioIncoming;
  StreamStats audioOutgoing;
  StreamStats videoOutgoing;
  StreamStats contentIncoming;
  StreamStats contentOutgoing;
};

// A participant's media session. Every operation may be called from any
// thread; Stop runs once and never waits for the caller's own thread.
class MediaSession {
 public:
  virtual ~MediaSession() = default;

  virtual std::string ID() const = 0;
  // Runs cb once when the session has ended, for whatever reason; at once on
  // the caller when it already has. Never called under the caller's lock.
  virtual void OnDone(std::function<void()> cb) = 0;
  // Runs cb once when the teardown that follows the end has finished (the
  // speaker detached from the audio hub among its last steps); never before
  // the OnDone callbacks, at once when it already has.
  virtual void OnTornDown(std::function<void()> cb) = 0;
  virtual bool IsWork() const = 0;
  virtual void Stop() = 0;

  virtual base::Result<ReceiveOfferResponse> UpdateSDP(const ReceiveOfferRequest& req) = 0;
  virtual base::Error AddIceCandidates(const std::vector<std::string>& candidates) = 0;
  virtual base::Error ChangeMicState(bool enabled) = 0;
  virtual base::Error ChangeNoiseSuppressionState(bool enabled) = 0;
  virtual base::Error ChangeVideoState(bool enabled) = 0;
  virtual base::Error ChangeContentState(bool enabled) = 0;
  virtual base::Error GetVideoFromUser(const std::string& transceiverID, const std::string& fromSessionID) = 0;
  virtual base::Error StopVideoFromUser(const std::string& transceiverID, const std::string& fromSessionID) = 0;
  // Answers a cascade offer of another SFU for this publisher's video.
  virtual base::Result<std::string> ConnectToAnotherSFU(const ConnectToAnotherSFURequest& req,
                                                        const std::string& sfuID) = 0;
  // Attaches a subscriber's sender (of this or another session) to this
  // publisher's source.
  virtual base::Error AddSenderVideo(const SenderVideoPtr& sender) = 0;
  virtual base::Error UpdateVAD(const std::string& speakerSessionID) = 0;
  virtual base::Error AudioHubRestarted() = 0;

  // Speeds and tiles.
  virtual void SetVideoQuality(VideoQuality quality) = 0;
  virtual void SetContentQuality(VideoQuality quality) = 0;
  virtual void SetLiveSpeed() = 0;
  virtual base::Error SetInputClientVideoQuality(InputClientVideoQuality quality, uint32_t width,
                                                 uint32_t height) = 0;
  virtual void UpdateTilesLayers() = 0;
  // Null params (a request that carries none) change nothing and answer
  // nothing; so does a mode change that has nothing to tell.
  virtual base::Result<std::optional<TileSidePanelResponseParams>> SetTileMode(const TilesParams* params) = 0;

  virtual SessionStats Stats() const = 0;
};

// What a new session is built with besides its request.
struct SessionDeps {
  logger::Logger logger;  // the event's
  std::string eventID;
  std::string dumpsPath;
  std::shared_ptr<tools::EventState> evState;
  // The event's audio-hub link (null for a fake link) and SSRC counter. The
  // session keeps them alive for as long as it lives.
  std::shared_ptr<audiohubclient::AudioHubClient> audioHub;
  std::shared_ptr<tools::SSRCMaker> ssrcMaker;
  AddTranscieverToUser addTranscieverToUser;
};

// Builds the media session of a first offer and its answer. A failed build
// leaves nothing running.
struct NewSession {
  std::shared_ptr<MediaSession> session;
  ReceiveOfferResponse answer;
};
using SessionFactory = std::function<base::Result<NewSession>(const ReceiveOfferRequest& req, const SessionDeps& deps)>;

// An event's link to its audio hub.
class HubLink {
 public:
  virtual ~HubLink() = default;
  virtual base::Error SetEventLive() = 0;
  virtual std::string AudiohubID() const = 0;
  virtual base::Error ReInitConnection(const std::string& hubID, const std::string& ip, int port) = 0;
  virtual base::Result<proto::GetActiveVoiceDetectResp> GetVAD(const std::string& eventID) = 0;
  virtual void Stop() = 0;
  // The real link that media sessions register on; null for a fake.
  virtual std::shared_ptr<audiohubclient::AudioHubClient> Link() { return nullptr; }
};

// What the event asks of the media controller.
class MediaController {
 public:
  virtual ~MediaController() = default;
  virtual base::Error RestartDeadAudiohub(const std::string& eventID, const std::string& audioHubID,
                                          const std::string& sfuID) = 0;
  virtual base::Result<std::vector<grpcclients::IceServer>> GetTechTurns(grpcclients::Deadline deadline,
                                                                         const std::string& sfuID,
                                                                         const std::string& sessionID,
                                                                         const std::string& eventID) = 0;
  virtual base::Result<ConnectToAnotherSFUResponse> ConnectToAnotherSFU(grpcclients::Deadline deadline,
                                                                        const ConnectToAnotherSFURequest& req) = 0;
};

// The viewer side of a cascade link to a publisher on another SFU.
class Offerer {
 public:
  virtual ~Offerer() = default;
  virtual void OnDone(std::function<void()> cb) = 0;
  virtual void Stop() = 0;
  virtual base::Error AddSenderVideo(const SenderVideoPtr& sender) = 0;
  virtual google::protobuf::Map<std::string, Transceiver> GetTranscievers() const = 0;
  virtual base::Error SetAnswer(grpcclients::Deadline deadline, const std::string& answer) = 0;
  // True when the link failed after it had connected: it is then rebuilt.
  virtual bool ConnectionFailed() const = 0;
  virtual std::vector<SenderVideoPtr> GetSendersBeforeFail() const = 0;
};

struct NewOfferer {
  std::shared_ptr<Offerer> offerer;
  std::string offer;  // the session-description envelope
};
// Builds a cascade offerer for a remote publisher. Absent while this build
// has no cascade links: subscriptions to remote publishers then fail.
using OffererFactory = std::function<base::Result<NewOfferer>(
    const logger::Logger& eventLogger, const std::string& publisherSessionID, const std::string& eventID, const std::shared_ptr<tools::EventState>& evState,
    const std::vector<grpcclients::IceServer>& iceServers, const std::string& dumpsPath)>;

}  // namespace sfu
