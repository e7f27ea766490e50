// One VP8 simulcast source forwarded to many subscribers that write to
// counting sinks (no network): the CPU of the video core per source packet
// beside a bare loop that writes the same packet to the same sinks, and the
// heap allocations per packet.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "pkg/base/testing/alloc_counter.h"

namespace videoService {
namespace {

using testing::FakeTransport;
using testing::SourceFixture;
using testing::Vp8Packet;

int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Subscriber {
  std::shared_ptr<FakeTransport::State> state;
  std::shared_ptr<SenderVideo> sender;
};

void BM_SimulcastFanOut(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  SourceFixture src;
  const uint32_t ssrcs[3] = {0x100, 0x200, 0x300};
  std::vector<std::shared_ptr<VideoRetranslator::Track>> tracks;
  tracks.push_back(src.Start("l", ssrcs[0]));
  tracks.push_back(src.Start("m", ssrcs[1]));
  tracks.push_back(src.Start("h", ssrcs[2]));

  std::vector<Subscriber> subs;
  for (int i = 0; i < senders; ++i) {
    Subscriber s;
    s.state = std::make_shared<FakeTransport::State>();
    s.state->record = false;
    auto sender = NewSenderVideo("sub", std::make_unique<FakeTransport>(s.state, 0x10000 + i), nullptr,
                                 logger::Logger::ForTest(src.log, logger::Level::Warn), TranscieverTypeVideo,
                                 src.config, std::nullopt, nullptr, *src.clock);
    s.sender = *sender;
    (void)s.sender->SetRID(static_cast<RidIndex>(i % 3));
    (void)src.source->AddSender(s.sender);
    subs.push_back(std::move(s));
  }
  // 1200-byte VP8 packets; keyframes first so that every sender takes its
  // encoding.
  std::vector<rtp::Packet> protos;
  uint16_t seq[3] = {1, 1, 1};
  for (int r = 0; r < 3; ++r) {
    auto key = Vp8Packet(ssrcs[r], seq[r]++, 0, true, 1150);
    tracks[r]->OnPacket(key, false);
    protos.push_back(Vp8Packet(ssrcs[r], 0, 0, false, 1150));
  }

  int64_t videoNs = 0, bareNs = 0;
  uint64_t packets = 0, allocs = 0, bareWrites = 0;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      rtp::Packet p = protos[r].Clone();
      p.header.sequence_number = seq[r];
      p.header.timestamp = 3000u * seq[r];
      ++seq[r];
      const uint64_t a0 = base::testing::Allocations();
      const int64_t t0 = ThreadCpuNanos();
      tracks[r]->OnPacket(p, false);
      const int64_t t1 = ThreadCpuNanos();
      allocs += base::testing::Allocations() - a0;
      // The bare path: the same packet to the same sinks, those of the
      // senders that take this encoding.
      const rtp::Packet& q = protos[r];
      for (int i = r; i < senders; i += 3) {
        benchmark::DoNotOptimize(subs[i].sender->Transport().WriteRTP(q.header, q.payload));
        ++bareWrites;
      }
      const int64_t t2 = ThreadCpuNanos();
      videoNs += t1 - t0;
      bareNs += t2 - t1;
      ++packets;
    }
  }
  uint64_t written = 0;
  for (const auto& s : subs) written += s.state->count;
  state.counters["video_us_per_pkt"] = static_cast<double>(videoNs) / 1000.0 / static_cast<double>(packets);
  state.counters["bare_us_per_pkt"] = static_cast<double>(bareNs) / 1000.0 / static_cast<double>(packets);
  state.counters["ratio"] = static_cast<double>(videoNs) / static_cast<double>(bareNs);
  state.counters["allocs_per_pkt"] = static_cast<double>(allocs) / static_cast<double>(packets);
  state.counters["copies_per_pkt"] = static_cast<double>(written - bareWrites) / static_cast<double>(packets);
  for (auto& s : subs) s.sender->Stop();
}
BENCHMARK(BM_SimulcastFanOut)->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace videoService

BENCHMARK_MAIN();
