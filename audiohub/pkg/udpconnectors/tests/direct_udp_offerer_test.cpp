#include "audiohub/pkg/udpconnectors/direct_udp_offerer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "audiohub/pkg/tools/udp.h"
#include "audiohub/pkg/udpconnectors/tests/fakes.h"

namespace udpconnectors {
namespace {

using testing::Mixed;
using testing::RecordingWriter;
using testing::WireHeader;

template <typename F>
bool Eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::yield();
  }
  return f();
}

int LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A UDP socket bound to an ephemeral port of a loopback address.
tools::UDPSocket BoundSocket(const char* ip) {
  tools::UDPSocket s(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  EXPECT_EQ(bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << ip;
  return s;
}

// The hub on loopback: it reads the SFU's packets on its media socket and,
// like a real hub, sends its mixes from a socket of its own.
struct FakeHub {
  tools::UDPSocket sock = BoundSocket("127.0.0.1");
  tools::UDPSocket mixes = BoundSocket("127.0.0.1");
  int port = 0;
  FakeHub() {
    port = LocalPort(sock.fd());
    timeval tv{10, 0};
    setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  void SendTo(int sfu_port, const std::vector<uint8_t>& m) const { SendFrom(mixes.fd(), sfu_port, m); }
  static void SendFrom(int fd, int sfu_port, const std::vector<uint8_t>& m) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(sfu_port));
    ASSERT_EQ(sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(m.size()));
  }
};

class DirectUDPOffererTest : public ::testing::Test {
 protected:
  // What the loop still runs for a stopped connector (its teardown) has run
  // before the test's objects go.
  void TearDown() override { Flush(); }
  void Flush() {
    std::promise<void> ran;
    loop_.Post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  std::shared_ptr<DirectUDPOfferer> Create() {
    auto c = CreateDirectUDPOfferer(log_, *pool_, loop_, clock_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }
  // A connector whose socket fails every read from the start: the loop is
  // held until the socket is broken, so that the first thing it watches is
  // the broken one.
  std::shared_ptr<DirectUDPOfferer> CreateBroken();
  size_t LogLines(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<logger::MemorySink> sink_ = std::make_shared<logger::MemorySink>();
  logger::Logger log_ = logger::Logger::ForTest(sink_);
  std::unique_ptr<portgetter::FreePortGetter> pool_ = portgetter::New(42000, 42100, 1);
  base::ManualClock clock_;
  loop::MediaLoop loop_{"hub-links"};  // first to go, with what it runs
};

TEST_F(DirectUDPOffererTest, PacketsGoToTheHubAndMixesComeBackOnlyFromIt) {
  auto c = Create();
  ASSERT_TRUE(c);
  EXPECT_GE(c->port(), 42000);
  EXPECT_LT(c->port(), 42100);
  rtp::Header h;
  h.ssrc = 5;
  h.sequence_number = 77;
  const std::vector<uint8_t> opus = {1, 2, 3, 4};
  EXPECT_EQ(c->WriteRTP(h, opus).message(), "nil writerToAnswerer");

  FakeHub hub;
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(c->AddRemoteWriter(9, w));
  // Before the hub's address is known, nothing is read from anyone.
  hub.SendTo(c->port(), Mixed(1, {WireHeader(9, 1)}, {0xAA}));
  ASSERT_TRUE(Eventually([&] { return c->ForeignDatagrams() == 1; }));

  ASSERT_FALSE(c->InitConnToAudiohub(hub.address()));
  ASSERT_FALSE(c->WriteRTP(h, opus));
  uint8_t buf[64];
  ASSERT_EQ(recv(hub.sock.fd(), buf, sizeof(buf), 0), 16);
  auto parsed = rtp::PacketView::Parse({buf, 16});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->ssrc(), 5u);
  EXPECT_EQ(parsed->sequence_number(), 77);
  EXPECT_EQ(std::vector<uint8_t>(parsed->payload().begin(), parsed->payload().end()), opus);

  // Another IP is not the hub, whatever its port; the hub's IP is, from
  // any of its ports (its mixes leave from a socket other than the one the
  // SFU writes to).
  ASSERT_NE(LocalPort(hub.mixes.fd()), hub.port);
  tools::UDPSocket other = BoundSocket("127.0.0.2");
  FakeHub::SendFrom(other.fd(), c->port(), Mixed(1, {WireHeader(9, 2)}, {0xBB}));
  for (uint16_t seq = 10; seq < 19; ++seq) hub.SendTo(c->port(), Mixed(1, {WireHeader(9, seq)}, {0xCC}));
  FakeHub::SendFrom(hub.sock.fd(), c->port(), Mixed(1, {WireHeader(9, 19)}, {0xCC}));
  ASSERT_TRUE(Eventually([&] { return w->got().size() == 10 && c->DatagramsRead() == 12; }));
  EXPECT_EQ(c->ForeignDatagrams(), 2u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(w->got()[i].seq, 10 + i);

  c->Stop();
  EXPECT_TRUE(c->WriteRTP(h, opus).Is(ErrConnectorStopped()));
  EXPECT_EQ(LogLines("DirectUDPOfferer stopped"), 1u);
  c->Stop();
  EXPECT_EQ(LogLines("DirectUDPOfferer stopped"), 1u);
  EXPECT_EQ(LogLines("error read from listenerFromAnswerer"), 0u);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every event has a connector; they are all read on the one loop they share,
// so the process's threads do not grow with events.
TEST_F(DirectUDPOffererTest, ConnectorsShareTheirLoopAndAddNoThreads) {
  FakeHub hub;
  Flush();
  const size_t threads = ThreadCount();
  std::vector<std::shared_ptr<DirectUDPOfferer>> cs;
  std::vector<std::shared_ptr<RecordingWriter>> ws;
  for (int i = 0; i < 16; ++i) {
    cs.push_back(Create());
    ASSERT_TRUE(cs.back());
    ASSERT_FALSE(cs.back()->InitConnToAudiohub(hub.address()));
    ws.push_back(std::make_shared<RecordingWriter>());
    ASSERT_FALSE(cs.back()->AddRemoteWriter(7, ws.back()));
  }
  for (int i = 0; i < 16; ++i) hub.SendTo(cs[i]->port(), Mixed(1, {WireHeader(7, static_cast<uint16_t>(i))}, {0xEE}));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(Eventually([&] { return ws[i]->got().size() == 1; })) << i;
    EXPECT_EQ(ws[i]->got()[0].seq, i);
  }
  EXPECT_EQ(ThreadCount(), threads);
  std::vector<std::weak_ptr<DirectUDPOfferer>> weak(cs.begin(), cs.end());
  for (auto& c : cs) c->Stop();
  cs.clear();
  // The loop lets go of a task's captures once its batch of tasks is over,
  // which may be after the flush has been seen.
  EXPECT_TRUE(Eventually([&] { return std::all_of(weak.begin(), weak.end(), [](auto& w) { return w.expired(); }); }));
}

TEST_F(DirectUDPOffererTest, LongDatagramIsReadAsItsFirst10240Bytes) {
  auto c = Create();
  ASSERT_TRUE(c);
  FakeHub hub;
  ASSERT_FALSE(c->InitConnToAudiohub(hub.address()));
  auto w = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(c->AddRemoteWriter(1, w));
  // 200 headers of 48 bytes, then a payload that runs 100 bytes past the cut.
  std::vector<std::vector<uint8_t>> headers(200, WireHeader(1, 1, 1, 0, std::vector<uint8_t>(32, 0)));
  std::vector<uint8_t> payload(kMaxHubDatagram - 1 - 200 * 48 + 100, 0x5A);
  hub.SendTo(c->port(), Mixed(200, headers, payload));
  ASSERT_TRUE(Eventually([&] { return w->got().size() == 200; }));
  EXPECT_EQ(w->got()[0].payload.size(), payload.size() - 100);
  c->Stop();
}

TEST_F(DirectUDPOffererTest, PortsComeFromThePoolAndGoBack) {
  pool_ = portgetter::New(42200, 42202, 1);
  auto a = Create();
  auto b = Create();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), b->port());
  auto third = CreateDirectUDPOfferer(log_, *pool_, loop_, clock_);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "no free udp port in range 42200 to 42202");
  const int freed = a->port();
  a->Stop();
  // The port is bound until the reader has closed it; the pool then hands
  // it out again.
  std::shared_ptr<DirectUDPOfferer> again;
  ASSERT_TRUE(Eventually([&] {
    auto r = CreateDirectUDPOfferer(log_, *pool_, loop_, clock_);
    if (r.ok()) again = *r;
    return r.ok();
  }));
  EXPECT_EQ(again->port(), freed);
  again->Stop();
  b->Stop();
}

// Pools of several processes (here: several pools) probe the same range
// at once; a port another one binds between our probe and our bind is
// skipped, so every connector gets a port of its own.
TEST_F(DirectUDPOffererTest, PortTakenBetweenProbeAndBindIsSkipped) {
  constexpr int kPools = 8;
  for (int round = 0; round < 25; ++round) {
    std::vector<std::unique_ptr<portgetter::FreePortGetter>> pools;
    for (int i = 0; i < kPools; ++i) pools.push_back(portgetter::New(42300, 42340, 1));
    std::vector<base::Result<std::shared_ptr<DirectUDPOfferer>>> got(kPools, base::Error::New("not run"));
    std::latch start(kPools);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPools; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = CreateDirectUDPOfferer(log_, *pools[i], loop_, clock_);
      });
    }
    for (auto& t : threads) t.join();
    std::vector<int> ports;
    for (auto& r : got) {
      ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().message();
      ports.push_back((*r)->port());
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
    for (auto& r : got) (*r)->Stop();
    Flush();
    // Every teardown has closed its socket before the next round probes.
    ASSERT_TRUE(Eventually([&] {
      return std::all_of(ports.begin(), ports.end(), [](int p) { return portgetter::PortIsFree(p); });
    }));
  }
}

// Makes every read of the connector's listening socket fail: its descriptor
// then names a TCP socket that was never connected, which polls as hung up
// and refuses every read with ENOTCONN.
::testing::AssertionResult BreakListener(const DirectUDPOfferer& c) {
  int fd = -1;
  for (int i = 3; i < 1024 && fd < 0; ++i) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(i, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM && LocalPort(i) == c.port()) fd = i;
  }
  if (fd < 0) return ::testing::AssertionFailure() << "no socket on port " << c.port();
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = tcp >= 0 && dup2(tcp, fd) == fd;
  close(tcp);
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "dup2: " << std::strerror(errno);
}

std::shared_ptr<DirectUDPOfferer> DirectUDPOffererTest::CreateBroken() {
  // The loop's task touches nothing of this frame once it has said it holds
  // the loop: the frame may be gone by the time it goes on.
  std::promise<void> release;
  std::promise<void> held;
  std::future<void> holding = held.get_future();
  std::shared_future<void> go = release.get_future().share();
  loop_.Post([&held, go] {
    held.set_value();
    go.wait();
  });
  holding.wait();
  auto c = Create();
  EXPECT_TRUE(c && BreakListener(*c));
  release.set_value();
  return c;
}

// A socket that keeps failing is retried on the scheduler's timer with
// growing waits, never in a tight loop; in the end the connector stops,
// having warned once.
TEST_F(DirectUDPOffererTest, PersistentReadErrorBacksOffThenStops) {
  auto c = CreateBroken();
  ASSERT_TRUE(c);

  base::Duration wait = kReadRetryFirst;
  for (int k = 1; k < kReadErrorsToStop; ++k) {
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; })) << k;
    // The reader waits for the timer: no read happens until time moves.
    EXPECT_EQ(c->ReadErrors(), static_cast<uint64_t>(k));
    clock_.Advance(wait);
    wait = std::min(wait * 2, kReadRetryMax);
  }
  // The reader stops the connector itself. Stopped shows as soon as its Stop
  // begins, which then gives the port back to the fixture's port getter; the
  // stop's last line says it is over, and the getter may go.
  ASSERT_TRUE(Eventually([&] { return LogLines("DirectUDPOfferer stopped") == 1; }));
  EXPECT_TRUE(c->IsStopped());
  EXPECT_EQ(c->ReadErrors(), static_cast<uint64_t>(kReadErrorsToStop));
  EXPECT_EQ(LogLines("error read from listenerFromAnswerer"), 1u);
}

// The reader waits out a back-off on the scheduler's timer; a Stop meanwhile
// ends it at once, with the timer never firing and cancelled.
TEST_F(DirectUDPOffererTest, StopDuringABackOffEndsTheReader) {
  auto c = CreateBroken();
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_EQ(c->ReadErrors(), 1u);
  std::weak_ptr<DirectUDPOfferer> weak = c;
  c->Stop();
  c.reset();
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace udpconnectors
