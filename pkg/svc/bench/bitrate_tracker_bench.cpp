// What one published packet costs the bitrate tracker of its encoding: the
// count of its layer, on the publisher's loop, with the windows not firing.

#include <benchmark/benchmark.h>

#include <vector>

#include "pkg/base/clock.h"
#include "pkg/svc/bitrate_tracker.h"

namespace {

void BM_BitrateTrackerAddPacket(benchmark::State& state) {
  base::ManualClock clock;
  svc::BitarteTracker tracker(logger::Logger(), std::chrono::milliseconds(500), clock, nullptr);
  tracker.Start();
  const std::vector<uint8_t> payload(1200, 0x5A);
  rtp::Packet packet;
  packet.header.ssrc = 1111;
  packet.header.payload_type = 96;
  packet.payload = payload;
  uint8_t tid = 0;
  for (auto _ : state) {
    tracker.AddPacket(svc::Layer{1, tid}, packet);
    tid = static_cast<uint8_t>((tid + 1) % 3);
  }
  benchmark::DoNotOptimize(tracker.AllLayersBitrate());
  tracker.Stop();
}
BENCHMARK(BM_BitrateTrackerAddPacket);

}  // namespace

BENCHMARK_MAIN();
