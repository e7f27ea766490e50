/*
 * Drives HttpServer mostly through raw sockets, so that malformed, oversized, unfinished and
 * pipelined requests reach it byte for byte. Dial, SendAll and ReadUntilClosed make up one
 * exchange, and ServerTest runs a server with chosen limits on its own thread. A separate test
 * puts a full router beside hundreds of slow connections and times its probes, and a table covers
 * URL decoding.
 */
#include "internal/pkg/router/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/pkg/router/router.h"

namespace router {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected loopback socket, or -1.
int Dial(int port, int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // The descriptor is closed here because the caller gets just -1 and could not close it.
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take just part of the data, so the sent prefix is cut off and the rest goes round
// again.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // kill the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close first; what it answered is read next
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What the server sends until it closes the connection; `closed` tells
// whether it did before the deadline.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out;
  *closed = false;
  // A fixed point in time, so a server that sends a little now and then cannot stretch the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check above decides whether time
    // is up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Answers of the server's own routes.
class ServerTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits = {}, const std::string& host = "127.0.0.1") {
    auto srv = HttpServer::New(nullptr, limits);
    ASSERT_TRUE(srv.ok());
    server_ = std::move(srv).value();
    server_->server().Get("/check", [](const Request&, Response& res) { res.status = 204; });
    // Joins path, decoded q and body with bars, so one search in the answer checks all three.
    server_->server().Get("/echo", [](const Request& req, Response& res) {
      res.set_content(req.path + "|" + req.get_param_value("q") + "|" + req.body, "text/plain");
    });
    auto port = server_->Bind(host, 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // The server is null if a test never got through creating it, and the thread is not joinable
    // if Bind failed. Stop comes first because the thread stays in Serve until then.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, RefusedRequestsGetTheirStatusAndTheConnectionCloses) {
  HttpLimits limits;
  limits.maxHeadBytes = 1024;
  limits.maxHeaders = 4;
  limits.maxBodyBytes = 100;
  Start(limits);
  // Several cases pass their limit by one: five headers against four, a length of 101 against 100.
  // That body is never sent, so the refusal must rest on the declared length.
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"request line beyond the head limit", "GET /" + std::string(4 << 20, 'a'), "HTTP/1.1 431 "},
      {"head beyond the limit", "GET /check HTTP/1.1\r\nX: " + std::string(2000, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"too many headers", "GET /check HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n\r\n", "HTTP/1.1 431 "},
      {"body beyond the limit", "GET /check HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 "},
      {"body of unknown length", "GET /check HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"two lengths", "GET /check HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 "},
      {"length that is not a number", "GET /check HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"folded header", "GET /check HTTP/1.1\r\nA: 1\r\n  more\r\n\r\n", "HTTP/1.1 400 "},
      {"no version", "GET /check\r\n\r\n", "HTTP/1.1 400 "},
      {"unknown version", "GET /check HTTP/2.0\r\n\r\n", "HTTP/1.1 400 "},
      {"target that is not a path", "GET check HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    bool closed = false;
    const std::string got = ReadUntilClosed(fd, 30s, &closed);
    ::close(fd);
    // A shorter answer gives a shorter substring, so an empty reply fails the comparison and does
    // not throw.
    EXPECT_EQ(got.substr(0, std::string_view(c.status).size()), c.status) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServerTest, BodyOfAGetIsNotReadAsTheNextRequest) {
  Start();
  const int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  // This body is a complete request of 25 bytes. Content-Length must keep it attached to the first
  // request.
  const std::string smuggled = "GET /nothing HTTP/1.1\r\n\r\n";
  // Two requests go out back to back on one connection. In the query, a+b%21 decodes to "a b!",
  // and the second request asks for the close that ends the read.
  SendAll(fd, "GET /echo?q=a+b%21 HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                  smuggled + "GET /check HTTP/1.1\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string got = ReadUntilClosed(fd, 30s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  const std::string first = "HTTP/1.1 200 OK\r\n";
  ASSERT_EQ(got.substr(0, first.size()), first) << got;
  EXPECT_NE(got.find("/echo|a b!|" + smuggled), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << got;
  // Had the body been parsed as a request, /nothing would have brought a 404.
  EXPECT_EQ(got.find("404"), std::string::npos) << got;
}

TEST_F(ServerTest, RequestsThatDoNotArriveInTimeAreClosed) {
  HttpLimits limits;
  limits.headTimeout = 300ms;
  limits.idleTimeout = 300ms;
  Start(limits);
  // A head or body that was begun gets 408 before the close, a finished request gets its 204 and
  // is closed once idle, and a silent connection is expected to be closed too.
  const struct {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"head never ends", "GET /check HTTP/1.1\r\nX-Slow: ", "HTTP/1.1 408 "},
      {"body never ends", "GET /check HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", "HTTP/1.1 408 "},
      {"idle after an answer", "GET /check HTTP/1.1\r\n\r\n", "HTTP/1.1 204 "},
      {"nothing sent", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.sent);
    bool closed = false;
    // The 30 seconds are a ceiling for slow machines; the limits under test are 300 ms.
    const std::string got = ReadUntilClosed(fd, 30s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
  }
}

TEST_F(ServerTest, EmptyHostListensOnEveryInterface) {
  Start({}, "");
  // Both families dial the same port, so the one listener has to take IPv4 and IPv6. The host
  // needs an IPv6 loopback address.
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const int fd = Dial(port_, family);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /check HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string got = ReadUntilClosed(fd, 30s, &closed);
    ::close(fd);
    // Thirteen is the length of the expected prefix, with its trailing space.
    EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 204 ") << got;
  }
}

TEST_F(ServerTest, FullServerDropsTheOldestUnfinishedRequest) {
  HttpLimits limits;
  limits.maxConnections = 3;
  Start(limits);
  std::vector<int> slow;
  // Each request lacks the blank line that ends its head, so these three fill the server with
  // unfinished requests.
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Dial(port_));
    SendAll(slow.back(), "GET /check HTTP/1.1\r\n");
  }
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  // The fourth connection gets in because the server gives up slow[0], the one opened first.
  auto res = client.Get("/check");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 204);
  bool closed = false;
  (void)ReadUntilClosed(slow[0], 30s, &closed);
  EXPECT_TRUE(closed);
  for (int fd : slow) ::close(fd);
}

// Slow senders (a byte a second each, the classic way to starve a threaded
// server) must not keep the probes from being answered promptly.
TEST(SlowClients, HealthAndMetricsAnswerWithinASecondWhileFiveHundredSocketsTrickle) {
  constexpr int kSlow = 500;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Both ends of each connection live in this process, so 500 sockets take 1000 descriptors, and
  // 200 more are asked for everything else.
  if (rl.rlim_cur < 2 * kSlow + 200) {
    // The soft limit cannot be raised past the hard one.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kSlow + 200);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::getrlimit(RLIMIT_NOFILE, &rl);
  ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(2 * kSlow + 100)) << "not enough file descriptors for the test";

  auto cfg = std::make_shared<configs::Config>();
  metrics::Registry registry;
  RouterOptions opts;
  opts.registry = &registry;
  std::ostringstream logs;
  auto router = NewRouter(logger::Logger::ForTest(logs), cfg, nullptr, opts);
  ASSERT_TRUE(router.ok());
  auto srv = HttpServer::New(nullptr);
  ASSERT_TRUE(srv.ok());
  (*router)->Install((*srv)->server());
  const int port = *(*srv)->Bind("127.0.0.1", 0);
  std::thread serving([&] { (void)(*srv)->Serve(); });

  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = Dial(port);
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
    // The header line is left open, so each later "a" lengthens its value and the head never ends.
    SendAll(fd, "GET /api/v1/health HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> done{false};
  // The vector is complete before this thread starts and is not changed while it runs, so it needs
  // no lock.
  std::thread trickle([&] {
    while (!done.load()) {
      for (int fd : slow) SendAll(fd, "a");
      // Ten short sleeps in place of one second let the thread notice the end within about 100 ms.
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(100ms);  // the attack's pace
    }
  });

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  client.set_read_timeout(1s);
  client.set_write_timeout(1s);
  for (int round = 0; round < 5; ++round) {
    for (const char* path : {"/api/v1/health", "/metrics", "/healthCheck"}) {
      SCOPED_TRACE(path);
      const auto start = Clock::now();
      auto res = client.Get(path);
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_LT(Clock::now() - start, 1s);
      // The probes answer 200 or 204, so the check is for the range.
      EXPECT_LT(res->status, 300);
    }
  }
  done = true;
  // Joined before the sockets are closed, or the thread could write to a descriptor number that
  // has been reused.
  trickle.join();
  for (int fd : slow) ::close(fd);
  (*srv)->Stop();
  serving.join();
}

// An escape that is incomplete or not hexadecimal stays as it is. A plus becomes a space just when
// asked for, and %00 becomes a real zero byte, hence the expected string built with a length.
TEST(DecodeURL, Table) {
  const struct {
    const char* in;
    bool plus;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"}, {"a+b", false, "a+b"}, {"a+b", true, "a b"}, {"%2e%2E", false, ".."},
      {"%zz", false, "%zz"},   {"%4", false, "%4"},   {"%", false, "%"},    {"%00", false, std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeURL(c.in, c.plus), c.out) << c.in;
}

}  // namespace
}  // namespace router
