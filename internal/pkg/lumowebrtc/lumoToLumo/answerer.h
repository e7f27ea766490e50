#pragma once

// Answerer is the publisher SFU's side of an SFU-to-SFU link: it answers the
// offer of another SFU that has viewers of one local publisher. For every
// receive-only video section the offer announces it builds one SenderVideo
// fixed to that section's simulcast encoding (a camera or screen-share
// sender); the answer is DTLS client (a=setup:active) and every sending
// section carries its a=ssrc lines, by which the offerer tells the streams
// apart. The offerer's "data_state_dch" messages switch the camera and the
// screen-share senders on and off, and the link's series of
// "sfu_interlinks_count" follows them.
//
// Use: the publisher's Lumo answers its ConnectToAnotherSFU request through
// Answerers::ConnectToAnotherSFU, which keeps one answerer per offering SFU
// (a newer one replaces the older), attaches the senders to the publisher's
// camera and screen share while each is on (Lumo passes its video service's
// attach operations), attaches them again when a source comes back on, and
// stops them all with the session. The offer comes from the viewer SFU's
// Offerer (offerer.h), which that event's RemoteUser builds and relays
// through the media controller.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audiohub/pkg/tools/done_signal.h"
#include "configs/config.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/link_common.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"
#include "webrtc/ice/ice_server.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"

namespace lumoToLumo {

struct AnswererParams {
  // The media session's child logger named "answerer".
  logger::Logger logger;
  std::shared_ptr<const configs::Config> config;
  // The publisher's session ID.
  std::string sessionID;
  // The offer in its session-description envelope (gzipped).
  std::string offer;
  // mid -> transceiver as the offering SFU announced it.
  std::map<std::string, sfu::Transceiver> transceivers;
  std::string eventID;
  std::vector<ice::IceServer> iceServers;
  std::string sfuID;
  std::string offererSFUID;
  loop::MediaLoop* loop = nullptr;
  SettingsHook configureSettings;
  const base::Clock* clock = nullptr;  // the senders' clock; the system's when null
  // How long the answer waits for its candidates before it fails with
  // "error gathering! ".
  base::Duration gatheringWait = kGatheringWait;
};

class Answerer : public std::enable_shared_from_this<Answerer> {
 public:
  using Senders = std::vector<std::shared_ptr<videoService::SenderVideo>>;

  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  // Fixed once CreateAnswer has returned.
  const Senders& GetVideoSenders() const { return videoSenders_; }
  const Senders& GetContentSenders() const { return contentSenders_; }
  const std::string& GetInnerID() const { return innerID_; }
  const std::string& OffererSFUID() const { return offererSFUID_; }
  bool IsWork() const { return !stopped_.load(); }
  const std::shared_ptr<tools::DoneSignal>& Done() const { return done_; }
  const std::shared_ptr<webrtc::PeerConnection>& PeerConnection() const { return peerConnection_; }

  // One message of "data_state_dch"; malformed ones are logged and change
  // nothing, and after Stop every message is ignored.
  void HandleStateMessage(std::span<const uint8_t> data);
  // Malformed state messages seen.
  uint64_t BadStateMessages() const { return badStateMessages_.load(std::memory_order_relaxed); }

  // Once: stops the senders, releases the gauge series, closes the link.
  void Stop();

 private:
  friend base::Result<std::shared_ptr<Answerer>> CreateAnswer(AnswererParams params, std::string* answer);
  explicit Answerer(AnswererParams& params);

  // offer: the SDP out of params.offer, or why it could not be read.
  base::Result<std::string> answer(AnswererParams& params, const base::Result<std::string>& offer);
  base::Error addSenders(const std::map<std::string, sfu::Transceiver>& transceivers);
  base::Error addSender(const std::shared_ptr<webrtc::Transceiver>& transceiver, sfu::TransceiverType type);
  void onICEState(webrtc::IceConnectionState state);
  void onDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  void addSeries();

  std::shared_ptr<webrtc::PeerConnection> peerConnection_;
  Senders videoSenders_;
  Senders contentSenders_;
  const std::string sessionID_;
  const std::string innerID_;
  const std::shared_ptr<const configs::Config> config_;
  logger::Logger logger_;
  const std::shared_ptr<tools::DoneSignal> done_ = std::make_shared<tools::DoneSignal>();
  std::atomic<bool> stopped_{false};
  const std::string eventID_;
  const std::string sfuID_;
  const std::string offererSFUID_;
  loop::MediaLoop& loop_;
  const base::Clock& clock_;

  // Serialises the state messages, the gauge series and Stop, so that no
  // message changes the senders or the series once Stop has begun. A leaf
  // lock: nothing is called back under it.
  std::mutex stateMutex_;
  bool seriesAdded_ = false;
  bool seriesVideo_ = false;
  bool seriesContent_ = false;
  std::atomic<uint64_t> badStateMessages_{0};
};

// Builds the link and its answer (the session-description envelope,
// gzipped). On an error the answerer has stopped itself and no gauge series
// exists.
base::Result<std::shared_ptr<Answerer>> CreateAnswer(AnswererParams params, std::string* answer);

// A publisher session's answerers by offering SFU.
class Answerers {
 public:
  // The most answerers a session holds, counting those being built: one per
  // other SFU of the event that has viewers of this publisher. An event spans
  // a handful of SFUs, a very large one a few dozen; each answerer is a peer
  // connection with its senders, so a caller that names a new offering SFU
  // in every request must not grow them without end.
  static constexpr size_t kMaxAnswerers = 64;

  using AttachFunc = std::function<base::Error(const std::shared_ptr<videoService::SenderVideo>&)>;
  // Attach a sender to the publisher's camera and screen share; empty while
  // that source is off.
  struct Sources {
    AttachFunc attachVideo;
    AttachFunc attachContent;
  };

  Answerers();
  ~Answerers();
  Answerers(const Answerers&) = delete;
  Answerers& operator=(const Answerers&) = delete;

  // Answers one offering SFU: builds its answerer, attaches the senders of
  // the sources that are on (the first failure stops the new answerer and is
  // returned), replaces and stops an older answerer of the same SFU, and
  // watches the new one until it ends. Returns the encoded answer. A new
  // offering SFU beyond kMaxAnswerers is refused before anything is built.
  base::Result<std::string> ConnectToAnotherSFU(AnswererParams params, const Sources& sources);
  // A source came back on: its senders of every answerer attach again;
  // failures are logged and skipped.
  void AttachVideoSenders(const AttachFunc& attach, const logger::Logger& logger) const;
  void AttachContentSenders(const AttachFunc& attach, const logger::Logger& logger) const;

  std::shared_ptr<Answerer> Get(const std::string& offererSFUID) const;
  size_t Size() const;
  // Stops every answerer (the session ends); later answers are refused.
  void StopAll();

 private:
  struct State;
  void attachAll(bool content, const AttachFunc& attach, const logger::Logger& logger) const;
  const std::shared_ptr<State> state_;
};

}  // namespace lumoToLumo
