#include "internal/pkg/lumowebrtc/audioService/hub_link.h"

#include <atomic>
#include <utility>

#include "internal/pkg/audiohubclient/audiohub_client.h"
#include "internal/pkg/grpcclients/audio_hub_client.h"
#include "pkg/base/atomic_shared_ptr.h"

namespace audioService {
namespace {

class GRPCCalls final : public HubCalls {
 public:
  explicit GRPCCalls(std::shared_ptr<grpcclients::AudioHubClient> client) : client_(std::move(client)) {}

  base::Error AddUser(std::string_view speakerID, std::string_view userID, std::string_view eventID,
                      signalling::ClientName clientName, bool micState, bool noiseSuppressionState,
                      proto::CodecsEnum audioCodec, uint32_t mixedTrackSSRC) override {
    return client_->AddUser(speakerID, userID, eventID, clientName, micState, noiseSuppressionState, audioCodec,
                            mixedTrackSSRC);
  }
  base::Error DeleteUser(std::string_view speakerID, std::string_view eventID) override {
    return client_->DeleteUser(speakerID, eventID);
  }
  base::Error ChangeMicState(std::string_view speakerID, std::string_view eventID, bool state) override {
    return client_->ChangeMicState(speakerID, eventID, state);
  }
  base::Error ChangeNoiseSuppressionState(std::string_view speakerID, std::string_view eventID,
                                          bool state) override {
    return client_->ChangeNoiseSuppressionState(speakerID, eventID, state);
  }
  base::Error AddTrack(std::string_view speakerID, std::string_view eventID, uint32_t ssrc,
                       bool isMainTrack) override {
    return client_->AddTrack(speakerID, eventID, ssrc, isMainTrack);
  }

 private:
  const std::shared_ptr<grpcclients::AudioHubClient> client_;
};

std::shared_ptr<HubCalls> Wrap(std::shared_ptr<grpcclients::AudioHubClient> client) {
  if (!client) return nullptr;
  return std::make_shared<GRPCCalls>(std::move(client));
}

// The link holds its lock in write mode for a whole re-link, network waits
// included; a packet that looked the connector up under it would stall the
// publisher's connection loop for as long. Packets therefore take a snapshot
// that the control paths refresh: every registration (the event registers
// everyone again after a re-link) and every hub call. Until then packets go
// to the stopped connector and are lost, as they would be during the re-link.
class EventLink final : public HubLink {
 public:
  explicit EventLink(audiohubclient::AudioHubClient& link) : link_(link) { connector_.store(link_.UDPConnector()); }

  std::shared_ptr<HubCalls> Calls() const override {
    auto b = link_.Current();
    connector_.store(b.connector);
    return Wrap(b.grpcClient);
  }
  std::shared_ptr<udpconnectors::UDPConnector> Connector() const override {
    return connector_.load(std::memory_order_acquire);
  }
  base::Error RegisterOnCurrentHub(const std::function<base::Error(const Binding&)>& registration) override {
    return link_.RegisterOnCurrentHub([&](const audiohubclient::AudioHubClient::Binding& b) {
      connector_.store(b.connector);
      return registration(Binding{Wrap(b.grpcClient), b.connector});
    });
  }

 private:
  audiohubclient::AudioHubClient& link_;
  mutable base::AtomicSharedPtr<udpconnectors::UDPConnector> connector_;
};

}  // namespace

std::shared_ptr<HubLink> NewHubLink(audiohubclient::AudioHubClient& link) { return std::make_shared<EventLink>(link); }

}  // namespace audioService
