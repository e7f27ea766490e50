// The per-packet work of the forwarding path allocates nothing: inspection,
// layer selection and layer counting run for every packet of every sender.
#include <gtest/gtest.h>

#include "pkg/base/testing/alloc_counter.h"
#include "pkg/svc/bitrate_tracker.h"
#include "pkg/svc/layer_selector.h"
#include "pkg/svc/tests/rtp_fixtures.h"
#include "pkg/svc/unmarshalled_packet.h"

namespace svc {
namespace {

TEST(PacketPath, AllocatesNothing) {
  base::ManualClock clock;
  LayerSelector selector([] { return base::Error(); }, clock);
  BitarteTracker tracker(logger::Logger(), std::chrono::milliseconds(500), clock, nullptr);
  testing::Rtp r;
  const auto vp8 = r.Packet(testing::Vp8().Tid(1).Payload());
  const auto vp9 = r.Packet(testing::Vp9().Layer(2, 1).Flags("PB").Payload());
  const auto av1 = r.Packet(testing::Hex("08 02 08 00 02 30 10"));
  const auto bad = r.Packet(testing::Hex("80 40 01 02"));

  // The first round makes the sentinel errors, once per process.
  uint64_t before = 0;
  for (int i = 0; i < 100; ++i) {
    if (i == 1) before = base::testing::Allocations();
    for (const auto* p : {&vp8, &vp9, &av1, &bad}) {
      const Codec codec = p == &vp9 ? Codec::VP9 : p == &av1 ? Codec::AV1 : Codec::VP8;
      const Inspection in = Inspect(*p, codec);
      rtp::Header copy = p->header;
      auto selected = selector.Select(copy, in.Unmarshalled ? &*in.Unmarshalled : nullptr);
      EXPECT_TRUE(selected.ok());
      tracker.AddPacket(in.Layer, *p);
    }
  }
  EXPECT_EQ(base::testing::Allocations() - before, 0u);
}

}  // namespace
}  // namespace svc
