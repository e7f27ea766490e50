#include "internal/pkg/router/server.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace router {

namespace {

base::Error Readable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno != 0 ? errno : ENOENT));
  return {};
}

// The library's default also sets SO_REUSEPORT, which would let a second
// process bind a port already served here and silently split the traffic.
// Only SO_REUSEADDR, so that a restart can bind while old connections linger.
void ExclusiveSocket(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> s) : server_(std::move(s)) {
  server_->set_socket_options(ExclusiveSocket);
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::New(const TLSFiles* tls) {
  if (tls == nullptr) return std::unique_ptr<HttpServer>(new HttpServer(std::make_unique<httplib::Server>()));
  if (auto err = Readable(tls->certFile)) return err;
  if (auto err = Readable(tls->keyFile)) return err;
  auto ssl = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
  if (!ssl->is_valid()) {
    return base::Errorf("tls: failed to load the certificate {} with the key {}", tls->certFile, tls->keyFile);
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(ssl)));
}

base::Result<int> HttpServer::Bind(const std::string& host, int port) {
  address_ = JoinHostPort(host, port);
  errno = 0;
  int bound = port;
  bool ok;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
    ok = bound > 0;
  } else {
    ok = server_->bind_to_port(host, port);
  }
  if (!ok) {
    int e = errno;
    return base::Errorf("listen tcp {}: {}", address_, e != 0 ? std::strerror(e) : "cannot bind");
  }
  address_ = JoinHostPort(host, bound);
  return bound;
}

base::Error HttpServer::Serve() {
  if (!server_->listen_after_bind()) return base::Errorf("serve tcp {}: listener failed", address_);
  return base::Errorf("http: Server closed");
}

void HttpServer::Stop() { server_->stop(); }

void ServeInBackground(std::shared_ptr<Router> router, std::string host, int port, std::optional<TLSFiles> tls,
                       std::function<void(const base::Error&)> onEnd) {
  std::thread([router = std::move(router), host = std::move(host), port, tls = std::move(tls),
               onEnd = std::move(onEnd)] {
    auto srv = HttpServer::New(tls ? &*tls : nullptr);
    if (!srv.ok()) return onEnd(srv.error());
    router->Install((*srv)->server());
    auto bound = (*srv)->Bind(host, port);
    if (!bound.ok()) return onEnd(bound.error());
    onEnd((*srv)->Serve());
  }).detach();
}

}  // namespace router
