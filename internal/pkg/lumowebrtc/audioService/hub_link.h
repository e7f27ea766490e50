#pragma once

// What a participant's audio service needs of its event's audio-hub link: the
// hub's calls for one speaker, the current media connector, and a
// registration that follows the link when it is rebuilt.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "audiohub/audiohub.pb.h"
#include "audiohub/pkg/udpconnectors/connector.h"
#include "pkg/base/error.h"
#include "signalling/signalling.pb.h"

namespace audiohubclient {
class AudioHubClient;
}

namespace audioService {

// The hub's speaker calls, on one bound client.
class HubCalls {
 public:
  virtual ~HubCalls() = default;
  virtual base::Error AddUser(std::string_view speakerID, std::string_view userID, std::string_view eventID,
                              signalling::ClientName clientName, bool micState, bool noiseSuppressionState,
                              proto::CodecsEnum audioCodec, uint32_t mixedTrackSSRC) = 0;
  virtual base::Error DeleteUser(std::string_view speakerID, std::string_view eventID) = 0;
  virtual base::Error ChangeMicState(std::string_view speakerID, std::string_view eventID, bool state) = 0;
  virtual base::Error ChangeNoiseSuppressionState(std::string_view speakerID, std::string_view eventID,
                                                  bool state) = 0;
  virtual base::Error AddTrack(std::string_view speakerID, std::string_view eventID, uint32_t ssrc,
                               bool isMainTrack) = 0;
};

class HubLink {
 public:
  // The client and connector of one binding of the link; either may be
  // missing while the link has no hub.
  struct Binding {
    std::shared_ptr<HubCalls> calls;
    std::shared_ptr<udpconnectors::UDPConnector> connector;
  };

  virtual ~HubLink() = default;
  // Looked up at every use: the link may have been rebuilt since.
  virtual std::shared_ptr<HubCalls> Calls() const = 0;
  // Per packet, on a connection's loop: must neither allocate nor wait for a
  // re-link.
  virtual std::shared_ptr<udpconnectors::UDPConnector> Connector() const = 0;
  // Runs the registration on the current binding, and again on the next one
  // when the link was rebuilt meanwhile.
  virtual base::Error RegisterOnCurrentHub(const std::function<base::Error(const Binding&)>& registration) = 0;
};

// The event's link seen as a HubLink; the link must outlive the result. One
// per participant or one per event; both see the same link.
std::shared_ptr<HubLink> NewHubLink(audiohubclient::AudioHubClient& link);

}  // namespace audioService
