/*
 * Builds a synchronous gRPC server from the configuration and carries its calls to the handlers.
 * Listen picks credentials, applies limits and starts the server; Serve then waits on it until
 * Shutdown, which may come from another thread, so the server pointer is guarded by a mutex. An
 * incoming call enters the nested service, which wraps the matching handler in the exception guard
 * and passes it to the deadline interceptor. The free functions turn configuration values into
 * what gRPC accepts, and work out why a bind failed, since gRPC itself returns only a null server.
 */
#include "internal/pkg/grpcServer/server.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "proto/tls_files.h"
#include "sfu/sfu.grpc.pb.h"

namespace grpcserver {
namespace {

// The caller's deadline on the steady clock; grpc gives it on the wall clock,
// and "none" as the far future.
base::TimePoint CallerDeadline(const grpc::ServerContext& ctx) {
  // The time left is measured on the wall clock and added to the steady one: a deadline 3 s ahead
  // becomes now + 3 s, and one already past gives a point before now.
  const auto now_wall = std::chrono::system_clock::now();
  const auto wall_deadline = ctx.deadline();
  const auto now = base::SystemClock::Instance().Now();
  // A deadline a year or more ahead counts as none; returning early also keeps the far-future
  // value out of the arithmetic below, where it could overflow.
  if (wall_deadline >= now_wall + std::chrono::hours(24 * 365)) return base::TimePoint::max();
  return now + std::chrono::duration_cast<base::Duration>(wall_deadline - now_wall);
}

}  // namespace

// sfu.Sfu as generated, each method sent through the interceptor chain to the
// handler of the same name.
class Server::Service final : public sfu::Sfu::Service {
 public:
  // deadline is kept by reference, so the interceptor must outlive this service.
  Service(logger::Logger log, const DeadlineInterceptor& deadline, std::shared_ptr<SfuHandlers> handlers)
      : log_(std::move(log)), deadline_(deadline), handlers_(std::move(handlers)) {}

// The lambda holds its own share of the handlers because its task may still run after the call
// returned. The downcasts hold because the interceptor creates its copies with New(), which keeps
// the concrete message type.
#define SFU_SERVICE_METHOD(method, Req, Resp)                                                                     \
  grpc::Status method(grpc::ServerContext* ctx, const Req* req, Resp* resp) override {                            \
    return Call(                                                                                                  \
        *ctx, "/sfu.Sfu/" #method, *req, resp,                                                                    \
        [h = handlers_](const CallContext& c, const google::protobuf::Message& r, google::protobuf::Message* o) { \
          return h->method(c, static_cast<const Req&>(r), static_cast<Resp*>(o));                                 \
        });                                                                                                       \
  }
  SFU_RPC_LIST(SFU_SERVICE_METHOD)
#undef SFU_SERVICE_METHOD

 private:
  grpc::Status Call(const grpc::ServerContext& ctx, const char* full_method, const google::protobuf::Message& req,
                    google::protobuf::Message* resp, UnaryHandler handler) {
    // The name is built by literal concatenation in the macro, for example "/sfu.Sfu/StartEvent".
    UnaryServerInfo info{full_method};
    // The guard runs inside the handler's task, so it owns what it uses.
    UnaryHandler guarded = [log = log_, info, handler = std::move(handler)](
                               const CallContext& c, const google::protobuf::Message& r, google::protobuf::Message* o) {
      return GRPCServerPanicUnaryInterceptor(log, c, r, o, info, handler);
    };
    return deadline_.Intercept(CallerDeadline(ctx), info, req, resp, std::move(guarded));
  }

  logger::Logger log_;
  const DeadlineInterceptor& deadline_;
  std::shared_ptr<SfuHandlers> handlers_;
};

// A bare IPv6 host needs brackets to set its colons apart from the port: "::1" with 50051 gives
// "[::1]:50051", while "[::1]" is not wrapped again.
std::string BindAddress(const std::string& host, int64_t port) {
  if (host.empty()) return fmt::format("[::]:{}", port);
  if (host.find(':') != std::string::npos && host.front() != '[') return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string ListenFailureCause(const std::string& host, int64_t port) {
  std::string name = host;
  // getaddrinfo takes IPv6 literals without brackets, so "[::1]" is looked up as "::1".
  if (name.size() > 1 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (port < 0 || port > 65535) return fmt::format("address {}: invalid port", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null node name this flag yields the wildcard addresses, which is how an empty host is
  // tried.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fmt::format("lookup {}: {}", name, ::gai_strerror(rc));
  }
  std::string cause;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      cause = fmt::format("socket: {}", std::strerror(errno));
      // A family the machine cannot open a socket for does not end the search; the next address is
      // tried.
      continue;
    }
    // Without this option, connections lingering from an earlier run could make the trial bind
    // fail as "address already in use".
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int rc = ::bind(fd, ai->ai_addr, ai->ai_addrlen);
    // Saved at once, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      cause = fmt::format("bind: {}", std::strerror(err));
      break;
    }
  }
  ::freeaddrinfo(found);
  return cause;
}

std::vector<std::pair<std::string, int>> KeepaliveServerArguments(const configs::KeepAliveConfig& keepalive) {
  if (!keepalive.permitWithoutStream) return {{GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0}};
  // The 0 lifts gRPC's cap on pings without data; in the branch above that cap keeps its default.
  return {{GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1}, {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0}};
}

base::Result<int> GrpcThreadsFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  const std::string_view text(value);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit, so "64k" parses as 64 but is
  // refused because end falls short of the text. " 8" fails at its space, "1" is below the
  // minimum, and a number too big for int sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < kMinGrpcThreads || n > kMaxGrpcThreads) {
    // At most 32 characters of the value are quoted, which keeps a long one from flooding the
    // message.
    return base::Errorf("{}: want a whole number from {} to {}, got \"{}\"", kGrpcThreadsEnv, kMinGrpcThreads,
                        kMaxGrpcThreads, text.substr(0, 32));
  }
  return n;
}

int MaxConcurrentStreamsArg(uint32_t configured) {
  // Compared as unsigned before the cast: 3000000000 would not fit an int and becomes 2147483647.
  if (configured == 0 || configured > static_cast<uint32_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(configured);
}

base::Result<std::shared_ptr<grpc::ServerCredentials>> loadTLSCredentials(const configs::ServerTLS& tls) {
  auto pair = protoutil::LoadKeyPair(tls.certFile, tls.keyFile);
  if (!pair.ok()) return pair.error();
  // gRPC's TLS stack negotiates TLS 1.2 at the lowest.
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The private key comes first in gRPC's pair, then the certificate chain.
  options.pem_key_cert_pairs.push_back({pair->private_key, pair->cert_chain});
  auto creds = grpc::SslServerCredentials(options);
  if (!creds) return base::Error::New("tls: cannot build server credentials");
  return creds;
}

Server::Server(logger::Logger log, std::shared_ptr<const configs::Config> config, std::shared_ptr<SfuHandlers> handlers,
               ServerOptions options)
    : log_(std::move(log)),
      config_(std::move(config)),
      handlers_(std::move(handlers)),
      grpcThreads_(options.grpcThreads),
      pool_(options.workers, options.queue) {
  // Order matters: the interceptor refers to pool_ and the service refers to the interceptor, so
  // each must exist before the next is built.
  deadline_ = std::make_unique<DeadlineInterceptor>(log_.Named("deadlineInterceptor"),
                                                    config_->grpc.defaultServerTimeout, pool_);
  service_ = std::make_unique<Service>(log_, *deadline_, handlers_);
}

// Shuts down before the members go. server_ is declared last and so destroyed first, while the
// service, interceptor and pool it depends on still exist.
Server::~Server() { Shutdown(); }

base::Result<int> Server::Listen() {
  const auto& cfg = config_->grpc;
  const std::string address = fmt::format("{}:{}", cfg.host, cfg.port);

  // Plaintext stays in force unless a TLS section is present and enabled.
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (cfg.tls && cfg.tls->isEnabled) {
    auto tls = loadTLSCredentials(*cfg.tls);
    if (!tls.ok()) {
      log_.Errorf("cannot load TLS credentials: {}", tls.error());
      return tls.error();
    }
    creds = *tls;
  }

  grpc::ServerBuilder builder;
  // gRPC writes the bound port here during BuildAndStart; it stays 0 if the bind fails.
  int port = 0;
  builder.AddListeningPort(BindAddress(cfg.host, cfg.port), creds, &port);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, MaxConcurrentStreamsArg(cfg.maxConcurrentStreams));
  // gRPC shares ports (SO_REUSEPORT) by default, which would let a second
  // instance start on a port that is taken and split the calls with the first.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (const auto& [name, value] : KeepaliveServerArguments(cfg.keepalive)) builder.AddChannelArgument(name, value);
  // The quota is attached only for a positive count, so 0 keeps gRPC's own default.
  if (grpcThreads_ > 0) {
    grpc::ResourceQuota quota("grpc-handlers");
    quota.SetMaxThreads(grpcThreads_);
    builder.SetResourceQuota(quota);
  }
  // The builder takes a plain pointer and no ownership, so service_ has to outlive the running
  // server.
  builder.RegisterService(service_.get());
  // Calls can arrive from here on, even before Serve is entered.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::string cause = ListenFailureCause(cfg.host, cfg.port);
    // The second bind may succeed if the port was freed meanwhile; the cause is then empty and
    // "cannot bind" is reported.
    base::Error err = base::Errorf("listen tcp {}: {}", address, cause.empty() ? "cannot bind" : cause);
    log_.Errorf("{}", err);
    if (server) server->Shutdown();
    return err;
  }
  log_.Infof("Start serve GRPC at {}", address);
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  return port;
}

base::Error Server::Serve() {
  grpc::Server* server = nullptr;
  {
    // The lock covers only the read of the pointer. Holding it through Wait would block Shutdown,
    // which needs the same mutex to end that wait.
    std::lock_guard lock(mu_);
    server = server_.get();
  }
  if (server == nullptr) return base::Error::New("grpc server is not listening");
  server->Wait();
  return {};
}

base::Error Server::Start() {
  auto port = Listen();
  if (!port.ok()) return port.error();
  return Serve();
}

// Does nothing before a successful Listen. server_ is kept rather than reset, so the pointer Serve
// is waiting on stays valid.
void Server::Shutdown() {
  std::lock_guard lock(mu_);
  // A deadline of now cancels open calls at once; without one, gRPC would wait for them to finish.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

std::unique_ptr<Server> NewServer(logger::Logger log, std::shared_ptr<const configs::Config> config,
                                  std::shared_ptr<SfuHandlers> handlers, ServerOptions options) {
  return std::make_unique<Server>(std::move(log), std::move(config), std::move(handlers), options);
}

}  // namespace grpcserver
