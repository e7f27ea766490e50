/*
 * Tests the bitrate tracker on a manual clock, so a 500 ms window ends exactly when a test
 * advances time. The fixture feeds packets of a known whole size through Add, and the tests then
 * read the matrix, the base-layer values collected by the callback and the captured log lines.
 * Bytes become bit/s by multiplying by 8 and dividing by 0.5 s, so an expected rate is the
 * cumulative byte count times 16.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "pkg/svc/bitrate_tracker.h"
#include "pkg/svc/tests/rtp_fixtures.h"

namespace svc {
namespace {

constexpr auto kWindow = std::chrono::milliseconds(500);

struct Counted {
  Layer layer;
  size_t bytes;  // whole RTP packet, header included
  int packets = 1;
};

class BitarteTrackerTest : public ::testing::Test {
 protected:
  BitarteTrackerTest()
      : sink_(std::make_shared<logger::MemorySink>()),
        tracker_(logger::Logger::ForTest(sink_).Named("BitarteTracker"), kWindow, clock_,
                 [this](int64_t v) { base_rates_.push_back(v); }) {}

  // The payload is what is left of c.bytes after the fixed RTP header, so bytes must not be below
  // that header size or the unsigned subtraction wraps.
  void Add(const Counted& c) {
    testing::Rtp r;
    const testing::Bytes payload(c.bytes - rtp::kHeaderFixedSize, 0x55);
    const auto p = r.Packet(payload);
    ASSERT_EQ(p.MarshalSize(), c.bytes);
    for (int i = 0; i < c.packets; ++i) tracker_.AddPacket(c.layer, p);
  }

  // The tracker comes last because it is built from the clock and the sink and its callback writes
  // to base_rates_; members are destroyed in reverse order, so it also goes first.
  base::ManualClock clock_;
  std::shared_ptr<logger::MemorySink> sink_;
  std::vector<int64_t> base_rates_;
  BitarteTracker tracker_;
};

Matrix Rows(std::array<int64_t, 3> r0, std::array<int64_t, 3> r1, std::array<int64_t, 3> r2) { return {{r0, r1, r2}}; }

TEST_F(BitarteTrackerTest, CumulativeMatrices) {
  struct Case {
    const char* name;
    std::vector<Counted> packets;
    Matrix want;
  };
  // In the first case layer (0,0) carries 10 x 1000 bytes, which is 160000 bit/s, (0,1) adds 80000
  // and (1,0) adds 320000, so entry (1,1) is their sum, 560000. Row 2 and column 2 got no packets
  // and repeat their neighbours.
  const Case cases[] = {
      {"one layer per row and column",
       {{{0, 0}, 1000, 10}, {{0, 1}, 1000, 5}, {{1, 0}, 1000, 20}},
       Rows({160000, 240000, 240000}, {480000, 560000, 560000}, {480000, 560000, 560000})},
      {"an empty window", {}, Matrix{}},
      {"only the top layer", {{{2, 2}, 500}}, Rows({0, 0, 0}, {0, 0, 0}, {0, 0, 8000})},
      {"every layer once",
       {{{0, 0}, 100}, {{0, 1}, 100}, {{0, 2}, 100}, {{1, 0}, 100}, {{1, 1}, 100}, {{1, 2}, 100}, {{2, 0}, 100},
        {{2, 1}, 100}, {{2, 2}, 100}},
       Rows({1600, 3200, 4800}, {3200, 6400, 9600}, {4800, 9600, 14400})},
      {"indices above 2 count in the top row and column", {{{5, 0}, 250}, {{0, 7}, 250}},
       Rows({0, 0, 4000}, {0, 0, 4000}, {4000, 4000, 8000})},
  };
  tracker_.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tracker, so they also show that a window starts from zero: the empty one
    // must read as all zeros right after a busy one.
    const Matrix before = tracker_.AllLayersBitrate();
    for (const auto& p : c.packets) Add(p);
    EXPECT_EQ(tracker_.AllLayersBitrate(), before) << "nothing changes before the window ends";
    clock_.Advance(kWindow);
    EXPECT_EQ(tracker_.AllLayersBitrate(), c.want);
    EXPECT_EQ(base_rates_.back(), c.want.v[0][0]);
  }
  EXPECT_EQ(base_rates_.size(), std::size(cases));
  EXPECT_EQ(tracker_.Bitrate({9, 9}), 8000);  // read as (2, 2)
}

TEST_F(BitarteTrackerTest, PaddingIsNotCountedAndRangeWarningsAreLimited) {
  tracker_.Start();
  tracker_.AddPacket({0, 0}, testing::PaddingOnly(1));
  clock_.Advance(kWindow);
  EXPECT_EQ(tracker_.AllLayersBitrate(), Matrix{});
  EXPECT_EQ(base_rates_, std::vector<int64_t>{0});

  Add({{5, 0}, 100, 3});
  // Three packets out of range give one line; 11 s later the next one is logged again.
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_NE(sink_->Lines()[0].find("pkt sid greater than max allowed, critical for correct layer selecting"),
            std::string::npos);
  EXPECT_NE(sink_->Lines()[0].find("\"maxSid\":2"), std::string::npos);
  clock_.Advance(std::chrono::seconds(11));
  Add({{0, 3}, 100});
  ASSERT_EQ(sink_->Lines().size(), 2u);
  EXPECT_NE(sink_->Lines()[1].find("\"tid\":3"), std::string::npos);
}

TEST_F(BitarteTrackerTest, StopEndsTheWindows) {
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // nothing runs before Start
  tracker_.Start();
  tracker_.Start();
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  Add({{0, 0}, 1000});
  clock_.Advance(kWindow);
  EXPECT_EQ(tracker_.Bitrate({0, 0}), 16000);
  tracker_.Stop();
  tracker_.Stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Packets and time after Stop must change nothing: four window lengths pass without a further
  // callback.
  Add({{0, 0}, 1000});
  clock_.Advance(kWindow * 4);
  EXPECT_EQ(base_rates_.size(), 1u);
  EXPECT_EQ(tracker_.Bitrate({0, 0}), 16000);  // the last window stays readable
  tracker_.Start();                            // no restart after Stop
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Windows end on the loop while another thread reads: a matrix read is
// always one window's, never rows of two, and the reader sees the last
// window without any help from the loop.
TEST_F(BitarteTrackerTest, ReadersOnOtherThreadsSeeWholeWindowsAndCatchUp) {
  constexpr int kWindows = 400;
  // Window w counts w packets of 100 bytes in each of these layers, so every
  // entry of its matrix is this many times w * 1600 bit/s.
  const Matrix shape = Rows({1, 1, 1}, {1, 2, 2}, {1, 2, 3});
  tracker_.Start();
  // Joined however the test ends.
  std::jthread loop([this] {
    for (int w = 1; w <= kWindows; ++w) {
      for (Layer l : {Layer{0, 0}, Layer{1, 1}, Layer{2, 2}}) Add({l, 100, w});
      clock_.Advance(kWindow);
    }
  });
  // Entry (2,2) of shape is 3 because all three layers lie under it, so window 2 reads 2 x 3 x
  // 1600 = 9600 there.
  auto scaled = [&](int64_t w) {
    Matrix m;
    for (size_t s = 0; s < 3; ++s) {
      for (size_t t = 0; t < 3; ++t) m.v[s][t] = shape.v[s][t] * w * 1600;
    }
    return m;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int64_t last = 0;
  while (last != kWindows && std::chrono::steady_clock::now() < deadline) {
    const Matrix m = tracker_.AllLayersBitrate();
    // Entry (0,0) tells which window was read, and the whole matrix must then match that window.
    // Before the first window ends it is 0, which matches the zero matrix.
    const int64_t w = m.v[0][0] / 1600;
    ASSERT_EQ(m, scaled(w)) << "a read mixed windows";
    ASSERT_GE(w, last) << "a read went back to an older window";
    last = w;
  }
  EXPECT_EQ(last, kWindows);
}

}  // namespace
}  // namespace svc
