/*
 * Measures the per-packet costs of the RTP code: parsing, changing the header, marshalling,
 * cloning and reading transport-wide feedback. Each benchmark builds its input once before the
 * timed loop, mostly from VideoPacket, and passes results to DoNotOptimize so that the compiler
 * cannot drop the work. SetRate then reports iterations as a rate.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/rtp_packet.h"

namespace {

// A typical outgoing video packet: abs-send-time, transport-wide sequence
// number and a 1100-byte payload.
std::vector<uint8_t> VideoPacket() {
  rtp::Header h;
  h.payload_type = 96;
  h.sequence_number = 1000;
  h.timestamp = 90000;
  h.ssrc = 0x11223344;
  const uint8_t abs[] = {1, 2, 3};
  const uint8_t tw[] = {0, 1};
  (void)h.SetExtension(3, abs);
  (void)h.SetExtension(5, tw);
  std::vector<uint8_t> payload(1100, 0xab);
  rtp::Packet p;
  p.header = h;
  p.payload = payload;
  // Sized after both extensions are set, so the buffer has room for them.
  std::vector<uint8_t> out(p.MarshalSize());
  (void)p.MarshalTo(out);
  return out;
}

// kIsRate divides the count by the elapsed time. One iteration counts as one packet, which for the
// feedback benchmark means one whole compound.
void SetRate(benchmark::State& state) {
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The forwarding path per packet: parse a pooled datagram, stamp the
// transport-wide sequence number, marshal into the output buffer.
void BM_ParseSetExtensionMarshal(benchmark::State& state) {
  const auto wire = VideoPacket();
  rtp::BufferRef in = rtp::BufferPool::Default().Acquire();
  // The datagram is placed after the headroom, and Parse must be given the same offset.
  std::memcpy(in.data() + rtp::kPacketHeadroom, wire.data(), wire.size());
  std::vector<uint8_t> out(rtp::kPacketBufferSize);
  uint16_t seq = 0;
  for (auto _ : state) {
    // in is passed without a move, so this handle keeps the buffer and each round parses the same
    // datagram again.
    auto p = rtp::Packet::Parse(in, rtp::kPacketHeadroom, wire.size());
    // High byte first, as network order requires: 0x0102 becomes {1, 2}. seq wraps from 65535 to 0
    // on long runs.
    const uint8_t tw[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    ++seq;
    (void)p->header.SetExtension(5, tw);
    auto n = p->MarshalTo(out);
    benchmark::DoNotOptimize(n);
  }
  SetRate(state);
}
BENCHMARK(BM_ParseSetExtensionMarshal);

// The same, writing the grown header into the buffer's headroom instead of
// copying the payload.
void BM_ParseSetExtensionMarshalInPlace(benchmark::State& state) {
  const auto wire = VideoPacket();
  rtp::BufferRef in = rtp::BufferPool::Default().Acquire();
  std::memcpy(in.data() + rtp::kPacketHeadroom, wire.data(), wire.size());
  uint16_t seq = 0;
  for (auto _ : state) {
    // The header keeps its size, so the datagram stays where it was and the
    // next round parses it again.
    auto p = rtp::Packet::Parse(std::move(in), rtp::kPacketHeadroom, wire.size());
    const uint8_t tw[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    ++seq;
    (void)p->header.SetExtension(5, tw);
    auto out = p->MarshalInPlace();
    benchmark::DoNotOptimize(out);
    in = std::move(p->buffer);
  }
  SetRate(state);
}
BENCHMARK(BM_ParseSetExtensionMarshalInPlace);

// Takes no pooled buffer and marshals nothing: it times parsing a view of the bytes plus one
// lookup of extension 5, which VideoPacket has set.
void BM_PacketViewParse(benchmark::State& state) {
  const auto wire = VideoPacket();
  for (auto _ : state) {
    auto v = rtp::PacketView::Parse(wire);
    benchmark::DoNotOptimize(v->GetExtension(5));
  }
  SetRate(state);
}
BENCHMARK(BM_PacketViewParse);

void BM_CloneAndMarshal(benchmark::State& state) {
  const auto wire = VideoPacket();
  auto src = rtp::Packet::ParseCopy(wire);
  std::vector<uint8_t> out(rtp::kPacketBufferSize);
  for (auto _ : state) {
    // The sequence number is changed on the clone only, so src is the same at the start of each
    // round.
    rtp::Packet c = src->Clone();
    c.header.sequence_number++;
    auto n = c.MarshalTo(out);
    benchmark::DoNotOptimize(n);
  }
  SetRate(state);
}
BENCHMARK(BM_CloneAndMarshal);

void BM_TwccFeedbackParse(benchmark::State& state) {
  std::vector<rtp::rtcp::TwccArrival> arrivals;
  // Adding i / 10 skips one sequence number after every ten: 0 to 9, then 11 to 20, then 22 and on
  // up to 108. The feedback therefore has to describe losses as well as arrivals. Arrival times
  // are 900 apart, from 1000 to 90100.
  for (int i = 0; i < 100; ++i) arrivals.push_back({static_cast<uint16_t>(i * 1 + (i / 10)), 1000 + i * 900});
  uint8_t fb = 0;
  auto msgs = rtp::rtcp::BuildTransportLayerCC(1, 2, fb, arrivals);
  // The builder returns a list of messages, so all of them go into one compound. It is marshalled
  // here, outside the loop, and only Unmarshal is timed.
  std::vector<rtp::rtcp::Packet> compound(msgs.begin(), msgs.end());
  auto wire = rtp::rtcp::Marshal(compound);
  for (auto _ : state) {
    auto pkts = rtp::rtcp::Unmarshal(*wire);
    benchmark::DoNotOptimize(pkts);
  }
  SetRate(state);
}
BENCHMARK(BM_TwccFeedbackParse);

}  // namespace

BENCHMARK_MAIN();
