/*
 * Checks the window's edges and the ring's capacity through the public methods alone. The cases
 * cover growth at both ends, the 32768-number bound, and cutting the front by time and by number.
 */
#include "interceptor/pkg/twcc/arrival_time_map.h"

#include <gtest/gtest.h>

namespace twcc {
namespace {

TEST(PacketArrivalTimeMap, GrowsBothWaysAndMarksGaps) {
  PacketArrivalTimeMap m;
  m.AddPacket(100, 1000);
  EXPECT_EQ(m.capacity(), 128u);
  m.AddPacket(103, 1300);
  EXPECT_EQ(m.BeginSequenceNumber(), 100);
  EXPECT_EQ(m.EndSequenceNumber(), 104);
  EXPECT_TRUE(m.HasReceived(103));
  EXPECT_FALSE(m.HasReceived(101));
  // Growing at the front must also mark 99, which lies between the new number and the old front.
  m.AddPacket(98, 900);
  EXPECT_EQ(m.BeginSequenceNumber(), 98);
  EXPECT_FALSE(m.HasReceived(99));
  EXPECT_TRUE(m.HasReceived(98));
  auto f = m.FindNextAtOrAfter(99);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.sequence_number, 100);
  EXPECT_EQ(f.arrival_time, 1000);
  EXPECT_FALSE(m.FindNextAtOrAfter(104).found);
  EXPECT_EQ(m.Clamp(0), 98);
  EXPECT_EQ(m.Clamp(1000), 104);
}

TEST(PacketArrivalTimeMap, WindowIsBounded) {
  PacketArrivalTimeMap m;
  m.AddPacket(0, 0);
  m.AddPacket(40000, 1);
  // 32768 or more beyond the newest: everything earlier is dropped.
  EXPECT_EQ(m.BeginSequenceNumber(), 40000);
  EXPECT_EQ(m.EndSequenceNumber(), 40001);
  // This is 7232, and 40001 - 7232 = 32769 is one more than the window may span.
  m.AddPacket(40001 - 32768 - 1, 2);  // too old to fit
  EXPECT_EQ(m.BeginSequenceNumber(), 40000);
  m.AddPacket(50000, 3);
  m.AddPacket(80000, 4);
  // Within reach: the front is raised so that at most 32768 numbers are held.
  EXPECT_EQ(m.BeginSequenceNumber(), 80001 - 32768);
  EXPECT_TRUE(m.HasReceived(50000));
  EXPECT_LE(m.capacity(), 65536u);
}

TEST(PacketArrivalTimeMap, RemoveOldPacketsStopsAtNewerArrivalAndShrinks) {
  PacketArrivalTimeMap m;
  for (int64_t n = 0; n < 1000; ++n) m.AddPacket(n, n * 10);
  EXPECT_EQ(m.capacity(), 1024u);
  m.RemoveOldPackets(2000, 9000);
  // Packet 900 arrived at exactly 9000 and goes, since the limit is inclusive; 901 arrived at 9010
  // and stays. The 99 numbers left fit the minimum ring.
  EXPECT_EQ(m.BeginSequenceNumber(), 901);
  EXPECT_EQ(m.capacity(), 128u);
  // The limit is later than every arrival, so only the number 950 can stop the cut.
  m.RemoveOldPackets(950, 1'000'000);
  // Never past the given number.
  EXPECT_EQ(m.BeginSequenceNumber(), 950);
  m.EraseTo(5000);
  EXPECT_EQ(m.BeginSequenceNumber(), m.EndSequenceNumber());
}

}  // namespace
}  // namespace twcc
