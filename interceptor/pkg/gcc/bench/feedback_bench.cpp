// Cost of one transport-wide feedback message of 100 packets through the
// feedback adapter, the loss-based and the delay-based estimator.

#include <benchmark/benchmark.h>

#include "interceptor/pkg/gcc/send_side_bwe.h"

namespace {

using namespace std::chrono_literals;

// The header extension id under which the sequence number is written; OnSent must be given the
// same id to find it.
constexpr uint8_t kExt = 3;
constexpr int kPackets = 100;

struct Fixture {
  Fixture() {
    auto b = gcc::NewSendSideBWE(clock, {gcc::SendSideBWEInitialBitrate(2000000), gcc::SendSideBWEPacer(gcc::NewNoOpPacer()),
                                         gcc::SendSideBWEAcksListener(acks)});
    bwe = *b;
    bwe->SetTargetBitrateChangedChan(updates);
  }
  // Sends 100 packets 1 ms apart and returns the peer's feedback for them.
  std::vector<rtp::rtcp::Packet> Round() {
    // Kept before the loop moves seq on, because the feedback message starts at the first packet
    // of the round.
    const uint16_t base = seq;
    // Transport-wide feedback counts its reference time in units of 64 ms, hence the division of
    // microseconds by 64000.
    rtp::rtcp::TwccFeedbackBuilder fb(1, 2, base, static_cast<int32_t>(peerUs / 64000), 0);
    for (int i = 0; i < kPackets; ++i) {
      rtp::Header h;
      h.ssrc = 2;
      // The sequence number goes on the wire in big-endian order.
      const uint8_t v[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
      (void)h.SetExtension(kExt, v);
      (void)bwe->OnSent(h, 1100, kExt);
      clock.Advance(1ms);
      // Every 25th packet lost, a little jitter on the rest.
      if (i % 25 != 24) (void)fb.AddReceived(seq, peerUs + (i % 3) * 250);
      peerUs += 1000;
      ++seq;
    }
    return {fb.Finish()};
  }
  // Empties both queues between rounds, so that every timed call starts from the same queue state.
  void Drain() {
    while (acks->TryPop()) {
    }
    while (updates->TryPop()) {
    }
  }

  // Declared ahead of bwe, so the clock is destroyed after the estimator that was built on it.
  base::ManualClock clock;
  std::shared_ptr<gcc::AcksQueue> acks = std::make_shared<gcc::AcksQueue>(50);
  std::shared_ptr<cc::BitrateUpdateQueue> updates = std::make_shared<cc::BitrateUpdateQueue>(50);
  std::shared_ptr<gcc::SendSideBWE> bwe;
  uint16_t seq = 0;
  int64_t peerUs = 10'000'000;
};

void BM_FeedbackMessage100(benchmark::State& state) {
  Fixture f;
  interceptor::Attributes a;
  for (auto _ : state) {
    // Building the round and emptying the queues are kept out of the measured time.
    state.PauseTiming();
    auto packets = f.Round();
    f.Drain();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.bwe->WriteRTCP(packets, a));
  }
  // Reports throughput in packets: one iteration counts as 100 items.
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_FeedbackMessage100);

// The adapter's share: the conversion into an acknowledgement list.
void BM_AdapterOnly100(benchmark::State& state) {
  Fixture f;
  cc::internal::FeedbackAdapter adapter;
  for (auto _ : state) {
    state.PauseTiming();
    auto packets = f.Round();
    // Record the same packets in this adapter.
    for (int i = 0; i < kPackets; ++i) {
      rtp::Header h;
      h.ssrc = 2;
      // Round has already moved seq past its packets, so this steps back to the first one. The
      // cast handles the wrap: with seq at 64, the first packet is 64 - 100 = -36, which becomes
      // 65500.
      const uint16_t s = static_cast<uint16_t>(f.seq - kPackets + i);
      const uint8_t v[2] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
      (void)h.SetExtension(kExt, v);
      (void)adapter.OnSent(f.clock.Now(), h, 1100, kExt);
    }
    f.Drain();
    state.ResumeTiming();
    benchmark::DoNotOptimize(adapter.OnTransportCCFeedback(f.clock.Now(), std::get<rtp::rtcp::TransportLayerCC>(packets[0])));
  }
}
BENCHMARK(BM_AdapterOnly100);

// Cost of recording one sent packet. The clock stands still and no feedback arrives, so only the
// send path is measured.
void BM_OnSent(benchmark::State& state) {
  Fixture f;
  rtp::Header h;
  h.ssrc = 2;
  uint16_t seq = 0;
  for (auto _ : state) {
    const uint8_t v[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    (void)h.SetExtension(kExt, v);
    benchmark::DoNotOptimize(f.bwe->OnSent(h, 1100, kExt));
    ++seq;
  }
}
BENCHMARK(BM_OnSent);

}  // namespace

BENCHMARK_MAIN();
