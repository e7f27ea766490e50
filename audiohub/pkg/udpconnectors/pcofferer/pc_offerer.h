#pragma once

// The "pc" media connector: a peer connection to the audio hub on which this
// SFU offers. Publishers' packets go out as binary messages on
// "rtpdchFromOfferer", the hub's mixed messages come in on its
// "rtpdchFromAnswerer", and the hub's voice-activity requests on its "vadDCH"
// are answered on ours.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/udpconnectors/vad.h"
#include "internal/pkg/audiohubclient/audiohub_client.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"

namespace udpconnectors {

// How WriteRTP sends; the link always uses "dch".
using WriteMode = std::string;
inline const WriteMode kWriteModeDCH = "dch";

// Liveness of the link's transport: the hub is on the same network, so a
// silent hub is given up quickly and the link rebuilt.
inline constexpr base::Duration kHubDisconnectedTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kHubFailedTimeout = std::chrono::seconds(6);
inline constexpr base::Duration kHubKeepAliveInterval = std::chrono::seconds(2);
// The offer leaves with all its candidates, so gathering is waited for.
inline constexpr base::Duration kHubGatheringWait = std::chrono::seconds(3);

const base::Error& ErrGathering();                // "error gathering! "
const base::Error& ErrContextTimeoutConnected();  // "context timeout connected!"
const base::Error& ErrNilDCH();                   // "nil dch"

struct PCOffererOptions {
  // Adjusts the setting engine after the link's own settings (tests add the
  // loopback address here).
  std::function<void(webrtc::SettingEngine&)> configure;
  // How long the offer waits for gathering before it fails with "error
  // gathering! ".
  base::Duration gatheringWait = kHubGatheringWait;
};

class PCOfferer final : public audiohubclient::PCConnector, public std::enable_shared_from_this<PCOfferer> {
 public:
  ~PCOfferer() override;

  // Applies the hub's answer envelope and waits for ICE "connected". Ends
  // early when the connector stops (ICE failed or closed, a hub channel
  // closed) or `cancel` closes.
  base::Error SetAnswer(grpcclients::Deadline deadline, tools::DoneSignal& cancel,
                        const std::string& answer) override;

  // One binary message on "rtpdchFromOfferer". Safe from any thread.
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override;
  // Runs once; closes the peer connection without waiting for it.
  void Stop() override;

  const std::string& remoteServerID() const { return remoteServerID_; }
  std::shared_ptr<webrtc::PeerConnection> peerConnection() const { return peerConnection_; }
  // Signalled at the first ICE "connected".
  tools::DoneSignal& Connected() { return *connected_; }

  uint64_t MixedMessages() const { return mixed_messages_.load(std::memory_order_relaxed); }
  uint64_t MixedMessageErrors() const { return mixed_errors_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<std::shared_ptr<PCOfferer>> CreatePCOfferer(loop::MediaLoop&, const std::string&, int, int,
                                                                  const logger::Logger&, const WriteMode&,
                                                                  const std::vector<ice::IceServer>&,
                                                                  const PCOffererOptions&, std::string*);
  PCOfferer(const logger::Logger& logger, std::string hubID, WriteMode mode, int minPort, int maxPort);

  base::Result<std::string> Offer(loop::MediaLoop& loop, const std::vector<ice::IceServer>& iceServers,
                                  const PCOffererOptions& options);
  void OnICEState(webrtc::IceConnectionState state);
  void OnHubChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  void OnHubTrack(const std::shared_ptr<webrtc::TrackRemote>& track);

  logger::Logger logger_;
  const std::string remoteServerID_;
  const WriteMode writeMode_;
  const int minUDPPort_;
  const int maxUdpPort_;
  std::shared_ptr<webrtc::PeerConnection> peerConnection_;
  std::shared_ptr<webrtc::TrackLocalStaticRTP> localTrack_;
  std::shared_ptr<webrtc::DataChannel> rtpDCH_;
  std::shared_ptr<webrtc::DataChannel> vadDCH_;
  const std::shared_ptr<tools::DoneSignal> connected_ = std::make_shared<tools::DoneSignal>();

  std::atomic<uint64_t> mixed_messages_{0};
  std::atomic<uint64_t> mixed_errors_{0};
  std::atomic<uint64_t> write_errors_{0};
};

// Builds the connector on `loop` and returns it with its offer envelope (the
// gzip envelope of the local description, every gathered candidate in it).
// A failure stops what was built.
base::Result<std::shared_ptr<PCOfferer>> CreatePCOfferer(loop::MediaLoop& loop, const std::string& hubID,
                                                         int minPort, int maxPort, const logger::Logger& logger,
                                                         const WriteMode& writeMode,
                                                         const std::vector<ice::IceServer>& iceServers,
                                                         const PCOffererOptions& options, std::string* offer);

// The link's "pc" factory: connectors on one media loop, write mode "dch", no
// ICE servers.
class PCOffererFactory final : public audiohubclient::PCConnectorFactory {
 public:
  explicit PCOffererFactory(loop::MediaLoop& loop, PCOffererOptions options = {})
      : loop_(loop), options_(std::move(options)) {}
  base::Result<audiohubclient::PCOffer> CreateOffer(const std::string& hubID, int minPort, int maxPort,
                                                    const logger::Logger& logger) override;

 private:
  loop::MediaLoop& loop_;
  const PCOffererOptions options_;
};

}  // namespace udpconnectors
