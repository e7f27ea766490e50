#pragma once

// The process's one client of the media-controller gateway
// (mediacontroller.mediacontroller), with the four calls the SFU makes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/grpcclients/call.h"
#include "internal/pkg/grpcclients/dial.h"
#include "logger/logger.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace grpcclients {

// One ICE server of an SFU-to-SFU link; the credential is a password.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

class MediaControllerGrpcClient {
 public:
  MediaControllerGrpcClient(std::shared_ptr<ChannelSet> channels, base::Duration grpc_timeout)
      : channels_(std::move(channels)), grpcTimeout_(grpc_timeout) {}

  // Each of these two runs under grpc.defaultClientTimeout.
  base::Error UserMediaConnected(std::string_view eventID, std::string_view userID, std::string_view sessionID) const;
  base::Error RestartDeadAudiohub(std::string_view eventID, std::string_view audioHubID, std::string_view sfuID) const;

  // These run under the caller's deadline.
  base::Result<std::vector<IceServer>> GetTechTurns(Deadline deadline, std::string_view offererSFUID,
                                                    std::string_view toUserSessionID, std::string_view eventID) const;
  base::Result<sfu::ConnectToAnotherSFUResponse> ConnectToAnotherSFU(
      Deadline deadline, const sfu::ConnectToAnotherSFURequest& request) const;

  // A stub for calls made directly; nullptr after Close. Each stub is bound to
  // the channel round robin picked for it.
  std::unique_ptr<mediacontroller::mediacontroller::Stub> Client() const;

  base::Duration grpcTimeout() const { return grpcTimeout_; }
  void Close() { channels_->Close(); }
  grpc_connectivity_state GetConnectionState() const { return channels_->GetConnectionState(); }
  std::vector<std::string> Targets() const { return channels_->Targets(); }

 private:
  std::shared_ptr<ChannelSet> channels_;
  base::Duration grpcTimeout_;
};

// Dials mediacontrollerGateway.addresses without waiting for a connection.
// Fails on a bad TLS file (unreadable, no PEM certificate in the CA file, key
// not matching its certificate), an empty address list or a dial error.
base::Result<std::unique_ptr<MediaControllerGrpcClient>> NewMediaControllerGrpcClient(
    const configs::Config& config, const logger::Logger& log = logger::Logger());

}  // namespace grpcclients
