/*
 * Turns configuration into gRPC channels and hands them out call by call. ClientCredentials and
 * KeepaliveArguments prepare what ChannelSet::Dial needs; Dial checks the addresses, lets PlanDial
 * choose between one balanced channel and one channel per address, and creates them. Next then
 * picks a channel under the mutex that Close also takes, so after Close there is nothing left to
 * pick. The tls flag given to Dial has to agree with the credentials, since PlanDial sees only the
 * flag.
 */
#include "internal/pkg/grpcclients/dial.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <chrono>
#include <climits>

#include "proto/tls_files.h"

namespace grpcclients {
namespace {

enum class Family { kNone, kV4, kV6 };

// inet_pton returns 1 only for a well-formed address, so a host name such as mc-a falls through to
// kNone. The 16 bytes hold the larger IPv6 form; the parsed bytes themselves are not used.
Family LiteralFamily(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return Family::kV4;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return Family::kV6;
  return Family::kNone;
}

// Clamps to 1..INT_MAX because channel arguments are ints. The cast truncates, so 1500 ms stays
// 1500, while a duration under a millisecond becomes 0 and is raised to 1, as are zero and
// negative ones.
int MillisArg(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

constexpr const char* kRoundRobinConfig = R"({"loadBalancingConfig": [{"round_robin":{}}]})";

}  // namespace

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

grpc::ChannelArguments KeepaliveArguments(const configs::KeepAliveConfig& keepalive) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, MillisArg(keepalive.time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, MillisArg(keepalive.timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keepalive.permitWithoutStream ? 1 : 0);
  // Without this gRPC stops pinging an idle connection after two pings, and
  // permitting pings without calls would have no effect.
  if (keepalive.permitWithoutStream) args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return args;
}

base::Result<std::shared_ptr<grpc::ChannelCredentials>> ClientCredentials(const configs::GatewayTLS* tls,
                                                                          const logger::Logger& log) {
  if (tls == nullptr || !tls->isEnabled) return grpc::InsecureChannelCredentials();
  auto pair = protoutil::LoadKeyPair(tls->clientCertFile, tls->clientKeyFile);
  if (!pair.ok()) return pair.error();
  auto roots = protoutil::LoadCertPool(tls->caCertFile);
  if (!roots.ok()) return roots.error();

  if (!tls->skipTLSVerify) {
    grpc::SslCredentialsOptions options;
    // Moving out of roots and pair is possible because this branch returns; the path below reads
    // both again.
    options.pem_root_certs = std::move(*roots);
    options.pem_private_key = std::move(pair->private_key);
    options.pem_cert_chain = std::move(pair->cert_chain);
    return grpc::SslCredentials(options);
  }
  // Anyone on the path can then pose as the media controller.
  log.Warnf("TLS verification of the server certificate is switched off (skipTLSVerify)");
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      *roots, std::vector<grpc::experimental::IdentityKeyCertPair>{{pair->private_key, pair->cert_chain}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  // The provider only supplies the material; these two watches make the channel use its roots and
  // present its client certificate.
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  // Chain verification, the per-call host check and the certificate verifier are separate
  // settings. Without the no-op verifier gRPC would fall back to its own host name check.
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  auto creds = grpc::experimental::TlsCredentials(options);
  if (!creds) return base::Error::New("tls: cannot build client credentials");
  return creds;
}

DialPlan PlanDial(const std::vector<Endpoint>& endpoints, bool tls) {
  DialPlan plan;
  if (endpoints.size() > 1 && !tls) {
    const Family family = LiteralFamily(endpoints.front().host);
    // A host name in front makes this false from the start, and one address of the other family
    // turns it false in the loop.
    bool same = family != Family::kNone;
    for (const auto& e : endpoints) same = same && LiteralFamily(e.host) == family;
    if (same) {
      // The scheme makes gRPC take the list as ready addresses, with no DNS lookup.
      std::string target = family == Family::kV4 ? "ipv4:" : "ipv6:";
      for (size_t i = 0; i < endpoints.size(); ++i) {
        if (i > 0) target += ',';
        target += JoinHostPort(endpoints[i].host, endpoints[i].port);
      }
      plan.targets.push_back(std::move(target));
      plan.round_robin = true;
      return plan;
    }
  }
  for (const auto& e : endpoints) plan.targets.push_back(JoinHostPort(e.host, e.port));
  return plan;
}

base::Result<std::shared_ptr<ChannelSet>> ChannelSet::Dial(const std::vector<Endpoint>& endpoints,
                                                           std::shared_ptr<grpc::ChannelCredentials> creds, bool tls,
                                                           const grpc::ChannelArguments& args) {
  if (endpoints.empty()) return base::Error::New("no address to dial");
  // One bad address fails the whole dial before any channel exists. Ports must lie in 1..65535.
  for (const auto& e : endpoints) {
    if (e.host.empty() || e.port <= 0 || e.port > 65535) {
      return base::Errorf("invalid address {}", JoinHostPort(e.host, e.port));
    }
  }
  DialPlan plan = PlanDial(endpoints, tls);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (const auto& target : plan.targets) {
    // Each channel gets its own copy, so the caller's arguments stay unchanged. Without the
    // service config gRPC would use pick_first and keep to a single address of the list.
    grpc::ChannelArguments channel_args = args;
    if (plan.round_robin) channel_args.SetServiceConfigJSON(kRoundRobinConfig);
    auto channel = grpc::CreateCustomChannel(target, creds, channel_args);
    if (!channel) return base::Errorf("dial {}: cannot create channel", target);
    channels.push_back(std::move(channel));
  }
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<ChannelSet>(new ChannelSet(std::move(channels), std::move(plan.targets)));
}

std::shared_ptr<grpc::Channel> ChannelSet::Next() {
  std::lock_guard lock(mu_);
  if (channels_.empty()) return nullptr;
  const size_t n = channels_.size();
  const uint64_t start = next_.fetch_add(1, std::memory_order_relaxed);
  if (n == 1) return channels_.front();
  // Starts at the channel whose turn it is and walks round once. With three channels and start 4
  // the order is 1, 2, 0; if all are failing, channel 1 is returned anyway and its call reports
  // the error. Asking for the state with true also wakes an idle channel.
  for (size_t i = 0; i < n; ++i) {
    auto& ch = channels_[(start + i) % n];
    if (ch->GetState(/*try_to_connect=*/true) != GRPC_CHANNEL_TRANSIENT_FAILURE) return ch;
  }
  return channels_[start % n];
}

// Needs no lock: targets_ is const and outlives Close.
std::vector<std::string> ChannelSet::Targets() const { return targets_; }

grpc_connectivity_state ChannelSet::GetConnectionState() {
  std::lock_guard lock(mu_);
  if (channels_.empty()) return GRPC_CHANNEL_SHUTDOWN;
  // Passing false only reads the state and does not start a connection.
  return channels_.front()->GetState(false);
}

void ChannelSet::Close() {
  std::lock_guard lock(mu_);
  channels_.clear();
}

}  // namespace grpcclients
