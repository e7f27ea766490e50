// Two peers' chains, built from registries in the sessions' order, joined by an
// in-memory wire that loses one packet: NACK and RTX repair it, reports and
// transport-wide feedback flow back, and statistics see both directions.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "interceptor/interceptor.h"
#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/stats/stats_interceptor.h"
#include "interceptor/pkg/twcc/header_extension_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "interceptor/tests/test_util.h"
#include "loop/media_loop.h"

namespace interceptor {
namespace {

using namespace std::chrono_literals;
using test::FeedReader;

constexpr uint32_t kMedia = 1111;
constexpr uint32_t kRTX = 2222;

StreamInfo Video(bool rtx_stream = false) {
  StreamInfo info = test::NackStream(rtx_stream ? kRTX : kMedia, rtx_stream ? 0 : kRTX);
  info.PayloadType = 96;
  info.PayloadTypeRetransmission = 97;
  info.RTPHeaderExtensions = {{std::string(kTransportCCURI), 3}};
  info.RTCPFeedback.push_back({"transport-cc", ""});
  return info;
}

// One side of the call: its chain and the wire ends of its packet paths.
struct Peer {
  explicit Peer(base::Scheduler& scheduler) {
    Registry r;
    auto s = stats::NewInterceptor();
    s->OnNewPeerConnection([this](const std::string&, std::shared_ptr<stats::Getter> g) { stats = g; });
    r.Add(s);
    r.Add(std::make_shared<twcc::HeaderExtensionInterceptorFactory>());
    r.Add(nack::NewResponderInterceptor({nack::ResponderSize(256)}));
    r.Add(nack::NewGeneratorInterceptor(
        {nack::GeneratorSize(256),
         nack::SetGeneratorInterceptorCallback([this](std::shared_ptr<nack::GeneratorInterceptor> g) { generator = g; })}));
    r.Add(report::NewReceiverInterceptor());
    r.Add(report::NewSenderInterceptor());
    r.Add(twcc::NewSenderInterceptor());
    auto built = r.Build("pc", scheduler);
    EXPECT_TRUE(built.ok());
    chain = *built;
  }
  std::shared_ptr<Interceptor> chain;
  std::shared_ptr<stats::Getter> stats;
  std::shared_ptr<nack::GeneratorInterceptor> generator;
  std::shared_ptr<FeedReader> media_in = std::make_shared<FeedReader>();
  std::shared_ptr<FeedReader> rtx_in = std::make_shared<FeedReader>();
  std::shared_ptr<FeedReader> rtcp_in = std::make_shared<FeedReader>();
  std::shared_ptr<RTPReader> media_reader, rtx_reader;
  std::shared_ptr<RTCPReader> rtcp_reader;
  std::vector<rtp::rtcp::Packet> rtcp_seen;
};

// Carries marshalled packets to the other peer, losing the media numbers asked for.
class Wire final : public RTPWriter, public RTCPWriter {
 public:
  explicit Wire(Peer& to) : to_(to) {}
  std::vector<uint16_t> lose;
  base::Result<size_t> Write(rtp::Header& h, std::span<const uint8_t> payload, Attributes&) override {
    auto bytes = test::Marshal(h, payload);
    if (h.ssrc == kMedia && std::erase(lose, h.sequence_number) > 0) return bytes.size();
    (h.ssrc == kRTX ? to_.rtx_in : to_.media_in)->Push(bytes);
    return bytes.size();
  }
  base::Result<size_t> Write(RTCPPackets packets, Attributes&) override {
    auto bytes = rtp::rtcp::Marshal(packets);
    if (!bytes.ok()) return bytes.error();
    to_.rtcp_in->Push(*bytes);
    return bytes->size();
  }

 private:
  Peer& to_;
};

// What the stack's read loops do: read every queued datagram through the chain.
// Returns the media sequence numbers that RTX packets restored.
std::vector<uint16_t> Drain(Peer& p) {
  std::vector<uint16_t> restored;
  std::vector<uint8_t> buf(1500);
  for (;;) {
    Attributes a;
    auto n = p.media_reader->Read(buf, a);
    if (!n.ok()) break;
  }
  for (;;) {
    Attributes a;
    auto n = p.rtx_reader->Read(buf, a);
    if (!n.ok()) break;
    auto h = a.GetRTPHeader(std::span<const uint8_t>(buf.data(), *n));
    if (h.ok() && *n >= (*h)->MarshalSize() + 2) {
      const uint8_t* payload = buf.data() + (*h)->MarshalSize();
      uint16_t seq = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
      restored.push_back(seq);
      // As video forwarding does for every repaired packet it accepts.
      EXPECT_FALSE(p.generator->AddRTXPacket(kMedia, seq));
    }
  }
  for (;;) {
    Attributes a;
    auto n = p.rtcp_reader->Read(buf, a);
    if (!n.ok()) break;
    auto packets = a.GetRTCPPackets(std::span<const uint8_t>(buf.data(), *n));
    if (packets.ok()) p.rtcp_seen.insert(p.rtcp_seen.end(), packets->begin(), packets->end());
  }
  return restored;
}

template <typename T>
size_t Count(const std::vector<rtp::rtcp::Packet>& packets) {
  size_t n = 0;
  for (const auto& p : packets) n += std::holds_alternative<T>(p) ? 1 : 0;
  return n;
}

TEST(Chain, LossIsRepairedAndReportsFlowBothWays) {
  base::ManualClock clock;
  Peer a(clock), b(clock);
  auto a_to_b = std::make_shared<Wire>(b);
  auto b_to_a = std::make_shared<Wire>(a);
  a.chain->BindRTCPWriter(a_to_b);
  b.chain->BindRTCPWriter(b_to_a);
  for (Peer* p : {&a, &b}) {
    p->media_reader = p->chain->BindRemoteStream(Video(), p->media_in);
    p->rtx_reader = p->chain->BindRemoteStream(Video(true), p->rtx_in);
    p->rtcp_reader = p->chain->BindRTCPReader(p->rtcp_in);
  }
  auto sender = a.chain->BindLocalStream(Video(), a_to_b);
  a_to_b->lose = {5};

  std::vector<uint16_t> restored;
  std::vector<uint8_t> payload(1000, 0x42);
  for (uint16_t seq = 1; seq <= 150; ++seq) {
    rtp::Header h = test::MakeHeader(seq, kMedia, seq * 1800u, 96);
    Attributes attrs;
    ASSERT_TRUE(sender->Write(h, payload, attrs).ok());
    clock.Advance(20ms);
    for (uint16_t r : Drain(b)) restored.push_back(r);
    Drain(a);
  }
  // One NACK brought packet 5 back once, on the RTX stream.
  EXPECT_EQ(restored, (std::vector<uint16_t>{5}));
  EXPECT_GE(Count<rtp::rtcp::TransportLayerNack>(a.rtcp_seen), 1u);
  EXPECT_GE(Count<rtp::rtcp::TransportLayerCC>(a.rtcp_seen), 1u);
  EXPECT_GE(Count<rtp::rtcp::ReceiverReport>(a.rtcp_seen), 1u);
  EXPECT_GE(Count<rtp::rtcp::SenderReport>(b.rtcp_seen), 1u);

  auto sent = a.stats->Get(kMedia);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->OutboundRTPStreamStats.PacketsSent, 150u);
  EXPECT_GE(sent->OutboundRTPStreamStats.NACKCount, 1u);
  EXPECT_EQ(sent->RemoteInboundRTPStreamStats.PacketsLost, 1);
  auto received = b.stats->Get(kMedia);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->InboundRTPStreamStats.PacketsReceived, 149u);
  EXPECT_EQ(received->InboundRTPStreamStats.PacketsLost, 1);
  EXPECT_GE(received->RemoteOutboundRTPStreamStats.ReportsSent, 1u);
  // B answered A's sender reports, so A measured a round trip.
  EXPECT_GE(sent->RemoteInboundRTPStreamStats.RoundTripTimeMeasurements, 1u);

  EXPECT_FALSE(a.chain->Close());
  EXPECT_FALSE(b.chain->Close());
  clock.RunPending();  // resends already asked for
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Chain, BadRTCPFailsThatReadOnly) {
  base::ManualClock clock;
  Peer p(clock);
  p.chain->BindRTCPWriter(std::make_shared<Wire>(p));
  p.rtcp_reader = p.chain->BindRTCPReader(p.rtcp_in);
  std::vector<uint8_t> buf(1500);
  p.rtcp_in->Push({0x80, 201, 0, 7});  // length past the end
  Attributes bad;
  EXPECT_FALSE(p.rtcp_reader->Read(buf, bad).ok());
  rtp::rtcp::ReceiverReport rr;
  rr.ssrc = 1;
  p.rtcp_in->Push(test::MarshalRTCP({rr}));
  Attributes good;
  EXPECT_TRUE(p.rtcp_reader->Read(buf, good).ok());
}

}  // namespace
}  // namespace interceptor

namespace interceptor {
namespace {

// Runs f on the loop and waits for it, polling with a deadline.
template <typename F>
bool OnLoop(loop::MediaLoop& loop, F f) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  loop.Post([f = std::move(f), done]() mutable {
    f();
    done->store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return done->load();
}

// A chain belongs to its connection's loop. Media from several threads reaches
// it as posts to that loop, while the loop runs the timers and the resends the
// NACKs ask for; a write made off the loop is refused and counted and reaches
// no stage. After Close no stage writes RTCP.
TEST(Chain, WritesFromOtherThreadsRunOnTheLoopAndOffLoopWritesAreRefused) {
  loop::MediaLoop loop("chain-test");
  Registry r;
  r.Add(stats::NewInterceptor());
  r.Add(std::make_shared<twcc::HeaderExtensionInterceptorFactory>());
  r.Add(nack::NewResponderInterceptor({nack::ResponderSize(512), nack::ResponderDelayBetweenLastSend(0ms)}));
  r.Add(nack::NewGeneratorInterceptor({nack::GeneratorSize(512), nack::GeneratorInterval(1ms)}));
  r.Add(report::NewReceiverInterceptor({report::ReceiverInterval(2ms)}));
  r.Add(report::NewSenderInterceptor({report::SenderInterval(2ms)}));
  r.Add(twcc::NewSenderInterceptor({twcc::SendInterval(1ms)}));
  auto built = r.Build("pc", loop);
  ASSERT_TRUE(built.ok());
  auto chain = std::dynamic_pointer_cast<Chain>(*built);
  ASSERT_NE(chain, nullptr);

  constexpr int kThreads = 3;
  constexpr int kPackets = 2000;
  std::atomic<bool> closed{false};
  std::atomic<int> rtcp_after_close{0};
  std::atomic<int> off_loop{0};
  std::atomic<int> media_out{0};
  std::atomic<int> rtx_out{0};
  auto rtcp_wire = MakeRTCPWriter([&](RTCPPackets packets, Attributes&) {
    if (closed.load()) rtcp_after_close.fetch_add(1);
    if (!loop.IsCurrent()) off_loop.fetch_add(1);
    return base::Result<size_t>(packets.size());
  });
  auto media_wire = MakeRTPWriter([&](rtp::Header& h, std::span<const uint8_t> p, Attributes&) {
    if (!loop.IsCurrent()) off_loop.fetch_add(1);
    (h.ssrc >= kRTX ? rtx_out : media_out).fetch_add(1);
    return base::Result<size_t>(h.MarshalSize() + p.size());
  });
  std::vector<std::shared_ptr<RTPWriter>> writers(kThreads);
  std::shared_ptr<RTCPReader> rtcp_reader;
  auto nacks = std::make_shared<FeedReader>();
  ASSERT_TRUE(OnLoop(loop, [&] {
    chain->BindRTCPWriter(rtcp_wire);
    rtcp_reader = chain->BindRTCPReader(nacks);
    for (int t = 0; t < kThreads; ++t) {
      StreamInfo info = Video();
      info.SSRC = kMedia + 10 + static_cast<uint32_t>(t);
      info.SSRCRetransmission = kRTX + 10 + static_cast<uint32_t>(t);
      writers[t] = chain->BindLocalStream(info, media_wire);
    }
  }));

  // Off the loop: refused before any stage sees it.
  rtp::Header stray = test::MakeHeader(1, kMedia + 10, 0, 96);
  Attributes stray_attributes;
  const std::vector<uint8_t> payload(800, 1);
  auto refused = writers[0]->Write(stray, payload, stray_attributes);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrWriteOffLoop()));
  EXPECT_EQ(chain->off_loop_writes(), 1u);
  EXPECT_EQ(media_out.load(), 0);

  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        loop.Post([&, t, i] {
          rtp::Header h = test::MakeHeader(static_cast<uint16_t>(i), kMedia + 10 + static_cast<uint32_t>(t),
                                           static_cast<uint32_t>(i) * 3000u, 96);
          Attributes a;
          if (writers[t]->Write(h, payload, a).ok()) written.fetch_add(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(OnLoop(loop, [] {}));
  EXPECT_EQ(written.load(), kThreads * kPackets);
  EXPECT_EQ(media_out.load(), kThreads * kPackets);

  // NACKs are read on the loop; every stream resends what it asked for.
  ASSERT_TRUE(OnLoop(loop, [&] {
    std::vector<uint8_t> buf(1500);
    for (int t = 0; t < kThreads; ++t) {
      rtp::rtcp::TransportLayerNack nack{9, kMedia + 10 + static_cast<uint32_t>(t), {{1990, 0x00FF}}};
      nacks->Push(test::MarshalRTCP({nack}));
      Attributes a;
      EXPECT_TRUE(rtcp_reader->Read(buf, a).ok());
    }
  }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rtx_out.load() < kThreads * 9 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(rtx_out.load(), kThreads * 9);
  EXPECT_EQ(off_loop.load(), 0);
  EXPECT_EQ(chain->off_loop_writes(), 1u);

  ASSERT_TRUE(OnLoop(loop, [&] {
    EXPECT_FALSE(chain->Close());
    closed.store(true);
  }));
  // Let any timer that was already due run out on the loop.
  std::atomic<bool> flushed{false};
  loop.PostDelayed(20ms, [&] { flushed.store(true); });
  const auto flush_deadline = std::chrono::steady_clock::now() + 10s;
  while (!flushed.load() && std::chrono::steady_clock::now() < flush_deadline) std::this_thread::yield();
  EXPECT_TRUE(flushed.load());
  EXPECT_EQ(rtcp_after_close.load(), 0);
  loop.Stop();
}

}  // namespace
}  // namespace interceptor
