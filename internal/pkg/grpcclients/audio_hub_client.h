#pragma once

// The client of one event's audio hub (proto.AudioHub), plaintext, with the
// calls the event's audio link, speaker poll and participants make.

#include <memory>
#include <string>
#include <string_view>

#include "audiohub/audiohub.grpc.pb.h"
#include "configs/config.h"
#include "internal/pkg/grpcclients/dial.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace grpcclients {

class AudioHubClient {
 public:
  AudioHubClient(std::shared_ptr<ChannelSet> channels, std::string ip, std::string sfuID, int64_t port,
                 base::Duration grpc_timeout)
      : channels_(std::move(channels)),
        ip_(std::move(ip)),
        sfuID_(std::move(sfuID)),
        port_(port),
        grpcTimeout_(grpc_timeout) {}

  // All but ConnectSFUPC run under grpc.defaultClientTimeout. A failed call
  // returns its status as the error (see status_error.h for the code).
  base::Result<proto::SetEventLiveStateResp> SetEventLive(std::string_view eventID) const;
  base::Error AddUser(std::string_view speakerID, std::string_view userID, std::string_view eventID,
                      signalling::ClientName clientName, bool micState, bool noiseSuppressionState,
                      proto::CodecsEnum audioCodec, uint32_t mixedTrackSSRC) const;
  base::Error DeleteUser(std::string_view speakerID, std::string_view eventID) const;
  base::Error ChangeMicState(std::string_view speakerID, std::string_view eventID, bool state) const;
  base::Error ChangeNoiseSuppressionState(std::string_view speakerID, std::string_view eventID, bool state) const;
  base::Error AddTrack(std::string_view speakerID, std::string_view eventID, uint32_t ssrc, bool isMainTrack) const;
  base::Result<proto::GetActiveVoiceDetectResp> GetVAD(std::string_view eventID) const;
  // Under the caller's deadline; the hub's answer envelope.
  base::Result<std::string> ConnectSFUPC(Deadline deadline, std::string_view eventID, std::string_view offer,
                                         std::string_view sfuID) const;
  // The hub's UDP address: its IP (the one dialled) and the port it answers.
  base::Result<std::string> ConnectSFUDirect(std::string_view eventID, std::string_view ownUDPAddress,
                                             std::string_view sfuID) const;
  // LaunchEvent; a hub that already runs the event is no error.
  base::Error StartEvent(std::string_view eventID) const;

  void CloseConnection() { channels_->Close(); }
  grpc_connectivity_state GetConnectionState() const { return channels_->GetConnectionState(); }
  // "%v:%v" of IP and port.
  std::string GetAddress() const { return ip_ + ":" + std::to_string(port_); }

 private:
  std::unique_ptr<proto::AudioHub::Stub> Stub() const;

  std::shared_ptr<ChannelSet> channels_;
  std::string ip_;
  std::string sfuID_;
  int64_t port_;
  base::Duration grpcTimeout_;
};

// Dials ip:port without waiting for the connection, with the keep-alive of
// grpc.keepalive and grpc.defaultClientTimeout for the calls.
base::Result<std::unique_ptr<AudioHubClient>> NewAudioHubClient(const std::string& ip, const std::string& sfuID,
                                                                int64_t port, const configs::Config& config);

}  // namespace grpcclients
