#pragma once

// The HTTP server of the operator endpoints. One thread owns every connection
// (non-blocking sockets on epoll, plain or TLS) and reads requests under
// limits and deadlines, so slow or endless senders cost a bounded buffer each
// and never hold up other clients; handlers run on a small pool of their own
// so that one slow answer (a readiness check waiting for Consul) does not
// stop the health probes.
//
//   auto srv = HttpServer::New(nullptr);
//   (*srv)->server().Get("/check", [](const Request&, Response& res) { res.status = 204; });
//   int port = *(*srv)->Bind("127.0.0.1", 0);
//   (*srv)->Serve();  // until Stop()

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace router {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;
  std::string target;   // as sent: path and query, still percent-encoded
  std::string path;     // the target's path, percent-decoded
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::multimap<std::string, std::string> params;  // the query, decoded
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  std::string get_param_value(const std::string& name) const;
};

struct Response {
  int status = -1;  // -1: not set by a handler
  Headers headers;
  std::string body;
  // A regular file sent as the body (in place of body), read as it is sent.
  std::string file;
  size_t file_size = 0;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string get_header_value(const std::string& name) const;
  // Replaces every value of name.
  void set_header(const std::string& name, const std::string& value);
  void set_content(std::string content, const std::string& content_type);
  void set_file(std::string path, size_t size, const std::string& content_type);
  bool has_content() const { return !body.empty() || !file.empty(); }
};

enum class HandlerResponse { Handled, Unhandled };

using Handler = std::function<void(const Request&, Response&)>;
using HandlerWithResponse = std::function<HandlerResponse(const Request&, Response&)>;
using ExceptionHandler = std::function<void(const Request&, Response&, std::exception_ptr)>;

// What the server does with a parsed request, in this order: the pre-routing
// handler (Handled ends there); the first GET route whose pattern matches the
// decoded path (GET routes also answer HEAD), else 404; a handler's
// exception goes to the exception handler; then, for a status of 400 and up,
// the error handler.
class Routes {
 public:
  // pattern is a path, or a path prefix followed by ".*" (anything, also
  // nothing) or ".+" (at least one more character).
  void Get(const std::string& pattern, Handler handler);
  void set_pre_routing_handler(HandlerWithResponse h) { pre_routing_ = std::move(h); }
  void set_error_handler(HandlerWithResponse h) { error_ = std::move(h); }
  void set_exception_handler(ExceptionHandler h) { exception_ = std::move(h); }

  // Answers req; safe to call from several threads at once.
  Response Dispatch(const Request& req) const;

 private:
  struct Route {
    std::string path;
    bool prefix = false;
    bool non_empty_rest = false;
    Handler handler;
    bool Matches(const std::string& p) const;
  };
  std::vector<Route> get_;
  HandlerWithResponse pre_routing_;
  HandlerWithResponse error_;
  ExceptionHandler exception_;
};

struct TLSFiles {
  std::string certFile;
  std::string keyFile;
};

// Bounds on what one connection may send and how long it may take.
struct HttpLimits {
  size_t maxHeadBytes = 16 * 1024;  // request line and headers; beyond: 431
  size_t maxHeaders = 100;          // beyond: 431
  size_t maxBodyBytes = 64 * 1024;  // no route takes a body; beyond: 413
  std::chrono::milliseconds headTimeout{10000};  // from the first byte to the end of the body: 408
  std::chrono::milliseconds idleTimeout{5000};   // a kept-alive connection without a request
  std::chrono::milliseconds writeTimeout{30000};  // an answer that the client does not read
  // Beyond: the connection that has waited longest for its head goes. With the
  // head and body bounds this caps what connections hold at about 160 MiB.
  size_t maxConnections = 2048;
  size_t handlerThreads = 4;
  size_t handlerQueue = 256;  // requests waiting for a handler thread; beyond: 503
};

// One HTTP server, plain or TLS, serving the routes installed on it.
class HttpServer {
 public:
  // With tls set, serves HTTPS from those PEM files; a file that cannot be read
  // or does not hold a certificate and its key is an error.
  static base::Result<std::unique_ptr<HttpServer>> New(const TLSFiles* tls, HttpLimits limits = {});
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Routes& server() { return routes_; }

  // Binds host:port (port 0 takes a free one; an empty host is every
  // interface, IPv6 and IPv4) and returns the bound port.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop; what ended it is returned.
  base::Error Serve();
  // Ends Serve (also one that has not started yet); safe from any thread.
  void Stop();

 private:
  class Loop;
  HttpServer(HttpLimits limits, void* ssl_ctx);

  HttpLimits limits_;
  void* ssl_ctx_;  // SSL_CTX, or null for plain HTTP
  Routes routes_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: Stop and finished handlers wake the loop
  std::atomic<bool> stop_requested_{false};
  std::string address_;
  std::unique_ptr<Loop> loop_;
};

// "host:port" as listeners name it, IPv6 hosts bracketed.
std::string JoinHostPort(const std::string& host, int64_t port);

// Percent-decoding; with plus_as_space '+' becomes a blank (query strings).
// Broken escapes are kept as they are.
std::string DecodeURL(std::string_view in, bool plus_as_space);
// Percent-decoding that refuses a '%' not followed by two hex digits.
std::optional<std::string> DecodeURLStrict(std::string_view in);

// A request head (request line and header lines, without the blank line that
// ends it) as the server reads it. error is 0, or the status that refuses the
// head (400, 413, 431, 501).
struct ParsedHead {
  int error = 0;
  Request req;
  size_t body = 0;  // Content-Length
  bool keep_alive = true;
};
ParsedHead ParseRequestHead(std::string_view head, const HttpLimits& limits);

// Called once the listener is bound, with the host and the port it bound
// (the free port taken for port 0).
using OnListening = std::function<void(const std::string& host, int port)>;

// Serves router on host:port in a background thread; when serving ends for any
// reason (bind failure, unreadable certificate, listener failure) onEnd gets
// the error. onListening and onEnd run on that thread.
class Router;
void ServeInBackground(std::shared_ptr<Router> router, std::string host, int port, std::optional<TLSFiles> tls,
                       std::function<void(const base::Error&)> onEnd, OnListening onListening = nullptr);

}  // namespace router
