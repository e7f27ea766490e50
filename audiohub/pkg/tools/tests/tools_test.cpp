/*
 * Checks the counter's wrap, the close and wait behaviour of the signals, and UDP sockets over
 * loopback. The signal tests use real threads and hold for either order of close and wait.
 * Deadlines of 30 seconds only bound a failing run, while a deadline of now tests the timeout
 * without sleeping.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <limits>
#include <thread>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/tools/ssrc_maker.h"
#include "audiohub/pkg/tools/udp.h"

namespace tools {

class SSRCMakerTestPeer {
 public:
  static void Set(SSRCMaker& m, uint32_t v) { m.counter_.store(v); }
};

namespace {

TEST(SSRCMaker, StartsAtOneAndWrapsToZero) {
  SSRCMaker m = NewSSRCMaker();
  EXPECT_EQ(m.GetSSRC(), 1u);
  EXPECT_EQ(m.GetSSRC(), 2u);
  // From 4294967294 the next call returns 4294967295 and leaves that in the counter; the one after
  // adds 1 to it and wraps to 0.
  SSRCMakerTestPeer::Set(m, std::numeric_limits<uint32_t>::max() - 1);
  EXPECT_EQ(m.GetSSRC(), 4294967295u);
  EXPECT_EQ(m.GetSSRC(), 0u);
  EXPECT_EQ(m.GetSSRC(), 1u);
}

TEST(DoneSignal, CloseOnceRunsCallbacksAndWakesWaiters) {
  DoneSignal d;
  int runs = 0;
  auto id = d.OnClose([&] { ++runs; });
  auto dropped = d.OnClose([&] { runs += 100; });
  d.Unsubscribe(dropped);
  std::thread waiter([&] { EXPECT_TRUE(d.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30))); });
  EXPECT_TRUE(d.Close());
  EXPECT_FALSE(d.Close());
  waiter.join();
  // The callbacks ran on this thread inside Close, so a plain int is enough. A value of 101 would
  // mean that the unsubscribed callback ran too.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(d.IsClosed());
  // Late subscribers run at once.
  EXPECT_EQ(d.OnClose([&] { ++runs; }), 0u);
  EXPECT_EQ(runs, 2);
  (void)id;
}

TEST(DoneSignal, WaitEndsAtTheDeadline) {
  DoneSignal d;
  EXPECT_FALSE(d.WaitUntil(std::chrono::steady_clock::now()));
}

TEST(DoneSignal, WaitAnyEndsWithTheFirstToClose) {
  DoneSignal a, b;
  std::thread closer([&] { b.Close(); });
  EXPECT_TRUE(WaitAny({&a, &b}, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  closer.join();
  DoneSignal c;
  EXPECT_FALSE(WaitAny({&a, &c}, std::chrono::steady_clock::now()));
}

TEST(CreateDialUDPConnection, ConnectsToTheResolvedAddress) {
  // Port 0 lets the system pick a free port, which getsockname then reports.
  auto listener = ListenUDP(0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The port sits at the same offset in sockaddr_in, so this also reads an IPv4 listener's port.
  int port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  auto dial = CreateDialUDPConnection("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(dial.ok()) << dial.error().message();
  ASSERT_EQ(send(dial->fd(), "x", 1, 0), 1);
  char b[4];
  EXPECT_EQ(recv(listener->fd(), b, sizeof(b), 0), 1);

  EXPECT_FALSE(CreateDialUDPConnection("127.0.0.1").ok());
  EXPECT_FALSE(CreateDialUDPConnection("no-such-host.invalid:5000").ok());
}

}  // namespace
}  // namespace tools
