/*
 * Turns operations on an audio hub into unary gRPC calls. A call copies its arguments into a
 * request, takes a new stub on the next channel of the shared channel set and goes through Invoke,
 * which applies the deadline and turns the status into a base::Error. Calls that need data back
 * return the response, or a part of it, only when that error is empty. Once no channel is
 * available the stub is null, and the call ends with the closed-connection error without reaching
 * the network. The calls are synchronous and block the calling thread.
 */
#include "internal/pkg/grpcclients/audio_hub_client.h"

#include "internal/pkg/grpcclients/status_error.h"

namespace grpcclients {
namespace {

// Built once on first use, which C++ makes thread-safe for a local static, and kept for the life
// of the program, so the reference handed to Invoke stays valid.
const base::Error& ErrClosed() {
  static const base::Error err = base::Error::New("audio hub connection is closed");
  return err;
}

}  // namespace

// Asks for a channel on each call instead of keeping a stub, so closing the channel set affects
// the next call. Callers pass Stub().get() straight into Invoke: the temporary owner lives until
// the full expression ends, which is after the blocking call has returned.
std::unique_ptr<proto::AudioHub::Stub> AudioHubClient::Stub() const {
  auto channel = channels_->Next();
  if (!channel) return nullptr;
  return proto::AudioHub::NewStub(channel);
}

base::Result<proto::SetEventLiveStateResp> AudioHubClient::SetEventLive(std::string_view eventID) const {
  proto::SetEventLiveStateReq req;
  req.set_eventid(std::string(eventID));
  proto::SetEventLiveStateResp resp;
  // The error converts to true on failure, so resp is returned only after a successful call.
  if (auto err = Invoke(Stub().get(), &proto::AudioHub::Stub::SetEventLiveState, DeadlineAfter(grpcTimeout_), req,
                        &resp, ErrClosed())) {
    return err;
  }
  return resp;
}

base::Error AudioHubClient::AddUser(std::string_view speakerID, std::string_view userID, std::string_view eventID,
                                    signalling::ClientName clientName, bool micState, bool noiseSuppressionState,
                                    proto::CodecsEnum audioCodec, uint32_t mixedTrackSSRC) const {
  proto::AttachSpeakerReq req;
  req.set_speakerid(std::string(speakerID));
  req.set_userid(std::string(userID));
  req.set_eventid(std::string(eventID));
  req.set_clientname(clientName);
  req.set_micstate(micState);
  req.set_noisesuppressionstate(noiseSuppressionState);
  req.set_audiocodec(audioCodec);
  req.set_mixedtrackssrc(mixedTrackSSRC);
  // The SFU ID comes from the client's construction here, while the two ConnectSFU calls take it
  // as an argument.
  req.set_sfuid(sfuID_);
  req.set_isspeakeranotheraudiohub(false);
  proto::AttachSpeakerResp resp;
  return Invoke(Stub().get(), &proto::AudioHub::Stub::AttachSpeaker, DeadlineAfter(grpcTimeout_), req, &resp,
                ErrClosed());
}

// Undoes AddUser, naming the speaker by the same speaker and event IDs. The hub's error is passed
// on as it is, whatever its code.
base::Error AudioHubClient::DeleteUser(std::string_view speakerID, std::string_view eventID) const {
  proto::DetachSpeakerReq req;
  req.set_speakerid(std::string(speakerID));
  req.set_eventid(std::string(eventID));
  proto::DetachSpeakerResp resp;
  return Invoke(Stub().get(), &proto::AudioHub::Stub::DetachSpeaker, DeadlineAfter(grpcTimeout_), req, &resp,
                ErrClosed());
}

// Sends the wanted state rather than a toggle, so repeating a call asks for the same result.
base::Error AudioHubClient::ChangeMicState(std::string_view speakerID, std::string_view eventID, bool state) const {
  proto::SetMicStateReq req;
  req.set_speakerid(std::string(speakerID));
  req.set_eventid(std::string(eventID));
  req.set_state(state);
  proto::SetMicStateResp resp;
  return Invoke(Stub().get(), &proto::AudioHub::Stub::SetMicState, DeadlineAfter(grpcTimeout_), req, &resp,
                ErrClosed());
}

base::Error AudioHubClient::ChangeNoiseSuppressionState(std::string_view speakerID, std::string_view eventID,
                                                        bool state) const {
  proto::SetNoiseSuppressionStateReq req;
  req.set_speakerid(std::string(speakerID));
  req.set_eventid(std::string(eventID));
  req.set_state(state);
  proto::SetNoiseSuppressionStateResp resp;
  return Invoke(Stub().get(), &proto::AudioHub::Stub::SetNoiseSuppressionState, DeadlineAfter(grpcTimeout_), req, &resp,
                ErrClosed());
}

base::Error AudioHubClient::AddTrack(std::string_view speakerID, std::string_view eventID, uint32_t ssrc,
                                     bool isMainTrack) const {
  proto::AddTrackReq req;
  req.set_speakerid(std::string(speakerID));
  req.set_eventid(std::string(eventID));
  req.set_ssrctrack(ssrc);
  req.set_ismaintrack(isMainTrack);
  proto::AddTrackResp resp;
  return Invoke(Stub().get(), &proto::AudioHub::Stub::AddTrack, DeadlineAfter(grpcTimeout_), req, &resp, ErrClosed());
}

// The default client timeout bounds the wait, so a caller that polls is held up for at most about
// that long per call.
base::Result<proto::GetActiveVoiceDetectResp> AudioHubClient::GetVAD(std::string_view eventID) const {
  proto::GetActiveVoiceDetectReq req;
  req.set_eventid(std::string(eventID));
  proto::GetActiveVoiceDetectResp resp;
  if (auto err = Invoke(Stub().get(), &proto::AudioHub::Stub::GetActiveVoiceDetect, DeadlineAfter(grpcTimeout_), req,
                        &resp, ErrClosed())) {
    return err;
  }
  return resp;
}

// The deadline is a point in time, not a duration, so a caller can spend one time budget over
// several steps. If it has already passed, the call fails with DEADLINE_EXCEEDED.
base::Result<std::string> AudioHubClient::ConnectSFUPC(Deadline deadline, std::string_view eventID,
                                                       std::string_view offer, std::string_view sfuID) const {
  proto::ConnectSFUPCReq req;
  req.set_eventid(std::string(eventID));
  req.set_sdp(std::string(offer));
  req.set_sfuid(std::string(sfuID));
  proto::ConnectSFUPCResp resp;
  if (auto err = Invoke(Stub().get(), &proto::AudioHub::Stub::ConnectSFUPC, deadline, req, &resp, ErrClosed()))
    return err;
  // The response is a local about to be destroyed, so its SDP string is moved out rather than
  // copied.
  return std::move(*resp.mutable_sdp());
}

base::Result<std::string> AudioHubClient::ConnectSFUDirect(std::string_view eventID, std::string_view ownUDPAddress,
                                                           std::string_view sfuID) const {
  proto::ConnectSFUDirectReq req;
  req.set_eventid(std::string(eventID));
  req.set_sfuudpaddress(std::string(ownUDPAddress));
  req.set_sfuid(std::string(sfuID));
  proto::ConnectSFUDirectResp resp;
  if (auto err = Invoke(Stub().get(), &proto::AudioHub::Stub::ConnectSFUDirect, DeadlineAfter(grpcTimeout_), req, &resp,
                        ErrClosed())) {
    return err;
  }
  // The hub answers with a port only; the host is the IP this client was created with, so that IP
  // must also be reachable for UDP.
  return JoinHostPort(ip_, resp.audiohubudpport());
}

base::Error AudioHubClient::StartEvent(std::string_view eventID) const {
  proto::LaunchReq req;
  req.set_eventid(std::string(eventID));
  proto::LaunchResp resp;
  base::Error err =
      Invoke(Stub().get(), &proto::AudioHub::Stub::LaunchEvent, DeadlineAfter(grpcTimeout_), req, &resp, ErrClosed());
  // Makes starting an event repeatable: a second StartEvent for a running event gets
  // ALREADY_EXISTS from the hub and returns an empty error, meaning success. Other failures go
  // back unchanged.
  if (CodeOf(err) == grpc::StatusCode::ALREADY_EXISTS) return {};
  return err;
}

base::Result<std::unique_ptr<AudioHubClient>> NewAudioHubClient(const std::string& ip, const std::string& sfuID,
                                                                int64_t port, const configs::Config& config) {
  // The set is dialled with a single endpoint and no TLS. If dialling fails, its error is returned
  // and no client is created.
  auto channels = ChannelSet::Dial({Endpoint{ip, port}}, grpc::InsecureChannelCredentials(), false,
                                   KeepaliveArguments(config.grpc.keepalive));
  if (!channels.ok()) return channels.error();
  // The IP and port are kept beside the channels because GetAddress and ConnectSFUDirect build
  // addresses from them.
  return std::make_unique<AudioHubClient>(*channels, ip, sfuID, port, config.grpc.defaultClientTimeout);
}

}  // namespace grpcclients
