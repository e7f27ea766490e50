#include "loop/udp_send_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "loop/media_loop.h"

namespace loop {
namespace {

using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A bound loopback socket and its address.
struct UdpSocket {
  Fd fd{socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)};
  sockaddr_in addr{};
  UdpSocket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  // The datagrams that arrive until `want` have or a deadline passes, then
  // whatever else is already queued (a datagram too many shows).
  std::vector<std::string> Drain(size_t want) const {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buf[2048];
    for (;;) {
      ssize_t n = recv(fd.fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n >= 0) {
        got.emplace_back(buf, static_cast<size_t>(n));
        continue;
      }
      if (got.size() >= want || std::chrono::steady_clock::now() >= deadline) break;
      pollfd p{fd.fd, POLLIN, 0};
      poll(&p, 1, 100);
    }
    return got;
  }
};

void Put(UdpSendBatch::Channel& c, const std::string& s) {
  ASSERT_TRUE(c.Queue(reinterpret_cast<const uint8_t*>(s.data()), s.size())) << s;
}

TEST(UdpSendBatch, EachChannelLeavesInOrderWithOneCallPerSocketPerFlushAlsoWhenTheBatchFillsEarly) {
  UdpSocket out, rx_a, rx_b;
  UdpSendBatch batch(4);
  UdpSendBatch::Channel a(batch), b(batch);
  a.SetDestination(out.fd.fd, rx_a.sa(), sizeof(rx_a.addr));
  b.SetDestination(out.fd.fd, rx_b.sa(), sizeof(rx_b.addr));
  // Interleaved as a fan-out writes them; 10 datagrams through 4 slots make
  // the batch flush early twice before the end of the turn.
  for (int i = 0; i < 5; i++) {
    Put(a, "a" + std::to_string(i));
    Put(b, "b" + std::to_string(i));
  }
  EXPECT_EQ(a.queued() + b.queued(), 2u);
  batch.Flush();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(rx_a.Drain(5), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
  EXPECT_EQ(rx_b.Drain(5), (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(batch.datagrams(), 10u);
  // Three flushes (two early, one at the end); both channels share the
  // socket, so one call each.
  EXPECT_EQ(batch.send_calls(), 3u);
  EXPECT_EQ(a.errors() + b.errors(), 0u);
  EXPECT_EQ(a.sent(), 5u);

  // Channels on sockets of their own take a call each.
  UdpSocket other;
  UdpSendBatch::Channel c(batch);
  c.SetDestination(other.fd.fd, rx_a.sa(), sizeof(rx_a.addr));
  Put(a, "a5");
  Put(b, "b5");
  Put(c, "c0");
  batch.Flush();
  EXPECT_EQ(batch.send_calls(), 5u);
  EXPECT_EQ(rx_a.Drain(2), (std::vector<std::string>{"a5", "c0"}));
  EXPECT_EQ(rx_b.Drain(1), (std::vector<std::string>{"b5"}));
}

TEST(UdpSendBatch, RefusedDatagramsAreCountedAndOtherChannelsStillSend) {
  UdpSocket out, rx;
  UdpSendBatch batch;
  UdpSendBatch::Channel good(batch), bad(batch);
  good.SetDestination(out.fd.fd, rx.sa(), sizeof(rx.addr));
  // An IPv6 destination on an IPv4 socket: the kernel refuses each datagram.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = rx.addr.sin_port;
  bad.SetDestination(out.fd.fd, reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
  Put(bad, "x1");
  Put(good, "g1");
  Put(bad, "x2");
  Put(good, "g2");
  batch.Flush();
  EXPECT_EQ(bad.errors(), 2u);
  EXPECT_EQ(bad.sent(), 0u);
  EXPECT_EQ(good.errors(), 0u);
  EXPECT_EQ(rx.Drain(2), (std::vector<std::string>{"g1", "g2"}));
  // The slots came back: a full batch's worth still fits afterwards.
  for (size_t i = 0; i < batch.capacity(); i++) Put(good, "r");
  EXPECT_EQ(good.queued(), batch.capacity());
}

TEST(UdpSendBatch, QueuedDatagramsLeaveBeforeADestinationChangeAndOnDestruction) {
  UdpSocket out, rx1, rx2;
  UdpSendBatch batch;
  {
    UdpSendBatch::Channel c(batch);
    EXPECT_TRUE(c.Reserve().empty());  // detached
    c.SetDestination(out.fd.fd, rx1.sa(), sizeof(rx1.addr));
    Put(c, "one");
    c.SetDestination(out.fd.fd, rx2.sa(), sizeof(rx2.addr));
    Put(c, "two");
    // Reserved but never committed: nothing leaves for it.
    ASSERT_FALSE(c.Reserve().empty());
  }
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(rx1.Drain(1), (std::vector<std::string>{"one"}));
  EXPECT_EQ(rx2.Drain(1), (std::vector<std::string>{"two"}));
  // Too large for a slot.
  UdpSendBatch::Channel c(batch);
  c.SetDestination(out.fd.fd, rx1.sa(), sizeof(rx1.addr));
  std::vector<uint8_t> big(UdpSendBatch::kSlotSize + 1);
  EXPECT_FALSE(c.Queue(big.data(), big.size()));
}

TEST(UdpSendBatch, ALoopSendsWhatATurnQueuedWhenTheTurnEnds) {
  UdpSocket out, rx;
  MediaLoop loop("t");
  std::promise<size_t> queued_in_turn;
  loop.Post([&] {
    auto* c = new UdpSendBatch::Channel(loop.send_batch());
    c->SetDestination(out.fd.fd, rx.sa(), sizeof(rx.addr));
    Put(*c, "p1");
    Put(*c, "p2");
    queued_in_turn.set_value(c->queued());
    // Freed in a later turn, after the end of this one sent its datagrams.
    loop.Post([c] {
      EXPECT_EQ(c->queued(), 0u);
      delete c;
    });
  });
  EXPECT_EQ(queued_in_turn.get_future().get(), 2u);
  EXPECT_EQ(rx.Drain(2), (std::vector<std::string>{"p1", "p2"}));
  std::promise<uint64_t> calls;
  loop.Post([&] { calls.set_value(loop.send_batch().send_calls()); });
  EXPECT_EQ(calls.get_future().get(), 1u);
}

}  // namespace
}  // namespace loop
