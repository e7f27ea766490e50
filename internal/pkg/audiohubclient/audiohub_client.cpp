/*
 * Binds an event to an audio hub by making a gRPC client, exchanging connection details over it
 * and publishing the resulting media connector. A re-link does this under the write lock and
 * raises the generation first, while readers copy the shared pointers under the read lock and may
 * go on holding a retired pair. RegisterOnCurrentHub compares generations to notice that. Stop
 * closes done_ before it asks for the lock, because a re-link can hold the lock while it waits for
 * the hub.
 */
#include "internal/pkg/audiohubclient/audiohub_client.h"

#include <fmt/format.h>

#include "audiohub/pkg/udpconnectors/direct_udp_offerer.h"
#include "internal/pkg/grpcclients/status_error.h"

namespace audiohubclient {
namespace {

base::Error NotFound(const char* text) {
  return grpcclients::StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, text));
}

// A registration that keeps racing re-links gives up after this many runs.
constexpr int kMaxRegistrationRuns = 4;

}  // namespace

const base::Error& ErrLinkStopped() {
  static const base::Error e = base::Error::New("audiohub link stopped");
  return e;
}

// Connects nothing: client and connector stay null until ReInitConnection. The configuration is
// kept by reference and must outlive the link.
AudioHubClient::AudioHubClient(const configs::Config& config, const logger::Logger& logger, std::string eventID,
                               std::string sfuID, Deps deps, std::string sfuSelfIP)
    : config_(config),
      logger_(logger),
      sfuID_(std::move(sfuID)),
      eventID_(std::move(eventID)),
      done_(std::make_shared<tools::DoneSignal>()),
      deps_(deps),
      sfuSelfIP_(std::move(sfuSelfIP)) {}

AudioHubClient::~AudioHubClient() { Stop(); }

// Has its own mutex so that the ID can be read while a re-link holds mutex_ through its network
// waits.
std::string AudioHubClient::AudiohubID() const {
  std::lock_guard lock(idMu_);
  return audiohubID_;
}

std::shared_ptr<grpcclients::AudioHubClient> AudioHubClient::GRPCClient() const {
  std::shared_lock lock(mutex_);
  return grpcClient_;
}

std::shared_ptr<udpconnectors::UDPConnector> AudioHubClient::UDPConnector() const {
  std::shared_lock lock(mutex_);
  return udpConnector_;
}

// Takes all three under one lock so that they belong together; separate calls to GRPCClient and
// UDPConnector could straddle a re-link and mix two hubs.
AudioHubClient::Binding AudioHubClient::Current() const {
  std::shared_lock lock(mutex_);
  return Binding{grpcClient_, udpConnector_, generation_.load(std::memory_order_acquire)};
}

base::Error AudioHubClient::ReInitConnection(const std::string& hubID, const std::string& ip, int port) {
  std::unique_lock lock(mutex_);
  // A stopped link builds nothing more: a connector made now would never be
  // stopped.
  if (IsStopped()) return ErrLinkStopped();
  {
    std::lock_guard id(idMu_);
    audiohubID_ = hubID;
  }
  // Raised before the old client is closed, so a registration that fails because of the closing
  // already sees a new number and runs again.
  generation_.fetch_add(1, std::memory_order_acq_rel);

  std::vector<udpconnectors::WriterEntry> carried;
  if (grpcClient_) grpcClient_->CloseConnection();
  if (udpConnector_) {
    carried = udpConnector_->LiveRemoteWriters();
    // The stopped connector stays in udpConnector_ until a new one is ready. If the set-up fails,
    // SetEventLive reports it as stopped and the next re-link can still collect its writers.
    udpConnector_->Stop();
  }

  auto client = grpcclients::NewAudioHubClient(ip, sfuID_, port, config_);
  if (!client.ok()) {
    grpcClient_.reset();
    return client.error();
  }
  grpcClient_ = std::shared_ptr<grpcclients::AudioHubClient>(std::move(*client));

  // Starts out as the error, so a mode that matches neither branch fails below. The match is
  // case-sensitive: "PC" is unknown.
  base::Result<std::shared_ptr<udpconnectors::UDPConnector>> connector =
      base::Errorf("unknown ConnectToAudiohubMode={}", config_.audiohub.connectMode);
  if (config_.audiohub.connectMode == "pc") {
    connector = initOffererUdp(hubID, grpcClient_);
  } else if (config_.audiohub.connectMode == "direct") {
    connector = initDirectUdp(ip, grpcClient_);
  }
  if (!connector.ok()) {
    logger_.Limited().Warnw("error init connection to audiohub", "error", connector.error().message(), "audiohubID",
                            hubID);
    return connector.error();
  }
  if (IsStopped()) {
    // Stop came during the set-up's network waits.
    (*connector)->Stop();
    return ErrLinkStopped();
  }
  // Listeners that are gone are not attached again.
  for (auto& [ssrc, writer] : carried) {
    if (auto err = (*connector)->AddRemoteWriter(ssrc, writer)) {
      logger_.Warnw("error carry writer to new udpConnector", "ssrc", ssrc, "error", err.message());
    }
  }
  // A Stop that comes after the check above is waiting for mutex_, so it finds this connector and
  // stops it.
  udpConnector_ = std::move(*connector);
  return {};
}

base::Result<std::shared_ptr<udpconnectors::UDPConnector>> AudioHubClient::initOffererUdp(
    const std::string& hubID, const std::shared_ptr<grpcclients::AudioHubClient>& client) {
  if (deps_.pcFactory == nullptr) return base::Error::New("no peer-connection connector for audiohub");
  // One deadline for the call and the wait for ICE.
  const auto deadline = grpcclients::DeadlineAfter(config_.grpc.defaultClientTimeout);
  auto offer = deps_.pcFactory->CreateOffer(hubID, static_cast<int>(config_.lumo.minInternalUDPPort),
                                            static_cast<int>(config_.lumo.maxInternalUDPPort), logger_);
  if (!offer.ok()) return offer.error();
  auto answer = client->ConnectSFUPC(deadline, eventID_, offer->offer, sfuID_);
  if (!answer.ok()) {
    // The link does not hold the new connector yet, so each failure from here on has to stop it.
    offer->connector->Stop();
    return answer.error();
  }
  // Passing done_ lets Stop end this wait; otherwise Stop and the readers blocked on mutex_ could
  // be held up until the deadline.
  if (auto err = offer->connector->SetAnswer(deadline, *done_, *answer)) {
    offer->connector->Stop();
    return err;
  }
  return std::shared_ptr<udpconnectors::UDPConnector>(offer->connector);
}

base::Result<std::shared_ptr<udpconnectors::UDPConnector>> AudioHubClient::initDirectUdp(
    const std::string& ip, const std::shared_ptr<grpcclients::AudioHubClient>& client) {
  (void)ip;  // the wrapper joins the hub's IP with the port it answers
  if (deps_.portGetter == nullptr || deps_.scheduler == nullptr || deps_.loop == nullptr)
    return base::Error::New("no port pool for direct audiohub connection");
  auto connector = udpconnectors::CreateDirectUDPOfferer(logger_, *deps_.portGetter, *deps_.loop, *deps_.scheduler);
  if (!connector.ok()) return connector.error();
  const std::string own = fmt::format("{}:{}", sfuSelfIP_, (*connector)->port());
  auto hub = client->ConnectSFUDirect(eventID_, own, sfuID_);
  if (!hub.ok()) {
    (*connector)->Stop();
    return hub.error();
  }
  if (auto err = (*connector)->InitConnToAudiohub(*hub)) {
    (*connector)->Stop();
    return err;
  }
  return std::shared_ptr<udpconnectors::UDPConnector>(*connector);
}

// Works on a copied binding, so the call to the hub runs without mutex_. Errors of the call itself
// are passed on unchanged, and an empty ID in the reply counts as no change.
base::Error AudioHubClient::SetEventLive() {
  Binding b = Current();
  if (!b.connector || b.connector->IsStopped() || !b.grpcClient) return NotFound("error stopped udpConnector");
  auto resp = b.grpcClient->SetEventLive(eventID_);
  if (!resp.ok()) return resp.error();
  if (resp->audiohubid().empty()) return {};
  if (resp->audiohubid() != AudiohubID()) return NotFound("audiohubID changed!");
  return {};
}

// The callback runs without the link's lock and up to four times, so it must bear being repeated.
base::Error AudioHubClient::RegisterOnCurrentHub(const std::function<base::Error(const Binding&)>& registration) {
  base::Error err;
  for (int run = 0; run < kMaxRegistrationRuns; ++run) {
    if (IsStopped()) return ErrLinkStopped();
    Binding b = Current();
    err = registration(b);
    // An unchanged generation makes the result final, even an error. If the run began on
    // generation 1 and a re-link raised it to 2, the result is dropped, and the next Current waits
    // for that re-link to finish.
    if (Generation() == b.generation) return err;
    logger_.Infow("audiohub re-linked during registration, registering again", "generation", Generation());
  }
  // A last run without an error still counts as failed here, because it went to a hub that was
  // replaced meanwhile.
  return err ? err : base::Error::New("audiohub re-linked during every registration");
}

void AudioHubClient::Stop() {
  // Only the first caller gets past this; a later one returns at once, possibly before the first
  // has finished closing.
  if (!done_->Close()) return;
  std::shared_lock lock(mutex_);
  if (grpcClient_) grpcClient_->CloseConnection();
  if (udpConnector_) udpConnector_->Stop();
}

base::Result<std::unique_ptr<AudioHubClient>> NewAudioHubClient(const std::string& hubID,
                                                                const configs::Config& config,
                                                                const logger::Logger& logger,
                                                                const std::string& eventID, const std::string& sfuID,
                                                                int port, const std::string& ip, Deps deps,
                                                                const std::string& sfuSelfIP) {
  auto link = std::make_unique<AudioHubClient>(config, logger, eventID, sfuID, deps, sfuSelfIP);
  if (auto err = link->ReInitConnection(hubID, ip, port)) {
    // The error is all the caller gets; the link is destroyed on return, and the Stop in its
    // destructor then does nothing.
    link->Stop();
    return err;
  }
  return link;
}

}  // namespace audiohubclient
