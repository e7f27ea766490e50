// Two of our own connections on 127.0.0.1, one sending and one receiving, each
// with its own interceptor chain: what happens to packets between a local
// track's write and the remote track's reader, and how streams enter and leave
// the chains.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "pkg/base/testing/alloc_counter.h"
#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using testing::PollUntil;

constexpr uint8_t kDumpId = 42;  // the dump's packet reference (two-byte form)
constexpr uint8_t kMarkId = 20;  // an element the sender's chain adds
const std::vector<uint8_t> kMark = {'s', 'f', 'u'};
const std::vector<uint8_t> kReference(28, 0x5A);

// A test stage: counts binds per SSRC (+1 bind, -1 unbind), keeps the bytes of
// each received packet as the stage below returned them, and on request grows
// received packets by the dump's element, marks written ones, or refuses RTCP.
class Stage final : public interceptor::NoOp {
 public:
  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override {
    {
      std::lock_guard lock(mu);
      local[info.SSRC]++;
      local_payload_types[info.SSRC].push_back(info.PayloadType);
    }
    return interceptor::MakeRTPWriter(
        [this, writer](rtp::Header& h, std::span<const uint8_t> payload, interceptor::Attributes& a) {
          writes.fetch_add(1, std::memory_order_relaxed);
          if (loop::MediaLoop::Current() != owner) writes_off_loop.fetch_add(1, std::memory_order_relaxed);
          if (mark_writes) (void)h.SetExtension(kMarkId, kMark);
          return writer->Write(h, payload, a);
        });
  }
  void UnbindLocalStream(const interceptor::StreamInfo& info) override {
    std::lock_guard lock(mu);
    local[info.SSRC]--;
  }
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override {
    {
      std::lock_guard lock(mu);
      remote[info.SSRC]++;
    }
    return interceptor::MakeRTPReader(
        [this, reader](std::span<uint8_t> buf, interceptor::Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(buf, a);
          if (!n.ok()) return n;
          rtp::Header h;
          auto hs = h.Unmarshal(buf.first(*n));
          if (!hs.ok()) return hs.error();
          {
            std::lock_guard lock(mu);
            raw[h.sequence_number].assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          }
          if (!grow_reads) return n;
          // In place: the header grows by one element, the rest moves behind it.
          const size_t rest = *n - *hs;
          if (auto err = h.SetExtension(kDumpId, kReference); err) return err;
          const size_t grown = h.MarshalSize();
          if (grown + rest > buf.size()) return base::Error::New("no room to grow the packet");
          std::memmove(buf.data() + grown, buf.data() + *hs, rest);
          if (auto w = h.MarshalTo(buf); !w.ok()) return w.error();
          return grown + rest;
        });
  }
  void UnbindRemoteStream(const interceptor::StreamInfo& info) override {
    std::lock_guard lock(mu);
    remote[info.SSRC]--;
  }
  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override {
    return interceptor::MakeRTCPWriter(
        [this, writer](interceptor::RTCPPackets packets, interceptor::Attributes& a) -> base::Result<size_t> {
          if (refuse_rtcp) return base::Error::New("refused by the test");
          return writer->Write(packets, a);
        });
  }

  int Local(uint32_t ssrc) {
    std::lock_guard lock(mu);
    return local[ssrc];
  }
  int Remote(uint32_t ssrc) {
    std::lock_guard lock(mu);
    return remote[ssrc];
  }
  std::vector<uint8_t> Raw(uint16_t seq) {
    std::lock_guard lock(mu);
    return raw[seq];
  }

  std::atomic<bool> grow_reads{false};
  std::atomic<bool> mark_writes{false};
  std::atomic<bool> refuse_rtcp{false};
  // The loop the stage's connection lives on, and the writes that reached the
  // stage at all and from elsewhere.
  const loop::MediaLoop* owner = nullptr;
  std::atomic<int> writes{0};
  std::atomic<int> writes_off_loop{0};
  std::mutex mu;
  std::map<uint32_t, int> local, remote;
  std::map<uint32_t, std::vector<uint8_t>> local_payload_types;
  std::map<uint16_t, std::vector<uint8_t>> raw;
};

// What a remote track's reader got, by sequence number.
struct Delivered {
  struct Packet {
    rtp::Header header;
    std::vector<uint8_t> payload;
  };
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TrackRemote>> tracks;  // by mid
  std::map<uint16_t, Packet> packets;
  void Watch(PeerConnection& pc) {
    pc.OnTrack([this](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
      {
        std::lock_guard lock(mu);
        tracks[track->Mid()] = track;
      }
      track->OnPacket([this](rtp::Packet& p, interceptor::Attributes&) {
        std::lock_guard lock(mu);
        packets[p.header.sequence_number] = {p.header, {p.payload.begin(), p.payload.end()}};
      });
    });
  }
  std::optional<Packet> Get(uint16_t seq) {
    std::lock_guard lock(mu);
    auto it = packets.find(seq);
    if (it == packets.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<TrackRemote> Track(const std::string& mid) {
    std::lock_guard lock(mu);
    return tracks[mid];
  }
};

std::shared_ptr<TrackLocalStaticRTP> Track(const char* mime, uint32_t clock, uint16_t channels, const char* fmtp,
                                           const char* id) {
  auto t = NewTrackLocalStaticRTP({mime, clock, channels, fmtp, {}}, id, "stream");
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : nullptr;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The sender offers an audio and a video m-line (send-only) and the receiver
// answers. The sender's chain is the test stage then a NACK responder, the
// receiver's the test stage then a receiver-report stage: the test stage sits
// nearest the wire on both.
class DataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_shared<MediaEngine>();
    ASSERT_FALSE(engine->RegisterDefaultCodecs());
    send_stage_->owner = &send_loop_;
    receive_stage_->owner = &receive_loop_;
    responder_ = std::make_shared<nack::ResponderInterceptor>(send_loop_);
    ASSERT_FALSE(responder_->Init());
    reports_ = std::make_shared<report::ReceiverInterceptor>(receive_loop_);
    auto send_registry = std::make_shared<interceptor::Registry>();
    send_registry->Add(send_factory_);
    send_registry->Add(std::make_shared<testing::SharedFactory>(responder_));
    auto receive_registry = std::make_shared<interceptor::Registry>();
    receive_registry->Add(receive_factory_);
    receive_registry->Add(std::make_shared<testing::SharedFactory>(reports_));
    auto s = testing::NewLoopbackConnection(send_loop_, engine, send_registry);
    auto r = testing::NewLoopbackConnection(receive_loop_, engine, receive_registry);
    ASSERT_TRUE(s.ok() && r.ok());
    sender_ = *s;
    receiver_ = *r;
    delivered_.Watch(*receiver_);
  }
  void TearDown() override {
    if (sender_) testing::CloseAndFlush(*sender_, send_loop_);
    if (receiver_) testing::CloseAndFlush(*receiver_, receive_loop_);
  }

  void Connect() {
    audio_track_ = Track("audio/opus", 48000, 2, "", "mic");
    video_track_ = Track("video/VP8", 90000, 0, "", "cam");
    auto audio = sender_->AddTransceiverFromTrack(audio_track_, {TransceiverDirection::kSendOnly});
    auto video = sender_->AddTransceiverFromTrack(video_track_, {TransceiverDirection::kSendOnly});
    ASSERT_TRUE(audio.ok() && video.ok());
    audio_ = (*audio)->Sender();
    video_ = (*video)->Sender();
    auto offer = sender_->CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    std::promise<void> gathered;
    sender_->OnGatheringComplete([&] { gathered.set_value(); });
    ASSERT_FALSE(sender_->SetLocalDescription(*offer));
    ASSERT_EQ(gathered.get_future().wait_for(5s), std::future_status::ready);
    auto answer = testing::AnswerWithCandidates(*receiver_, sender_->LocalDescription()->sdp);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_FALSE(sender_->SetRemoteDescription({SdpType::kAnswer, *answer}));
    ASSERT_TRUE(PollUntil(
        [&] {
          return sender_->ConnectionState() == PeerConnectionState::kConnected &&
                 receiver_->ConnectionState() == PeerConnectionState::kConnected;
        },
        10s));
  }

  // Writes packets with fresh sequence numbers until the receiver's reader got
  // one of them; returns its sequence number.
  std::optional<uint16_t> SendUntilDelivered(TrackLocalStaticRTP& track, std::span<const uint8_t> payload) {
    std::optional<uint16_t> got;
    PollUntil(
        [&] {
          for (uint16_t s = first_seq_; s != seq_; s++) {
            if (delivered_.Get(s)) {
              got = s;
              return true;
            }
          }
          rtp::Header h;
          h.sequence_number = seq_++;
          h.timestamp = h.sequence_number * 3000u;
          (void)track.WriteRTP(h, payload);
          return false;
        },
        10s);
    first_seq_ = seq_;
    return got;
  }

  // Writes one packet on the sender's loop and waits until it ran.
  void WriteOnLoop(TrackLocalStaticRTP& track, const rtp::Header& header, std::span<const uint8_t> payload) {
    std::promise<void> done;
    send_loop_.Post([&] {
      EXPECT_FALSE(track.WriteRTP(header, payload));
      done.set_value();
    });
    done.get_future().wait();
  }

  loop::MediaLoop send_loop_{"pc-send"};
  loop::MediaLoop receive_loop_{"pc-receive"};
  std::shared_ptr<Stage> send_stage_ = std::make_shared<Stage>();
  std::shared_ptr<Stage> receive_stage_ = std::make_shared<Stage>();
  std::shared_ptr<testing::SharedFactory> send_factory_ = std::make_shared<testing::SharedFactory>(send_stage_);
  std::shared_ptr<testing::SharedFactory> receive_factory_ = std::make_shared<testing::SharedFactory>(receive_stage_);
  std::shared_ptr<nack::ResponderInterceptor> responder_;
  std::shared_ptr<report::ReceiverInterceptor> reports_;
  std::shared_ptr<PeerConnection> sender_, receiver_;
  std::shared_ptr<TrackLocalStaticRTP> audio_track_, video_track_;
  std::shared_ptr<RtpSender> audio_, video_;
  Delivered delivered_;
  uint16_t seq_ = 1000;
  uint16_t first_seq_ = 1000;
};

// A replaced track of another codec goes out under that codec's negotiated
// payload type, and the chain's stream is bound again for it.
TEST_F(DataPath, PayloadTypeFollowsTheTrackCodec) {
  Connect();
  const struct {
    const char* mime;
    uint32_t clock;
    uint16_t channels;
    const char* fmtp;
    uint8_t payload_type;
  } cases[] = {
      {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 125},
      {"video/VP9", 90000, 0, "profile-id=1", 100},
      {"video/VP9", 90000, 0, "", 98},  // no fmtp match: the first VP9
      {"video/VP8", 90000, 0, "", 96},
      {"audio/PCMU", 8000, 0, "", 0},
      {"audio/G722", 8000, 0, "", 9},
      {"audio/opus", 48000, 2, "", 111},
  };
  const auto payload = Pattern(40, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " " + c.fmtp);
    const bool audio = std::string_view(c.mime).starts_with("audio/");
    auto& sender = audio ? audio_ : video_;
    auto track = Track(c.mime, c.clock, c.channels, c.fmtp, c.mime);
    ASSERT_FALSE(sender->ReplaceTrack(track));
    EXPECT_EQ(sender->GetParameters().Encodings.at(0).PayloadType, c.payload_type);
    auto seq = SendUntilDelivered(*track, payload);
    ASSERT_TRUE(seq);
    auto got = delivered_.Get(*seq);
    EXPECT_EQ(got->header.payload_type, c.payload_type);
    EXPECT_EQ(got->header.ssrc, sender->GetParameters().Encodings.at(0).SSRC) << "the same stream goes on";
    EXPECT_EQ(got->payload, payload);
    auto remote = delivered_.Track(audio ? "0" : "1");
    ASSERT_TRUE(remote);
    EXPECT_EQ(CodecName(remote->Codec().Capability.MimeType), CodecName(c.mime));
    const uint32_t ssrc = sender->GetParameters().Encodings.at(0).SSRC;
    EXPECT_EQ(send_stage_->Local(ssrc), 1) << "one binding at a time";
    std::lock_guard lock(send_stage_->mu);
    EXPECT_EQ(send_stage_->local_payload_types[ssrc].back(), c.payload_type);
  }
}

// Padding goes to the wire with the packet, written on the loop or through the
// queue from a writer on another thread; a prober's padding-only packets too.
TEST_F(DataPath, PaddingReachesTheReceiverIntact) {
  Connect();
  ASSERT_TRUE(SendUntilDelivered(*video_track_, Pattern(10, 0)));
  const uint32_t ssrc = video_->GetParameters().Encodings.at(0).SSRC;
  const struct {
    const char* name;
    size_t payload;
    uint8_t padding;
    bool in_payload;  // the padding ends the payload (padding_size 0)
    bool on_loop;
  } cases[] = {
      {"padding only, 255, queued", 0, 255, false, false},
      {"padding only, 255, loop", 0, 255, false, true},
      {"padding only, 1, queued", 0, 1, false, false},
      {"media and 17 bytes, queued", 100, 17, false, false},
      {"media and 17 bytes, loop", 100, 17, false, true},
      {"padding in the payload, queued", 60, 5, true, false},
      {"padding in the payload, loop", 60, 5, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp::Header h;
    h.sequence_number = seq_++;
    h.timestamp = 90000;
    h.padding = true;
    std::vector<uint8_t> payload = Pattern(c.payload, 3);
    if (c.in_payload) {
      payload.insert(payload.end(), c.padding - 1u, 0);
      payload.push_back(c.padding);
    } else {
      h.padding_size = c.padding;
    }
    if (c.on_loop) {
      WriteOnLoop(*video_track_, h, payload);
    } else {
      ASSERT_FALSE(video_track_->WriteRTP(h, payload));
    }
    // What the wire carried, unprotected: header, payload, padding, count.
    rtp::Header sent = h;
    sent.ssrc = ssrc;
    sent.payload_type = 96;
    std::vector<uint8_t> want(rtp::MarshalSize(sent, payload));
    ASSERT_TRUE(rtp::MarshalTo(sent, payload, want).ok());
    ASSERT_TRUE(PollUntil([&] { return delivered_.Get(h.sequence_number).has_value(); }, 5s));
    EXPECT_EQ(receive_stage_->Raw(h.sequence_number), want);
    auto got = delivered_.Get(h.sequence_number);
    EXPECT_TRUE(got->header.padding);
    EXPECT_EQ(got->header.padding_size, c.padding);
    EXPECT_EQ(got->payload, Pattern(c.payload, 3)) << "the payload without its padding";
  }
  EXPECT_EQ(receiver_->Drops().malformed, 0u);
}

// A forwarded packet (a pooled buffer shared with other subscribers) costs the
// sending loop no heap allocation once the pools and the history are full,
// the retransmission history keeps a reference to its buffer rather than a
// copy, and it arrives intact; also through the queue from another thread.
TEST_F(DataPath, ForwardedPacketsShareTheirBufferAndAllocateNothingOnTheLoop) {
  Connect();
  ASSERT_TRUE(SendUntilDelivered(*video_track_, Pattern(10, 0)));
  auto make = [&](uint16_t seq) {
    std::vector<uint8_t> bare(12, 0);
    bare[0] = 0x80;
    auto p = rtp::Packet::ParseCopy(bare);
    EXPECT_TRUE(p.ok());
    rtp::Packet packet = std::move(*p);
    packet.header = {};
    packet.header.version = 2;
    packet.header.sequence_number = seq;
    packet.header.timestamp = seq * 3000u;
    // The payload lies in the packet's pooled buffer, as a received one does.
    std::span<uint8_t> room = packet.buffer.span().subspan(rtp::kPacketHeadroom + 12, 1100);
    for (size_t i = 0; i < room.size(); i++) room[i] = static_cast<uint8_t>(seq + i);
    packet.payload = room;
    return packet;
  };
  // Warm-up: more than the history holds (1024), so that it recycles.
  std::promise<void> warm;
  send_loop_.Post([&] {
    for (int i = 0; i < 1500; i++) (void)video_track_->WriteRTP(make(seq_++));
    warm.set_value();
  });
  warm.get_future().wait();

  std::vector<rtp::Packet> packets;
  for (int i = 0; i < 300; i++) packets.push_back(make(static_cast<uint16_t>(seq_ + i)));
  std::promise<uint64_t> allocations;
  send_loop_.Post([&] {
    const uint64_t before = base::testing::ThreadAllocations();
    for (auto& p : packets) (void)video_track_->WriteRTP(p);
    allocations.set_value(base::testing::ThreadAllocations() - before);
  });
  EXPECT_EQ(allocations.get_future().get(), 0u);
  seq_ = static_cast<uint16_t>(seq_ + packets.size());
  // Each buffer: ours and the history's.
  EXPECT_EQ(packets.back().buffer.use_count(), 2u);
  // A burst may overflow the receiving socket; one written alone arrives.
  std::optional<rtp::Packet> last;
  ASSERT_TRUE(PollUntil(
      [&] {
        if (last && delivered_.Get(last->header.sequence_number)) return true;
        last = make(seq_++);
        WriteOnLoop(*video_track_, last->header, last->payload);
        return false;
      },
      10s));
  EXPECT_EQ(delivered_.Get(last->header.sequence_number)->payload,
            std::vector<uint8_t>(last->payload.begin(), last->payload.end()));

  // From another thread the packet is queued to the loop with a reference
  // to its buffer, which the history then keeps: no copy on either side.
  rtp::Packet off = make(seq_++);
  ASSERT_FALSE(video_track_->WriteRTP(off));
  ASSERT_TRUE(PollUntil([&] { return delivered_.Get(off.header.sequence_number).has_value(); }, 10s));
  EXPECT_EQ(delivered_.Get(off.header.sequence_number)->payload,
            std::vector<uint8_t>(off.payload.begin(), off.payload.end()));
  EXPECT_EQ(off.buffer.use_count(), 2u) << "the queue's reference is the history's now";
  EXPECT_EQ(video_->Stats().packets_dropped, 0u);
}

// A track written from several threads at once: the sender turns each write
// into a post to its connection's loop, so the chain sees every packet there,
// one at a time, and none is lost or refused.
TEST_F(DataPath, WritersOnOtherThreadsReachTheChainOnTheConnectionsLoop) {
  Connect();
  ASSERT_TRUE(SendUntilDelivered(*video_track_, Pattern(10, 0)));
  const int before = send_stage_->writes.load();
  constexpr int kThreads = 3;
  constexpr int kPackets = 300;
  std::vector<std::thread> writers;
  const uint16_t first = seq_;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const auto payload = Pattern(200, static_cast<uint8_t>(t));
      for (int i = 0; i < kPackets; ++i) {
        rtp::Header h;
        h.sequence_number = static_cast<uint16_t>(first + t * kPackets + i);
        h.timestamp = h.sequence_number * 3000u;
        EXPECT_FALSE(video_track_->WriteRTP(h, payload));
      }
    });
  }
  for (auto& w : writers) w.join();
  seq_ = first_seq_ = static_cast<uint16_t>(first + kThreads * kPackets);
  EXPECT_TRUE(PollUntil([&] { return send_stage_->writes.load() - before == kThreads * kPackets; }, 10s));
  EXPECT_EQ(send_stage_->writes_off_loop.load(), 0);
  EXPECT_EQ(video_->Stats().packets_dropped, 0u);
}

// The first stage of the receiver's chain grows each packet in place by the
// dump's element, even the largest; the track gets what it returned. What the
// sender's chain wrote, its own element included, is what went out.
TEST_F(DataPath, FirstStageGrowsReceivedPacketsInPlace) {
  Connect();
  send_stage_->mark_writes = true;
  receive_stage_->grow_reads = true;
  for (size_t size : {size_t{0}, size_t{10}, size_t{1000}, size_t{1460}}) {
    SCOPED_TRACE(size);
    const auto payload = Pattern(size, static_cast<uint8_t>(size));
    rtp::Header h;
    h.sequence_number = seq_++;
    h.timestamp = 1234;
    if (size == 0) {
      h.padding = true;
      h.padding_size = 200;
    }
    ASSERT_FALSE(video_track_->WriteRTP(h, payload));
    ASSERT_TRUE(PollUntil([&] { return delivered_.Get(h.sequence_number).has_value(); }, 5s))
        << "chain errors " << receiver_->Drops().chain_errors << ", malformed " << receiver_->Drops().malformed;
    auto got = delivered_.Get(h.sequence_number);
    auto reference = got->header.GetExtension(kDumpId);
    ASSERT_TRUE(reference) << "the element the chain added reached the track";
    EXPECT_EQ(std::vector<uint8_t>(reference->begin(), reference->end()), kReference);
    auto mark = got->header.GetExtension(kMarkId);
    ASSERT_TRUE(mark) << "the element the sender's chain wrote went out";
    EXPECT_EQ(std::vector<uint8_t>(mark->begin(), mark->end()), kMark);
    EXPECT_EQ(got->payload, payload);
    EXPECT_EQ(got->header.padding_size, size == 0 ? 200 : 0);
  }
  EXPECT_EQ(receiver_->Drops().chain_errors, 0u);
}

// The dump's packet reference never leaves the sender; the rest of what was
// written does.
TEST_F(DataPath, DumpReferenceStaysOnThisHost) {
  Connect();
  const auto payload = Pattern(30, 9);
  rtp::Header h;
  h.sequence_number = seq_++;
  ASSERT_FALSE(h.SetExtension(kDumpId, kReference));
  ASSERT_FALSE(h.SetExtension(kMarkId, kMark));
  ASSERT_FALSE(video_track_->WriteRTP(h, payload));
  ASSERT_TRUE(PollUntil([&] { return delivered_.Get(h.sequence_number).has_value(); }, 5s));
  auto got = delivered_.Get(h.sequence_number);
  EXPECT_FALSE(got->header.GetExtension(kDumpId));
  EXPECT_TRUE(got->header.GetExtension(kMarkId));
  EXPECT_EQ(got->payload, payload);
}

// WriteRTCP returns the error of the write: on the loop the chain's own, off
// it what is known without waiting, and a later failure is counted.
TEST_F(DataPath, WriteRtcpReturnsTheWriteError) {
  const rtp::rtcp::Packet pli = rtp::rtcp::PictureLossIndication{1, 2};
  EXPECT_TRUE(sender_->WriteRTCP({pli}).Is(dtls::ErrNotConnected())) << "before DTLS is up";
  Connect();
  const uint32_t ssrc = video_->GetParameters().Encodings.at(0).SSRC;
  rtp::rtcp::ReceiverReport too_many;
  too_many.reports.resize(32);
  auto on_loop = [&](std::vector<rtp::rtcp::Packet> packets) {
    std::promise<base::Error> result;
    receive_loop_.Post([&] { result.set_value(receiver_->WriteRTCP(std::move(packets))); });
    return result.get_future().get();
  };

  EXPECT_FALSE(receiver_->WriteRTCP({rtp::rtcp::PictureLossIndication{1, ssrc}}));
  EXPECT_FALSE(on_loop({rtp::rtcp::PictureLossIndication{1, ssrc}}));
  EXPECT_TRUE(receiver_->WriteRTCP({too_many}).Is(rtp::ErrRtcpTooManyItems()));
  EXPECT_TRUE(on_loop({too_many}).Is(rtp::ErrRtcpTooManyItems()));

  receive_stage_->refuse_rtcp = true;
  EXPECT_EQ(on_loop({pli}).message(), "refused by the test");
  EXPECT_FALSE(receiver_->WriteRTCP({pli})) << "posted: the failure comes later";
  EXPECT_TRUE(PollUntil([&] { return receiver_->RTCPWriteErrors() >= 1; }, 5s));
  receive_stage_->refuse_rtcp = false;

  testing::CloseAndFlush(*receiver_, receive_loop_);
  EXPECT_TRUE(receiver_->WriteRTCP({pli}).Is(ErrConnectionClosed));
}

// Streams leave both chains when their track, sender, receiver or
// transceiver goes, or the connection closes: the NACK responder's buffer and
// the receiver report's statistics of the stream are gone. The chains are
// built under their connection's ID.
TEST_F(DataPath, StreamsLeaveTheChainWithTheirTracks) {
  EXPECT_EQ(send_factory_->id(), sender_->ID());
  EXPECT_EQ(receive_factory_->id(), receiver_->ID());
  EXPECT_NE(sender_->ID(), receiver_->ID());
  Connect();
  const auto payload = Pattern(20, 5);
  ASSERT_TRUE(SendUntilDelivered(*video_track_, payload));
  ASSERT_TRUE(SendUntilDelivered(*audio_track_, payload));
  const uint32_t video = video_->GetParameters().Encodings.at(0).SSRC;
  const uint32_t audio = audio_->GetParameters().Encodings.at(0).SSRC;
  EXPECT_TRUE(responder_->HasStream(video));
  EXPECT_TRUE(reports_->FindStream(video));
  EXPECT_TRUE(reports_->FindStream(audio));

  // The sender's track goes: its stream leaves the sender's chain, and comes
  // back with the next track.
  ASSERT_FALSE(video_->ReplaceTrack(nullptr));
  EXPECT_TRUE(PollUntil([&] { return !responder_->HasStream(video); }, 5s));
  EXPECT_EQ(send_stage_->Local(video), 0);
  ASSERT_FALSE(video_->ReplaceTrack(video_track_));
  EXPECT_TRUE(PollUntil([&] { return responder_->HasStream(video); }, 5s));
  EXPECT_EQ(send_stage_->Local(video), 1);
  // A replacement of the same codec keeps the stream and what it buffered.
  ASSERT_FALSE(video_->ReplaceTrack(Track("video/VP8", 90000, 0, "", "cam-2")));
  EXPECT_EQ(send_stage_->Local(video), 1);
  {
    std::lock_guard lock(send_stage_->mu);
    EXPECT_EQ(send_stage_->local_payload_types[video].size(), 2u);
  }

  // The receiver stops its video transceiver: the remote track ends and its
  // stream leaves the receiver's chain; audio stays.
  auto transceivers = receiver_->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 2u);
  transceivers[1]->Stop();
  EXPECT_FALSE(reports_->FindStream(video));
  EXPECT_EQ(receive_stage_->Remote(video), 0);
  EXPECT_TRUE(reports_->FindStream(audio));

  // Closing ends every other stream.
  testing::CloseAndFlush(*sender_, send_loop_);
  testing::CloseAndFlush(*receiver_, receive_loop_);
  EXPECT_FALSE(responder_->HasStream(video));
  EXPECT_FALSE(reports_->FindStream(audio));
  for (auto* stage : {send_stage_.get(), receive_stage_.get()}) {
    std::lock_guard lock(stage->mu);
    for (const auto& [ssrc, n] : stage->local) EXPECT_EQ(n, 0) << "local " << ssrc;
    for (const auto& [ssrc, n] : stage->remote) EXPECT_EQ(n, 0) << "remote " << ssrc;
  }
}

// Records the PLIs, by their tag (the sender SSRC field), that reach each
// named RTCP handler. The handlers share the record: a PLI still in flight
// when the test ends may reach one after the log itself has gone.
class PliLog {
 public:
  std::function<void(std::span<const rtp::rtcp::Packet>)> Handler(std::string name) {
    return [record = record_, name](std::span<const rtp::rtcp::Packet> packets) {
      std::lock_guard lock(record->mu);
      for (const auto& p : packets) {
        if (const auto* pli = std::get_if<rtp::rtcp::PictureLossIndication>(&p)) {
          record->seen[name].push_back({pli->sender_ssrc, pli->media_ssrc});
        }
      }
    };
  }
  // The handlers that saw a PLI with this tag, each with the media SSRCs.
  std::map<std::string, std::set<uint32_t>> Tagged(uint32_t tag) {
    std::lock_guard lock(record_->mu);
    std::map<std::string, std::set<uint32_t>> out;
    for (const auto& [name, v] : record_->seen) {
      for (const auto& [t, media] : v) {
        if (t == tag) out[name].insert(media);
      }
    }
    return out;
  }

 private:
  struct Record {
    std::mutex mu;
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> seen;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Writes PLIs for ssrc, under a fresh tag, from `from` until every handler in
// want has seen one, then a second tag until they saw that too, so that the
// first compound has reached every handler it goes to: exactly want did.
void ExpectPliReaches(PeerConnection& from, PliLog& log, uint32_t ssrc, const std::set<std::string>& want) {
  static uint32_t next_tag = 100;
  const uint32_t first = next_tag++;
  SCOPED_TRACE(*want.begin());
  for (const uint32_t tag : {first, next_tag++}) {
    EXPECT_TRUE(PollUntil(
        [&] {
          (void)from.WriteRTCP({rtp::rtcp::PictureLossIndication{tag, ssrc}});
          return log.Tagged(tag).size() >= want.size();
        },
        5s));
  }
  std::set<std::string> got;
  for (const auto& [name, media] : log.Tagged(first)) {
    got.insert(name);
    EXPECT_EQ(media, std::set<uint32_t>{ssrc}) << name;
  }
  EXPECT_EQ(got, want);
}

// Each RTCP member reaches the handler of the sender or receiver its media
// SSRC names, and only that one: across a replaced and a removed track, a
// replaced handler, after a renegotiation that adds a stream, and per RID.
TEST_F(DataPath, RtcpReachesTheHandlerItsSsrcNames) {
  Connect();
  PliLog log;
  audio_->OnRTCP(log.Handler("audio sender"));
  video_->OnRTCP(log.Handler("video sender"));
  const auto payload = Pattern(20, 9);
  ASSERT_TRUE(SendUntilDelivered(*video_track_, payload));
  ASSERT_TRUE(SendUntilDelivered(*audio_track_, payload));
  auto receivers = receiver_->GetTransceivers();
  ASSERT_EQ(receivers.size(), 2u);
  receivers[0]->Receiver()->OnRTCP(log.Handler("audio receiver"));
  receivers[1]->Receiver()->OnRTCP(log.Handler("video receiver"));
  receivers[1]->Receiver()->OnRTCPForRID("", log.Handler("video receiver, no rid"));
  receivers[1]->Receiver()->OnRTCPForRID("h", log.Handler("video receiver, rid h"));
  const uint32_t audio = audio_->GetParameters().Encodings.at(0).SSRC;
  const uint32_t video = video_->GetParameters().Encodings.at(0).SSRC;

  ExpectPliReaches(*receiver_, log, audio, {"audio sender"});
  ExpectPliReaches(*receiver_, log, video, {"video sender"});
  // The other way the SSRCs name the receivers' remote streams.
  ExpectPliReaches(*sender_, log, audio, {"audio receiver"});
  // The receiver's handler and its handler for the stream's RID ("") both
  // take it; the one for another RID does not.
  ExpectPliReaches(*sender_, log, video, {"video receiver", "video receiver, no rid"});

  // The sender owns its SSRC whatever its track.
  ASSERT_FALSE(video_->ReplaceTrack(Track("video/VP8", 90000, 0, "", "cam-2")));
  ExpectPliReaches(*receiver_, log, video, {"video sender"});
  ASSERT_FALSE(video_->ReplaceTrack(nullptr));
  ExpectPliReaches(*receiver_, log, video, {"video sender"});
  // A handler set once compounds flow replaces the one before at once (the
  // loop reads its own copy of the handler).
  audio_->OnRTCP(log.Handler("audio sender, replaced"));
  ExpectPliReaches(*receiver_, log, audio, {"audio sender, replaced"});

  // A renegotiation adds a third stream; it gets a route on both sides.
  auto screen_track = Track("video/VP8", 90000, 0, "", "screen");
  auto added = sender_->AddTransceiverFromTrack(screen_track, {TransceiverDirection::kSendOnly});
  ASSERT_TRUE(added.ok());
  auto screen_sender = (*added)->Sender();
  screen_sender->OnRTCP(log.Handler("screen sender"));
  const uint32_t screen = screen_sender->GetParameters().Encodings.at(0).SSRC;
  auto offer = sender_->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  ASSERT_FALSE(sender_->SetLocalDescription(*offer));
  ASSERT_FALSE(receiver_->SetRemoteDescription({SdpType::kOffer, sender_->LocalDescription()->sdp}));
  auto answer = receiver_->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_FALSE(receiver_->SetLocalDescription(*answer));
  ASSERT_FALSE(sender_->SetRemoteDescription({SdpType::kAnswer, receiver_->LocalDescription()->sdp}));
  ASSERT_TRUE(SendUntilDelivered(*screen_track, payload));
  receivers = receiver_->GetTransceivers();
  ASSERT_EQ(receivers.size(), 3u);
  receivers[2]->Receiver()->OnRTCP(log.Handler("screen receiver"));

  ExpectPliReaches(*receiver_, log, screen, {"screen sender"});
  ExpectPliReaches(*sender_, log, screen, {"screen receiver"});
  ExpectPliReaches(*receiver_, log, audio, {"audio sender, replaced"});
  ExpectPliReaches(*sender_, log, audio, {"audio receiver"});
  // An SSRC nobody owns reaches no handler.
  (void)receiver_->WriteRTCP({rtp::rtcp::PictureLossIndication{99, 12345}});
  ExpectPliReaches(*receiver_, log, screen, {"screen sender"});
  EXPECT_TRUE(log.Tagged(99).empty());
}

}  // namespace
}  // namespace webrtc
