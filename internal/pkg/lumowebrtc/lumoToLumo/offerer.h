#pragma once

// Offerer is the viewer SFU's side of an SFU-to-SFU link: it pulls one remote
// publisher's camera and screen share to this SFU. Its connection offers
// eight receive-only video sections, camera and screen share alternating, one
// per quality kind ("default", "LowQuality", "MediumQuality",
// "HighQuality"); the received tracks feed two local sources (camera, screen
// share) to which this SFU's subscribers attach as if the publisher were
// local. Over "data_state_dch" it reports which of the two anybody watches.
//
// Use: the event's RemoteUser builds one Offerer per remote publisher with
// CreateOffer (ICE servers from the media controller's
// GetTechTurnsSFUOfferer), sends the offer and GetTranscievers() through the
// media controller's ConnectToAnotherSFU (ConnectThroughController does the
// exchange under one deadline), and then attaches subscribers' senders with
// AddSenderVideo; a subscriber that joins a link still negotiating uses
// AddSenderVideoWhenConnected. Its watcher waits on Done(); when
// ConnectionFailed() the link had connected and failed, and
// GetSendersBeforeFail() lists the senders to attach to the rebuilt link. A
// stopped Offerer never revives. On the publisher's SFU, Lumo answers the
// offer in its ConnectToAnotherSFU with an Answerer (answerer.h).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audiohub/pkg/tools/done_signal.h"
#include "configs/config.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/link_common.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/state_reporter.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"
#include "webrtc/ice/ice_server.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"

namespace tools {
class EventState;
}  // namespace tools

namespace lumoToLumo {

using Deadline = std::chrono::steady_clock::time_point;

const base::Error& ErrContextTimeoutConnected();  // "context timeout connected!"
const base::Error& ErrOffererStopped();           // "offerer stopped"

struct OffererParams {
  // The creator's child logger for this link.
  logger::Logger logger;
  std::shared_ptr<const configs::Config> config;
  // The remote publisher's session ID.
  std::string sessionID;
  std::string eventID;
  std::shared_ptr<tools::EventState> evState;
  std::vector<ice::IceServer> iceServers;
  // The loop the link's connection and its two sources run on.
  loop::MediaLoop* loop = nullptr;
  // Where the state reports are timed; the link's loop when null.
  base::Scheduler* stateScheduler = nullptr;
  base::Duration stateInterval = kStateReportInterval;
  SettingsHook configureSettings;
  // How long the offer waits for its candidates before it fails with "error
  // gathering! ".
  base::Duration gatheringWait = kGatheringWait;
};

class Offerer : public std::enable_shared_from_this<Offerer> {
 public:
  using TransceiverMap = std::map<std::string, sfu::Transceiver>;

  ~Offerer();
  Offerer(const Offerer&) = delete;
  Offerer& operator=(const Offerer&) = delete;

  // Applies the publisher SFU's answer and waits until ICE connects: fails
  // with "context timeout connected!" at the deadline, at once when the link
  // stops meanwhile. The caller stops the offerer on an error.
  base::Error SetAnswer(Deadline deadline, const std::string& encodedAnswer);
  // Waits until the link has connected (success) or stopped (an error), at
  // most until the deadline.
  base::Error WaitConnected(Deadline deadline) const;

  // Attaches a local subscriber's sender to the camera or screen-share
  // source. On a link still negotiating it attaches only once the link has
  // connected, waiting at most grpc.defaultClientTimeout: a link that stops
  // meanwhile fails the caller rather than leaving it without video.
  base::Error AddSenderVideo(const std::shared_ptr<videoService::SenderVideo>& sender);
  // The same with the caller's own deadline for that wait.
  base::Error AddSenderVideoWhenConnected(const std::shared_ptr<videoService::SenderVideo>& sender,
                                          Deadline deadline);

  // mid -> announced transceiver, for ConnectToAnotherSFU.
  TransceiverMap GetTranscievers() const;
  // The senders attached when the connected link failed, camera first; those
  // whose subscriber has gone meanwhile are left out.
  std::vector<std::shared_ptr<videoService::SenderVideo>> GetSendersBeforeFail() const;

  void Stop();
  // Closed once by Stop; the RemoteUser's watcher waits on it.
  const std::shared_ptr<tools::DoneSignal>& Done() const { return done_; }
  void OnDone(std::function<void()> cb) const { done_->OnClose(std::move(cb)); }
  // The link failed after it had connected: rebuild it with
  // GetSendersBeforeFail().
  bool ConnectionFailed() const { return connectionFailed_.load(); }
  bool IsConnected() const { return connected_->IsClosed(); }

  const std::shared_ptr<videoService::VideoRetranslator>& VideoTr() const { return videoTr_; }
  const std::shared_ptr<videoService::VideoRetranslator>& ContentTr() const { return contentTr_; }
  const std::shared_ptr<webrtc::PeerConnection>& PeerConnection() const { return peerConnection_; }
  const std::shared_ptr<StateReporter>& Reporter() const { return reporter_; }

 private:
  friend base::Result<std::shared_ptr<Offerer>> CreateOffer(OffererParams params, std::string* offer);
  explicit Offerer(OffererParams params);

  base::Result<std::string> offer();
  base::Error initRetranslators();
  void onTrack(const std::shared_ptr<webrtc::TrackRemote>& track, const std::shared_ptr<webrtc::RtpReceiver>& receiver);
  void onICEState(webrtc::IceConnectionState state);
  void connectionFailed();
  base::Error sendState(const StateMsg& msg);

  std::shared_ptr<webrtc::PeerConnection> peerConnection_;
  std::shared_ptr<videoService::VideoRetranslator> contentTr_;
  std::shared_ptr<videoService::VideoRetranslator> videoTr_;
  const std::string sessionID_;
  const std::string eventID_;
  const std::shared_ptr<const configs::Config> config_;
  logger::Logger logger_;
  const std::shared_ptr<tools::DoneSignal> done_ = std::make_shared<tools::DoneSignal>();
  std::once_flag stopOnce_;
  // Set first by Stop; Done closes when the stop is complete.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connectionFailed_{false};
  // A leaf lock.
  mutable std::mutex sendersBeforeFailMutex_;
  std::vector<std::shared_ptr<videoService::SenderVideo>> sendersBeforeFail_;
  const std::shared_ptr<tools::EventState> evState_;
  const std::shared_ptr<tools::DoneSignal> connected_ = std::make_shared<tools::DoneSignal>();

  const std::vector<ice::IceServer> iceServers_;
  loop::MediaLoop& loop_;
  base::Scheduler& stateScheduler_;
  const base::Duration stateInterval_;
  const SettingsHook configureSettings_;
  const base::Duration gatheringWait_;
  // mid -> (kind, screen share), in section order.
  std::vector<std::pair<std::string, std::pair<videoService::RetranslateTransceiverType, bool>>> sections_;
  std::shared_ptr<webrtc::DataChannel> stateDCH_;
  std::shared_ptr<StateReporter> reporter_;
};

// Builds the link and its offer (the session-description envelope, gzipped).
// On an error the offerer has stopped itself.
base::Result<std::shared_ptr<Offerer>> CreateOffer(OffererParams params, std::string* offer);

// Stands for the media controller's ConnectToAnotherSFU: takes the offer and
// the transceiver list, returns the publisher SFU's encoded answer.
using ConnectToAnotherSFUFunc =
    std::function<base::Result<std::string>(const std::string& offer, const Offerer::TransceiverMap& transceivers,
                                            Deadline deadline)>;

// The offer exchange of a new link under one deadline: sends the offer,
// applies the answer and waits for ICE. Any failure stops the offerer.
base::Error ConnectThroughController(Offerer& offerer, const std::string& offer,
                                     const ConnectToAnotherSFUFunc& connect, Deadline deadline);

}  // namespace lumoToLumo
