#pragma once

// Client connections to the platform's services: keep-alive, plaintext or
// mutual TLS, one or several host:port addresses spread round robin.
// Connections are never awaited: an unreachable peer shows up as failed calls.

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configs/config.h"
#include "logger/logger.h"
#include "pkg/base/result.h"

namespace grpcclients {

struct Endpoint {
  std::string host;  // IP literal (IPv6 without brackets) or host name
  int64_t port = 0;
};

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(const std::string& host, int64_t port);

// Channel arguments of grpc.keepalive: ping interval, ping timeout, pings
// without calls in flight.
grpc::ChannelArguments KeepaliveArguments(const configs::KeepAliveConfig& keepalive);

// Credentials of mediacontrollerGateway.tls: the client certificate and key,
// the CA file as the only trusted roots (it must hold a PEM certificate);
// server verification switched off only when skipTLSVerify is set, which is
// logged as a warning. Plaintext when TLS is off or absent.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(const configs::GatewayTLS* tls,
                                                                          const logger::Logger& log);

// The channels of one peer service. Several IP literals of one family over
// plaintext share one channel ("ipv4:a:1,b:2") whose round_robin policy
// spreads the calls and skips dead backends; otherwise (host names to resolve,
// TLS, whose host check needs each address as its own authority) there is one
// channel per address and calls take them in turn, passing over channels that
// are failing while another is not.
class ChannelSet {
 public:
  static base::Result<std::shared_ptr<ChannelSet>> Dial(const std::vector<Endpoint>& endpoints,
                                                        std::shared_ptr<grpc::ChannelCredentials> creds, bool tls,
                                                        const grpc::ChannelArguments& args);

  // The channel for the next call; nullptr after Close.
  std::shared_ptr<grpc::Channel> Next();
  // The target strings dialled, for logs and tests.
  std::vector<std::string> Targets() const;
  // The state of the first channel (the only one in the common case).
  grpc_connectivity_state GetConnectionState();
  // Drops the channels; calls already made keep theirs until they end.
  void Close();

 private:
  ChannelSet(std::vector<std::shared_ptr<grpc::Channel>> channels, std::vector<std::string> targets)
      : channels_(std::move(channels)), targets_(std::move(targets)) {}

  mutable std::mutex mu_;  // guards channels_
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  const std::vector<std::string> targets_;
  std::atomic<uint64_t> next_{0};
};

// What a multi-address dial turns into (exposed for tests): one target and
// whether the round_robin service config goes with it.
struct DialPlan {
  std::vector<std::string> targets;
  bool round_robin = false;
};
DialPlan PlanDial(const std::vector<Endpoint>& endpoints, bool tls);

}  // namespace grpcclients
