/*
 * Wraps the gateway's generated stub in calls that take plain strings and return base errors or
 * results. Each call fills a request, gets a fresh stub from Client, which asks the ChannelSet for
 * the next channel, and runs it through Invoke with a deadline. After Close the stub is null, and
 * ErrClosed goes along to Invoke as the error for that case. The factory at the end builds the
 * credentials first, then dials, then creates the client.
 */
#include "internal/pkg/grpcclients/media_controller_client.h"

#include "internal/pkg/grpcclients/status_error.h"

namespace grpcclients {
namespace {

const base::Error& ErrClosed() {
  static const base::Error err = base::Error::New("media controller connection is closed");
  return err;
}

}  // namespace

// A stub is made for every call, so that each call takes its own turn among the channels; one kept
// for longer would stay on its first channel.
std::unique_ptr<mediacontroller::mediacontroller::Stub> MediaControllerGrpcClient::Client() const {
  auto channel = channels_->Next();
  if (!channel) return nullptr;
  return mediacontroller::mediacontroller::NewStub(channel);
}

base::Error MediaControllerGrpcClient::UserMediaConnected(std::string_view eventID, std::string_view userID,
                                                          std::string_view sessionID) const {
  signalling::UserMediaConnectedRequest req;
  req.set_eventid(std::string(eventID));
  req.set_userid(std::string(userID));
  req.set_sessionid(std::string(sessionID));
  signalling::UserMediaConnectedResponse resp;
  // The temporary stub lives until the end of this full expression, so the raw pointer stays valid
  // throughout Invoke. The deadline is computed here, giving each call the whole of grpcTimeout_.
  return Invoke(Client().get(), &mediacontroller::mediacontroller::Stub::UserMediaConnected,
                DeadlineAfter(grpcTimeout_), req, &resp, ErrClosed());
}

base::Error MediaControllerGrpcClient::RestartDeadAudiohub(std::string_view eventID, std::string_view audioHubID,
                                                           std::string_view sfuID) const {
  mediacontroller::RestartDeadAudiohubRequest req;
  req.set_eventid(std::string(eventID));
  req.set_audiohubid(std::string(audioHubID));
  // The sfuID argument travels in the request's sfuinitiatorid field.
  req.set_sfuinitiatorid(std::string(sfuID));
  mediacontroller::RestartDeadAudiohubResponse resp;
  return Invoke(Client().get(), &mediacontroller::mediacontroller::Stub::RestartDeadAudiohub,
                DeadlineAfter(grpcTimeout_), req, &resp, ErrClosed());
}

base::Result<std::vector<IceServer>> MediaControllerGrpcClient::GetTechTurns(Deadline deadline,
                                                                             std::string_view offererSFUID,
                                                                             std::string_view toUserSessionID,
                                                                             std::string_view eventID) const {
  mediacontroller::GetTechTurnsSFUOffererRequest req;
  req.set_offerersfuid(std::string(offererSFUID));
  req.set_tousersessionid(std::string(toUserSessionID));
  req.set_eventid(std::string(eventID));
  mediacontroller::GetTechTurnsSFUOffererResponse resp;
  // A non-empty error tests as true, so the response is read only after a successful call.
  if (base::Error err = Invoke(Client().get(), &mediacontroller::mediacontroller::Stub::GetTechTurnsSFUOfferer,
                               deadline, req, &resp, ErrClosed())) {
    return err;
  }
  std::vector<IceServer> servers;
  servers.reserve(static_cast<size_t>(resp.iceservers_size()));
  for (const sfu::IceServers& s : resp.iceservers()) {
    // Copies the strings out, because resp is destroyed on return. A response without servers
    // gives an empty vector, which is a success and not an error.
    servers.push_back(IceServer{{s.urls().begin(), s.urls().end()}, s.username(), s.credential()});
  }
  return servers;
}

base::Result<sfu::ConnectToAnotherSFUResponse> MediaControllerGrpcClient::ConnectToAnotherSFU(
    Deadline deadline, const sfu::ConnectToAnotherSFURequest& request) const {
  sfu::ConnectToAnotherSFUResponse resp;
  if (base::Error err = Invoke(Client().get(), &mediacontroller::mediacontroller::Stub::ConnectToAnotherSFU, deadline,
                               request, &resp, ErrClosed())) {
    return err;
  }
  return resp;
}

base::Result<std::unique_ptr<MediaControllerGrpcClient>> NewMediaControllerGrpcClient(const configs::Config& config,
                                                                                      const logger::Logger& log) {
  const auto& gw = config.mediacontrollerGateway;
  auto creds = ClientCredentials(gw.tls.get(), log);
  if (!creds.ok()) return creds.error();
  std::vector<Endpoint> endpoints;
  // Absent addresses leave the list empty, and Dial then answers with its "no address to dial"
  // error.
  if (gw.addresses) {
    for (const auto& a : *gw.addresses) endpoints.push_back(Endpoint{a.host, a.port});
  }
  // Must be the same condition that ClientCredentials uses. If it were false while TLS is on,
  // PlanDial could put several IP literals behind one target and lose the separate authority of
  // each address.
  const bool tls = gw.tls && gw.tls->isEnabled;
  auto channels = ChannelSet::Dial(endpoints, *creds, tls, KeepaliveArguments(config.grpc.keepalive));
  if (!channels.ok()) return channels.error();
  return std::make_unique<MediaControllerGrpcClient>(*channels, config.grpc.defaultClientTimeout);
}

}  // namespace grpcclients
