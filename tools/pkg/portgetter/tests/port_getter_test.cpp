/*
 * Runs the port search against real sockets of this machine. The fixture finds a free block of
 * ports, and the tests predict exact results from its base, so another process that binds inside
 * the block during a test can make it fail. A port becomes unavailable either through a getter's
 * own record or through a Squatter's socket. The last test needs no fixture, as its ranges hold no
 * usable port.
 */
#include "tools/pkg/portgetter/port_getter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace portgetter {
namespace {

// Holds one port on 127.0.0.1 for one protocol, as another process would.
class Squatter {
 public:
  // Binding loopback alone is enough to block a probe, because the probe binds the wildcard
  // address, which covers it. A failure is kept in ok_ for the test to assert.
  Squatter(int type, int port) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
          (type != SOCK_STREAM || listen(fd_, 1) == 0);
  }
  ~Squatter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Other test processes share the machine, so each test takes a random block of
// ports below the ephemeral range that is free when it starts.
class PortGetterTest : public ::testing::Test {
 protected:
  // The concurrent test uses all 12 ports; the others stay within the first 10.
  static constexpr int kBlock = 12;
  void SetUp() override {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The base lies in 20000 to 31999, so the block ends at 32010 at the latest.
      int b = 20000 + static_cast<int>(rng() % 12000);
      bool all_free = true;
      for (int q = b; q < b + kBlock && all_free; ++q) all_free = PortIsFree(q);
      if (all_free) {
        base_ = b;
        return;
      }
    }
    // A skip in SetUp keeps the test body from running with base_ still 0.
    GTEST_SKIP() << "no free block of ports";
  }
  int base_ = 0;
};

std::string RangeError(int lo, int hi) { return "no free udp port in range " + std::to_string(lo) + " to " + std::to_string(hi); }

TEST_F(PortGetterTest, HandsOutEachPortOnceUntilTheRangeIsUsed) {
  auto g = New(base_, base_ + 10, 1);
  for (int i = 0; i < 10; ++i) {
    base::Result<int> p = g->GetFreePort();
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(*p, base_ + i);
  }
  base::Result<int> p = g->GetFreePort();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), RangeError(base_, base_ + 10));
}

TEST_F(PortGetterTest, PortHeldForOneProtocolIsSkipped) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
    // Closed at the end of each pass, so the UDP pass starts with the TCP port free again.
    Squatter s(type, base_ + 1);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(PortIsFree(base_ + 1));
    auto g = New(base_, base_ + 10, 1);
    EXPECT_EQ(g->GetFreePort().value(), base_);
    EXPECT_EQ(g->GetFreePort().value(), base_ + 2);
  }
}

TEST_F(PortGetterTest, DeletedPortComesBack) {
  auto g = New(base_, base_ + 10, 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(g->GetFreePort().ok());
  g->DeletePort(base_ + 3);
  g->DeletePort(base_ + 9);  // never handed out: ignored
  // Each search restarts at the minimum, so the returned port is found before base_ + 5, the first
  // one not yet handed out.
  EXPECT_EQ(g->GetFreePort().value(), base_ + 3);
  EXPECT_EQ(g->GetFreePort().value(), base_ + 5);
}

TEST_F(PortGetterTest, StepNeedsTheWholeBlockFree) {
  auto plain = New(base_, base_ + 10, 2);
  EXPECT_EQ(plain->GetFreePort().value(), base_);
  EXPECT_EQ(plain->GetFreePort().value(), base_ + 2);

  // The block of base_ now fails on its second port, and the search moves a whole step on to base_
  // + 2. The ports plain gave out do not matter here: each getter has its own record and holds no
  // socket.
  Squatter s(SOCK_DGRAM, base_ + 1);
  ASSERT_TRUE(s.ok());
  auto g = New(base_, base_ + 10, 2);
  EXPECT_EQ(g->GetFreePort().value(), base_ + 2);
  EXPECT_EQ(g->GetFreePort().value(), base_ + 4);
}

TEST_F(PortGetterTest, MinimumEqualToMaximumIsTriedOnce) {
  auto g = New(base_, base_, 1);
  EXPECT_EQ(g->GetFreePort().value(), base_);
  // The port is now on record, and the next candidate, base_ + 1, is already past the maximum.
  EXPECT_EQ(g->GetFreePort().error().message(), RangeError(base_, base_));
}

TEST_F(PortGetterTest, StepBelowOneActsAsOne) {
  auto g = New(base_, base_ + 3, 0);
  EXPECT_EQ(g->GetFreePort().value(), base_);
  EXPECT_EQ(g->GetFreePort().value(), base_ + 1);
}

TEST_F(PortGetterTest, ConcurrentCallersNeverShareAPort) {
  auto g = New(base_, base_ + kBlock, 1);
  std::vector<int> got[4];
  std::vector<std::thread> threads;
  // Each thread fills its own vector, which is read only after the joins, so the results need no
  // lock.
  for (auto& out : got) {
    threads.emplace_back([&g, &out] {
      for (int i = 0; i < 3; ++i) {
        if (base::Result<int> p = g->GetFreePort(); p.ok()) out.push_back(*p);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  size_t n = 0;
  for (auto& out : got) {
    all.insert(out.begin(), out.end());
    n += out.size();
  }
  // Four threads with three calls each need exactly the kBlock ports of the range, so one failed
  // call shows here and one duplicate in the set's size.
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(all.size(), n);
}

// Without these limits the search would step forever while holding the lock.
TEST(PortGetter, RangesWithoutUsablePortsEnd) {
  struct Case {
    int min, max, step;
  };
  const Case cases[] = {
      {65536, 0, 1},       // no maximum, nothing left below the last port
      {65535, 0, 2},       // block would cross the last port
      {70000, 80000, 1},   // entirely past the last port
      {0, 1, 1},           // port 0 binds an ephemeral port; never hand it out
      {INT_MIN, -1, 1},    // negative bounds
      {INT_MAX - 1, 0, 5}, // stepping must not overflow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RangeError(c.min, c.max));
    auto g = New(c.min, c.max, c.step);
    base::Result<int> p = g->GetFreePort();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), RangeError(c.min, c.max));
  }
}

}  // namespace
}  // namespace portgetter
