#pragma once

// The control server: sfu.Sfu with its 24 methods, each through the deadline
// interceptor and the fault guard, over plaintext or TLS.
//
//   auto server = grpcserver::NewServer(log, cfg, handlers);
//   base::Error err = server->Start();  // blocks while serving

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/grpcServer/interceptors.h"
#include "internal/pkg/grpcServer/sfu_handlers.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/worker_pool.h"

namespace grpcserver {

struct ServerOptions {
  // Most threads that run handlers at once, and how many calls may wait for
  // one beyond that. Handlers that wait (an offer waits for gathering) each
  // hold a thread, so the cap is what bounds concurrent waiting calls.
  size_t workers = 1024;
  size_t queue = 256;
  // Most of gRPC's own threads (its resource quota), which take the calls
  // off the connections and each hold one while its handler runs; 0 leaves
  // them unbounded. A call that finds every thread taken is answered by gRPC
  // itself with RESOURCE_EXHAUSTED "Server Threadpool Exhausted".
  int grpcThreads = 0;
};

// The environment variable that bounds ServerOptions::grpcThreads.
inline constexpr const char* kGrpcThreadsEnv = "GRPC_HANDLER_THREADS";
// gRPC keeps one thread waiting for the next call beside those that serve:
// with fewer than two, every call would be refused.
inline constexpr int kMinGrpcThreads = 2;
inline constexpr int kMaxGrpcThreads = 65536;

// ServerOptions::grpcThreads from the variable's value: unset or empty is 0
// (no bound); anything but a whole number from kMinGrpcThreads to
// kMaxGrpcThreads is an error that names the variable.
base::Result<int> GrpcThreadsFromEnv(const char* value);

class Server {
 public:
  Server(logger::Logger log, std::shared_ptr<const configs::Config> config, std::shared_ptr<SfuHandlers> handlers,
         ServerOptions options = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen, then Serve: returns only with a set-up or serving error (or after
  // Shutdown).
  base::Error Start();

  // Listens on "%s:%d" of grpc.host and grpc.port and starts accepting calls;
  // the result is the bound port (port 0 picks a free one).
  base::Result<int> Listen();
  // Blocks until the server is shut down.
  base::Error Serve();
  // Stops the server; calls in flight are cancelled. Safe from any thread.
  void Shutdown();

 private:
  class Service;

  logger::Logger log_;
  std::shared_ptr<const configs::Config> config_;
  std::shared_ptr<SfuHandlers> handlers_;
  const int grpcThreads_;
  base::WorkerPool pool_;
  std::unique_ptr<DeadlineInterceptor> deadline_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;  // guards server_
  std::unique_ptr<grpc::Server> server_;
};

std::unique_ptr<Server> NewServer(logger::Logger log, std::shared_ptr<const configs::Config> config,
                                  std::shared_ptr<SfuHandlers> handlers, ServerOptions options = {});

// The server's TLS credentials from grpc.tls: one certificate and its key,
// TLS 1.2 at least, no client certificate asked for. The pair is checked here
// (readable, PEM, key matching the certificate) so that a bad pair fails
// start-up rather than every handshake.
base::Result<std::shared_ptr<grpc::ServerCredentials>> loadTLSCredentials(const configs::ServerTLS& tls);

// The address gRPC binds for host and port: an empty host is every interface
// (IPv6 and IPv4).
std::string BindAddress(const std::string& host, int64_t port);

// Why host:port cannot be listened on, found by binding it once more the way
// the server does: "bind: address already in use", "bind: permission
// denied", "lookup x: ..." for a bad address. Empty when it binds now.
std::string ListenFailureCause(const std::string& host, int64_t port);

// Channel arguments that make keepalive.permitWithoutStream take effect: gRPC
// also caps the pings sent without data unless that cap is 0.
std::vector<std::pair<std::string, int>> KeepaliveServerArguments(const configs::KeepAliveConfig& keepalive);

// GRPC_ARG_MAX_CONCURRENT_STREAMS holds an int: 0 ("unlimited") and counts
// beyond its range become the largest value it holds.
int MaxConcurrentStreamsArg(uint32_t configured);

}  // namespace grpcserver
