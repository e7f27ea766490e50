#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "internal/pkg/router/router.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace router {

struct TLSFiles {
  std::string certFile;
  std::string keyFile;
};

// One HTTP server, plain or TLS, serving the routes installed on it.
class HttpServer {
 public:
  // With tls set, serves HTTPS from those PEM files; a file that cannot be read
  // or does not hold a certificate and its key is an error.
  static base::Result<std::unique_ptr<HttpServer>> New(const TLSFiles* tls);

  httplib::Server& server() { return *server_; }

  // Binds host:port (port 0 takes a free one) and returns the bound port.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves until the server stops; what ended it is returned.
  base::Error Serve();
  // Ends Serve; safe from any thread.
  void Stop();

 private:
  explicit HttpServer(std::unique_ptr<httplib::Server> s);
  std::unique_ptr<httplib::Server> server_;
  std::string address_;
};

// "host:port" as listeners name it, IPv6 hosts bracketed.
std::string JoinHostPort(const std::string& host, int64_t port);

// Serves router on host:port in a background thread; when serving ends for any
// reason (bind failure, unreadable certificate, listener failure) onEnd gets
// the error. onEnd runs on that thread.
void ServeInBackground(std::shared_ptr<Router> router, std::string host, int port, std::optional<TLSFiles> tls,
                       std::function<void(const base::Error&)> onEnd);

}  // namespace router
