// The HTTP server's connection handling as a client drives it: bytes that
// arrive in pieces of any size, heads and bodies split anywhere, several
// requests on one kept-alive connection, and a client that stops sending
// halfway. The server must answer each complete request or refuse it with a
// status, never crash, and close the connection once the client has
// finished, whatever the bytes were.
//
// The server is the real one on 127.0.0.1 (its connections belong to one
// epoll thread, its handlers to a small pool, so there is no seam below the
// socket to feed instead). An input is a sequence of pieces, each a length
// byte and that many bytes, sent in order on one new connection with
// TCP_NODELAY; then the client shuts its side and reads until the server
// closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/pkg/router/server.h"

namespace {

using namespace std::chrono_literals;

// How long the server may take to close after the client finished; past
// that the connection has been kept open by bytes that should not hold it.
constexpr auto kCloseWithin = 5s;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  __builtin_trap();
}

int ServerPort() {
  static const int port = [] {
    router::HttpLimits limits;
    limits.maxHeadBytes = 2048;
    limits.maxHeaders = 16;
    limits.maxBodyBytes = 1024;
    limits.headTimeout = 2s;
    limits.idleTimeout = 2s;
    limits.handlerThreads = 2;
    limits.handlerQueue = 8;
    auto srv = router::HttpServer::New(nullptr, limits);
    if (!srv.ok()) __builtin_trap();
    auto& routes = (*srv)->server();
    routes.Get("/check", [](const router::Request&, router::Response& res) { res.status = 204; });
    routes.Get("/echo", [](const router::Request& req, router::Response& res) {
      res.set_content(req.body + req.get_param_value("q"), "text/plain");
    });
    routes.Get("/static/.+", [](const router::Request& req, router::Response& res) {
      res.set_content(req.path, "text/plain");
    });
    routes.Get("/fail", [](const router::Request&, router::Response&) { throw std::runtime_error("handler failed"); });
    auto bound = (*srv)->Bind("127.0.0.1", 0);
    if (!bound.ok()) __builtin_trap();
    // The server lives as long as the process.
    std::thread([s = srv->release()] { (void)s->Serve(); }).detach();
    return *bound;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = ServerPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Each connection comes from another address of 127.0.0.0/8: the server
  // closes first, so every finished connection leaves a TIME_WAIT entry
  // behind, and thousands of runs a second would use up the ports of one
  // source address within the minute those entries last.
  static uint32_t next = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000001u + (next++ % 0xFFFFFDu));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Fail("bind");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // libFuzzer's timer signals may interrupt the call; the connection then
    // goes on by itself.
    if (errno != EINTR) Fail("connect");
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      errno = err;
      Fail("connect");
    }
  }

  // The server may refuse and close before everything is sent: a failed
  // send ends the sending, not the input.
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    ++at;
    ssize_t sent;
    do {
      sent = n > 0 ? ::send(fd, data + at, n, MSG_NOSIGNAL) : 0;
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) break;
    at += n;
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kCloseWithin;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) __builtin_trap();  // the server kept a finished client's connection
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // closed (or reset after a refusal)
    answer.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  // Whatever came back is a sequence of answers.
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
