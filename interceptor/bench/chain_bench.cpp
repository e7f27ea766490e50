// One RTP packet through the stages of a chain registered in the order the
// participant sessions use (statistics, transport-wide numbers, NACK responder,
// NACK generator, receiver and sender reports, transport-wide feedback). A sent
// packet passes sender report -> responder -> transport-wide stamp ->
// statistics; a received one transport-wide feedback -> receiver report -> NACK
// receive log -> statistics.

#include <benchmark/benchmark.h>

#include <vector>

#include "interceptor/interceptor.h"
#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/stats/stats_interceptor.h"
#include "interceptor/pkg/twcc/header_extension_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "pkg/base/testing/alloc_counter.h"

namespace {

// Real time, timers that never fire: the benchmark measures the packet path only.
class IdleScheduler final : public base::Scheduler {
 public:
  const base::Clock& clock() const override { return base::SystemClock::Instance(); }
  void Post(base::Task) override {}
  base::TimerId PostDelayed(base::Duration, base::Task) override { return ++next_; }
  void Cancel(base::TimerId) override {}
  bool IsCurrent() const override { return true; }
  void Arm(base::TimerEntry&, base::TimePoint) override {}
  // What was armed is still armed: none of it ever fires.
  bool Disarm(base::TimerEntry&) override { return true; }

 private:
  base::TimerId next_ = 0;
};

class NullWriter final : public interceptor::RTPWriter {
 public:
  base::Result<size_t> Write(rtp::Header& h, std::span<const uint8_t> payload, interceptor::Attributes&) override {
    return h.MarshalSize() + payload.size();
  }
};

class NullRTCPWriter final : public interceptor::RTCPWriter {
 public:
  base::Result<size_t> Write(interceptor::RTCPPackets packets, interceptor::Attributes&) override {
    return packets.size();
  }
};

base::Result<std::shared_ptr<interceptor::Interceptor>> BuildChain(base::Scheduler& scheduler) {
  interceptor::Registry registry;
  registry.Add(stats::NewInterceptor());
  registry.Add(std::make_shared<twcc::HeaderExtensionInterceptorFactory>());
  registry.Add(nack::NewResponderInterceptor({nack::ResponderSize(1024)}));
  registry.Add(nack::NewGeneratorInterceptor({nack::GeneratorSize(1024)}));
  registry.Add(report::NewReceiverInterceptor());
  registry.Add(report::NewSenderInterceptor());
  registry.Add(twcc::NewSenderInterceptor());
  auto chain = registry.Build("bench", scheduler);
  if (chain.ok()) (*chain)->BindRTCPWriter(std::make_shared<NullRTCPWriter>());
  return chain;
}

interceptor::StreamInfo VideoStream() {
  interceptor::StreamInfo info;
  info.SSRC = 1111;
  info.SSRCRetransmission = 2222;
  info.PayloadType = 96;
  info.PayloadTypeRetransmission = 97;
  info.ClockRate = 90000;
  info.MimeType = "video/VP8";
  info.RTCPFeedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  info.RTPHeaderExtensions = {{std::string(interceptor::kTransportCCURI), 3}};
  return info;
}

void ReportPerPacket(benchmark::State& state, uint64_t allocations_before) {
  state.counters["allocs/packet"] = static_cast<double>(base::testing::Allocations() - allocations_before) /
                                    static_cast<double>(state.iterations());
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SendSideChain(benchmark::State& state) {
  IdleScheduler scheduler;
  auto chain = BuildChain(scheduler);
  if (!chain.ok()) {
    state.SkipWithError(chain.error().message().c_str());
    return;
  }
  auto writer = (*chain)->BindLocalStream(VideoStream(), std::make_shared<NullWriter>());

  std::vector<uint8_t> payload(1200, 0x5A);
  rtp::Header header;
  header.ssrc = 1111;
  header.payload_type = 96;
  uint16_t seq = 0;
  // Warm the packet pool past one ring of stored copies.
  for (int i = 0; i < 2048; ++i) {
    header.sequence_number = seq++;
    interceptor::Attributes attributes;
    (void)writer->Write(header, payload, attributes);
  }
  const uint64_t allocations_before = base::testing::Allocations();
  for (auto _ : state) {
    header.sequence_number = seq++;
    header.timestamp += 3000;
    interceptor::Attributes attributes;
    auto n = writer->Write(header, payload, attributes);
    benchmark::DoNotOptimize(n);
  }
  ReportPerPacket(state, allocations_before);
  (void)(*chain)->Close();
}
BENCHMARK(BM_SendSideChain);

// A published packet as the stack hands it to the chain: the datagram in its
// buffer, its header not parsed yet, one packet in 64 lost so that the receive
// log and the report bitmap see gaps.
void BM_ReceiveSideChain(benchmark::State& state) {
  IdleScheduler scheduler;
  auto chain = BuildChain(scheduler);
  if (!chain.ok()) {
    state.SkipWithError(chain.error().message().c_str());
    return;
  }
  rtp::Header header;
  header.ssrc = 1111;
  header.payload_type = 96;
  const uint8_t wide_seq[2] = {0, 0};
  (void)header.SetExtension(3, wide_seq);
  const std::vector<uint8_t> payload(1200, 0x5A);
  std::vector<uint8_t> datagram(header.MarshalSize() + payload.size());
  const size_t size = *rtp::MarshalTo(header, payload, datagram);
  // Sequence number, timestamp and the one-byte extension element's value
  // (after the 12-byte header, the 4-byte extension header and its id byte).
  auto stamp = [&](uint16_t seq, uint32_t ts) {
    datagram[2] = static_cast<uint8_t>(seq >> 8);
    datagram[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    datagram[17] = static_cast<uint8_t>(seq >> 8);
    datagram[18] = static_cast<uint8_t>(seq);
  };
  auto reader = (*chain)->BindRemoteStream(
      VideoStream(), interceptor::MakeRTPReader([size](std::span<uint8_t>, interceptor::Attributes&)
                                                    -> base::Result<size_t> { return size; }));
  uint16_t seq = 0;
  uint32_t ts = 0;
  auto receive = [&] {
    seq = static_cast<uint16_t>(seq + (seq % 64 == 62 ? 2 : 1));
    ts += 3000;
    stamp(seq, ts);
    interceptor::Attributes attributes;
    return reader->Read(datagram, attributes);
  };
  for (int i = 0; i < 2048; ++i) (void)receive();
  const uint64_t allocations_before = base::testing::Allocations();
  for (auto _ : state) {
    auto n = receive();
    benchmark::DoNotOptimize(n);
  }
  ReportPerPacket(state, allocations_before);
  (void)(*chain)->Close();
}
BENCHMARK(BM_ReceiveSideChain);

}  // namespace

BENCHMARK_MAIN();
