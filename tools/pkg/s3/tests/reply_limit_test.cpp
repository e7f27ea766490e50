// The client against a store that answers with more than it should: a small
// HTTP server of the test's own on 127.0.0.1 that sends a body of a chosen
// size (or one with no end in sight) to every request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/pkg/s3/s3.h"

namespace s3 {
namespace {

class OversizedStore {
 public:
  OversizedStore() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OversizedStore() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  // What every later request is answered with.
  void Answer(int status, size_t body_size) {
    status_ = status;
    body_size_ = body_size;
  }
  // Body bytes the last answer got out before the client hung up, once
  // answers have been given.
  size_t SentOnceServed(size_t answers) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served_ < answers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(served_, answers);
    return sent_;
  }

  Options ClientOptions() const {
    Options o;
    o.endpoint = "127.0.0.1:" + std::to_string(port_);
    o.accessKey = "access";
    o.secretKey = "secret";
    return o;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request head; the calls here send no body.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t size = body_size_;
      const std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) +
                                " X\r\nContent-Type: application/xml\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n";
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::vector<char> chunk(64 * 1024, 'x');
      size_t sent = 0;
      while (sent < size) {
        const ssize_t n = send(c, chunk.data(), std::min(chunk.size(), size - sent), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client stopped reading
        sent += static_cast<size_t>(n);
      }
      close(c);
      sent_ = sent;
      ++served_;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{200};
  std::atomic<size_t> body_size_{0};
  std::atomic<size_t> sent_{0};
  std::atomic<size_t> served_{0};
};

TEST(S3ReplyLimit, ReplyBodiesPastTheirLimitAreRefusedWithoutReadingOn) {
  OversizedStore store;
  auto client = Client::New(store.ClientOptions());
  ASSERT_TRUE(client.ok()) << client.error().message();
  constexpr size_t kEndless = 1024 * 1024 * 1024;
  struct Case {
    const char* name;
    int status;
    size_t body;
    bool get_object;  // GetObject with a limit of 1000 bytes, else a bucket listing
    bool ok;
  };
  const Case cases[] = {
      {"listing at the limit", 200, kMaxReplySize, false, true},
      {"listing a byte past it", 200, kMaxReplySize + 1, false, false},
      {"error reply with no end", 500, kEndless, false, false},
      {"object at its limit", 200, 1000, true, true},
      {"object a byte past it", 200, 1001, true, false},
  };
  size_t answers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++answers;
    store.Answer(c.status, c.body);
    const std::string limit = std::to_string(c.get_object ? 1000 : kMaxReplySize);
    if (c.get_object) {
      auto got = (*client)->GetObject("dumps", "object", 1000);
      if (c.ok) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->size(), c.body);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().message().find("reply body larger than " + limit + " bytes"), std::string::npos)
            << got.error().message();
      }
      continue;
    }
    auto r = (*client)->Do("GET", "/dumps", "uploads=");
    // The client hangs up as soon as the limit is passed.
    if (c.body == kEndless) {
      EXPECT_LT(store.SentOnceServed(answers), kEndless / 2);
    }
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body.size(), c.body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find("reply body larger than " + limit + " bytes"), std::string::npos)
          << r.error().message();
    }
  }
}

}  // namespace
}  // namespace s3
