#pragma once

// An event's link to its audio hub: the hub's gRPC client and one media
// connector ("pc": a peer connection on which this SFU offers; "direct":
// plain UDP), rebuilt in place when the hub is replaced.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/udpconnectors/connector.h"
#include "configs/config.h"
#include "internal/pkg/grpcclients/audio_hub_client.h"
#include "logger/logger.h"
#include "loop/media_loop.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "tools/pkg/portgetter/port_getter.h"

namespace audiohubclient {

// The "pc" connector, built on the WebRTC layer; it keeps the writer map
// that every connector shares.
class PCConnector : public udpconnectors::ConnectorBase {
 public:
  // Applies the hub's answer envelope and waits until ICE has been
  // "connected" once. The wait ends early, with an error, when the connector
  // stops (ICE failed or closed), when `cancel` closes (the link stops) or at
  // the deadline ("context timeout connected!").
  virtual base::Error SetAnswer(grpcclients::Deadline deadline, tools::DoneSignal& cancel,
                                const std::string& answer) = 0;
};

struct PCOffer {
  std::shared_ptr<PCConnector> connector;
  std::string offer;  // the session-description envelope
};

// Makes "pc" connectors: a peer connection with its data channels, gathered
// and encoded as an offer. A failed offer leaves nothing running.
class PCConnectorFactory {
 public:
  virtual ~PCConnectorFactory() = default;
  virtual base::Result<PCOffer> CreateOffer(const std::string& hubID, int minPort, int maxPort,
                                            const logger::Logger& logger) = 0;
};

// What the link takes from the process besides the configuration.
struct Deps {
  // "direct": the process-wide pool of internal UDP ports, and the scheduler
  // for the connector's read retries (see loop below).
  portgetter::FreePortGetter* portGetter = nullptr;
  base::Scheduler* scheduler = nullptr;
  // "pc". pcFactoryOwner, when set, keeps the factory alive as long as the
  // link (which makes a connector with it at every re-link).
  PCConnectorFactory* pcFactory = nullptr;
  std::shared_ptr<PCConnectorFactory> pcFactoryOwner;
  // "direct": the media loop that reads the connector's socket, shared by
  // every event's link.
  loop::MediaLoop* loop = nullptr;
};

const base::Error& ErrLinkStopped();

class AudioHubClient {
 public:
  // What a participant registers on: the client and connector of one
  // binding, and the generation that names it.
  struct Binding {
    std::shared_ptr<grpcclients::AudioHubClient> grpcClient;
    std::shared_ptr<udpconnectors::UDPConnector> connector;
    uint64_t generation = 0;
  };

  AudioHubClient(const configs::Config& config, const logger::Logger& logger, std::string eventID,
                 std::string sfuID, Deps deps, std::string sfuSelfIP);
  ~AudioHubClient();
  AudioHubClient(const AudioHubClient&) = delete;
  AudioHubClient& operator=(const AudioHubClient&) = delete;

  // Binds the link to a hub at its control address, possibly a new one,
  // under the write lock, network waits included. The writers that are
  // still live move to the new connector. Fails once the link is stopped,
  // and then builds nothing.
  base::Error ReInitConnection(const std::string& hubID, const std::string& ip, int port);

  // The liveness ping: NotFound "error stopped udpConnector" with a stopped
  // connector (no call is made), NotFound "audiohubID changed!" when the hub
  // names another hub than the one the link is bound to.
  base::Error SetEventLive();

  // Read under the read lock; callers look them up at each use.
  std::shared_ptr<grpcclients::AudioHubClient> GRPCClient() const;
  std::shared_ptr<udpconnectors::UDPConnector> UDPConnector() const;
  Binding Current() const;
  // Counts the re-links; read without the lock.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Runs a participant's registration on the current binding, and again on
  // the new one when the link was rebuilt meanwhile: a registration that went
  // to the old hub would otherwise miss the re-attach of everyone that the
  // event runs after a re-link. Returns the last run's error.
  base::Error RegisterOnCurrentHub(const std::function<base::Error(const Binding&)>& registration);

  // Read without the link's lock.
  std::string AudiohubID() const;

  tools::DoneSignal& Done() { return *done_; }
  bool IsStopped() const { return done_->IsClosed(); }
  // Runs once: closes Done (which also ends a re-link's waits), then closes
  // the client and stops the connector. A stopped link stays stopped.
  void Stop();

 private:
  base::Result<std::shared_ptr<udpconnectors::UDPConnector>> initOffererUdp(
      const std::string& hubID, const std::shared_ptr<grpcclients::AudioHubClient>& client);
  base::Result<std::shared_ptr<udpconnectors::UDPConnector>> initDirectUdp(
      const std::string& ip, const std::shared_ptr<grpcclients::AudioHubClient>& client);

  const configs::Config& config_;
  logger::Logger logger_;
  const std::string sfuID_;
  const std::string eventID_;
  mutable std::mutex idMu_;  // leaf; guards audiohubID_ only
  std::string audiohubID_;
  const std::shared_ptr<tools::DoneSignal> done_;
  std::atomic<uint64_t> generation_{0};
  // Guards grpcClient_ and udpConnector_. Held in write mode for a whole
  // re-link; lock order: before a connector's writer-map lock.
  mutable std::shared_mutex mutex_;
  std::shared_ptr<grpcclients::AudioHubClient> grpcClient_;
  std::shared_ptr<udpconnectors::UDPConnector> udpConnector_;
  const Deps deps_;
  const std::string sfuSelfIP_;
};

// Builds the link and binds it to the hub; a failure stops what was built
// and returns the error alone.
base::Result<std::unique_ptr<AudioHubClient>> NewAudioHubClient(const std::string& hubID,
                                                                const configs::Config& config,
                                                                const logger::Logger& logger,
                                                                const std::string& eventID, const std::string& sfuID,
                                                                int port, const std::string& ip, Deps deps,
                                                                const std::string& sfuSelfIP);

}  // namespace audiohubclient
