#include "interceptor/pkg/nack/receive_log.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace nack {
namespace {

std::vector<uint16_t> Missing(const ReceiveLog& log, uint16_t skip_last_n) {
  std::vector<uint16_t> room(log.size());
  room.resize(log.MissingSeqNumbers(skip_last_n, room));
  return room;
}

std::vector<uint16_t> Range(uint16_t from, uint16_t to) {
  std::vector<uint16_t> v;
  for (uint32_t i = from; i <= to; ++i) v.push_back(static_cast<uint16_t>(i));
  return v;
}

TEST(ReceiveLog, MissingAfterArrivals) {
  struct Case {
    const char* name;
    std::vector<uint16_t> arrivals;
    uint16_t skip_last_n;
    std::vector<uint16_t> want;
    uint16_t want_last_consecutive;
  };
  const Case cases[] = {
      {"gap", {1, 2, 5}, 0, {3, 4}, 2},
      {"gap, skip 2", {1, 2, 5}, 2, {3}, 2},
      {"gap, skip beyond it", {1, 2, 5}, 5, {}, 2},
      {"late arrival closes the gap start", {1, 2, 5, 3}, 0, {4}, 3},
      {"late arrivals close the gap", {1, 2, 5, 3, 4}, 0, {}, 5},
      // Too far behind for the ring: everything up to 100 - 64 is given up.
      {"jump beyond the ring", {1, 100}, 0, Range(37, 99), 36},
      {"wrap", {65534, 65535, 2}, 0, {0, 1}, 65535},
      {"duplicate", {7, 7, 9}, 0, {8}, 7},
      // 10 comes after 75 moved the ring past it; it must not mark 74, which
      // shares its position.
      {"late arrival older than the ring", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 75, 10}, 0, Range(12, 74), 11},
      {"nothing yet", {}, 0, {}, 0},
  };
  for (const auto& c : cases) {
    ReceiveLog log(64);
    for (uint16_t s : c.arrivals) log.Add(s);
    EXPECT_EQ(Missing(log, c.skip_last_n), c.want) << c.name;
    EXPECT_EQ(log.last_consecutive(), c.want_last_consecutive) << c.name;
  }
}

TEST(ReceiveLog, MarksFromOneRingEarlierDoNotHideLosses) {
  ReceiveLog log(64);
  for (uint16_t s = 0; s < 64; ++s) log.Add(s);
  // 64..69 reuse the positions of 0..5, which are still marked.
  log.Add(70);
  EXPECT_EQ(Missing(log, 0), Range(64, 69));
  // A jump past the whole ring leaves no mark of before it, whatever the
  // distance.
  for (uint16_t jump : {64, 65, 1000, 30000}) {
    ReceiveLog full(64);
    for (uint16_t s = 0; s < 64; ++s) full.Add(s);
    const uint16_t to = static_cast<uint16_t>(63 + jump);
    full.Add(to);
    EXPECT_EQ(Missing(full, 0), Range(static_cast<uint16_t>(to - 63), static_cast<uint16_t>(to - 1))) << jump;
  }
}

TEST(ReceiveLog, SwitchingOffForgetsAndOnCountsFromNextArrival) {
  ReceiveLog log(64);
  log.Add(1);
  log.Add(5);
  log.ChangeIsEnabled(false);
  log.Add(10);
  log.Add(20);
  EXPECT_TRUE(Missing(log, 0).empty());
  log.ChangeIsEnabled(true);
  // 10 and 20 were recorded while off: the log restarted at 10.
  EXPECT_EQ(Missing(log, 0), Range(11, 19));
}

TEST(ReceiveLog, RefusesSizesThatAreNotPowersOfTwoFrom64) {
  EXPECT_TRUE(ReceiveLog::New(64).ok());
  EXPECT_TRUE(ReceiveLog::New(32768).ok());
  for (uint16_t size : {0, 32, 100, 1000}) {
    auto log = ReceiveLog::New(size);
    EXPECT_FALSE(log.ok()) << size;
  }
  EXPECT_EQ(ReceiveLog::New(1000).error().message(),
            "invalid buffer size: 1000 is not a valid size, allowed sizes: [64 128 256 512 1024 2048 4096 8192 16384 32768]");
}

}  // namespace
}  // namespace nack
