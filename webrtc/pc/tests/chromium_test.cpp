// Headless Chromium offers simulcast video (rid l/m/h), audio and a receive-only
// video m-line; our peer connection answers with the interceptors a participant
// session uses. Both ends run on this host over 127.0.0.1 only.

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/twcc/header_extension_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "webrtc/ice/tests/child_process.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using ice::testing::ChildProcess;
using nlohmann::json;
using testing::PollUntil;
using testing::SharedFactory;

constexpr std::string_view kTimeOffsetURI = "urn:ietf:params:rtp-hdrext:toffset";

// The stage nearest the wire: counts the RTCP the chain writes by type, and
// drops a few media packets of each video stream before the NACK generator
// sees them, so that it asks for them and the peer repairs them over RTX.
class WireStage final : public interceptor::NoOp {
 public:
  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override {
    return interceptor::MakeRTCPWriter([this, writer](interceptor::RTCPPackets packets, interceptor::Attributes& a) {
      for (const auto& p : packets) {
        if (std::holds_alternative<rtp::rtcp::TransportLayerCC>(p)) transport_cc++;
        if (std::holds_alternative<rtp::rtcp::TransportLayerNack>(p)) nacks++;
        if (std::holds_alternative<rtp::rtcp::PictureLossIndication>(p)) plis++;
      }
      return writer->Write(packets, a);
    });
  }
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override {
    if (info.MimeType.rfind("video/", 0) != 0) return reader;
    auto seen = std::make_shared<std::atomic<int>>(0);
    return interceptor::MakeRTPReader(
        [this, reader, seen](std::span<uint8_t> b, interceptor::Attributes& a) -> base::Result<size_t> {
          if (auto h = a.GetRTPHeader(b); h.ok() && (*h)->GetExtension(42)) with_element_42++;
          if (!a.rtx_ssrc) {
            int n = ++*seen;
            // Three single losses per stream, once media is flowing.
            if (n == 20 || n == 30 || n == 40) {
              dropped++;
              return base::Error::New("dropped by the test");
            }
          }
          return reader->Read(b, a);
        });
  }
  std::atomic<int> transport_cc{0};
  std::atomic<int> nacks{0};
  std::atomic<int> plis{0};
  std::atomic<int> dropped{0};
  std::atomic<int> with_element_42{0};  // as the chain reads it
};

// One packet of the VP8 fixture (see testdata/make_vp8_fixture.py).
struct FixturePacket {
  uint32_t timestamp = 0;
  bool marker = false;
  std::vector<uint8_t> payload;
};

std::vector<FixturePacket> ReadVp8Fixture() {
  std::ifstream in(PC_TESTDATA_DIR "/vp8_320x240.rtp", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<FixturePacket> out;
  size_t at = 0;
  while (at + 7 <= bytes.size()) {
    FixturePacket p;
    p.timestamp = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    p.marker = bytes[at + 4] != 0;
    size_t len = size_t{bytes[at + 5]} << 8 | bytes[at + 6];
    at += 7;
    if (at + len > bytes.size()) break;
    p.payload.assign(bytes.begin() + at, bytes.begin() + at + len);
    at += len;
    out.push_back(std::move(p));
  }
  return out;
}

// Plays the fixture in a loop at its frame rate onto whichever track is
// current, from its own thread as a forwarder on another loop would. Each
// source has its own sequence and timestamp origin.
class Vp8Feeder {
 public:
  explicit Vp8Feeder(std::vector<FixturePacket> packets) : packets_(std::move(packets)) {}
  ~Vp8Feeder() { Stop(); }

  void Start(std::shared_ptr<TrackLocalStaticRTP> track, uint16_t first_seq, uint32_t first_ts) {
    Switch(std::move(track), first_seq, first_ts);
    thread_ = std::thread([this] { Run(); });
  }
  // The next frame goes to track, numbered from first_seq and first_ts.
  void Switch(std::shared_ptr<TrackLocalStaticRTP> track, uint16_t first_seq, uint32_t first_ts) {
    std::lock_guard lock(mu_);
    track_ = std::move(track);
    seq_ = first_seq;
    ts_base_ = first_ts;
    restart_ = true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t written() const { return written_.load(); }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    uint32_t loop_offset = 0;
    size_t i = 0;
    const uint32_t span = packets_.empty() ? 0 : packets_.back().timestamp + 3000;
    while (!stop_ && !packets_.empty()) {
      std::shared_ptr<TrackLocalStaticRTP> track;
      rtp::Header h;
      {
        std::lock_guard lock(mu_);
        if (restart_) {
          // A new source starts on the fixture's keyframe.
          restart_ = false;
          i = 0;
          loop_offset = 0;
        }
        const FixturePacket& p = packets_[i];
        track = track_;
        h.payload_type = 96;
        h.sequence_number = seq_++;
        h.timestamp = ts_base_ + loop_offset + p.timestamp;
        h.marker = p.marker;
        // The dump's reference to a received packet must never reach a peer.
        const uint8_t ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        (void)h.SetExtension(42, ref);
      }
      const FixturePacket& p = packets_[i];
      if (track && !track->WriteRTP(h, p.payload)) written_++;
      bool frame_end = p.marker;
      if (++i == packets_.size()) {
        i = 0;
        loop_offset += span;
      }
      if (frame_end) {
        next += 33ms;
        std::this_thread::sleep_until(next);  // pacing at the fixture's frame rate
      }
    }
  }

  const std::vector<FixturePacket> packets_;
  std::mutex mu_;
  std::shared_ptr<TrackLocalStaticRTP> track_;
  uint16_t seq_ = 0;
  uint32_t ts_base_ = 0;
  bool restart_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> written_{0};
  std::thread thread_;
};

// Captures what leaves one UDP port on the loopback interface (or, with
// inbound, what arrives at it) and parses the RTP headers (SRTP leaves them in
// the clear), to see what reaches the wire.
class LoopbackCapture {
 public:
  struct Seen {
    int packets = 0;
    int with_extensions = 0;
    int with_dump_reference = 0;  // element 42
  };

  explicit LoopbackCapture(uint16_t port, bool inbound = false) {
    char err[PCAP_ERRBUF_SIZE] = {0};
    handle_ = pcap_create("lo", err);
    if (handle_ == nullptr) {
      error_ = err;
      return;
    }
    pcap_set_snaplen(handle_, 2048);
    pcap_set_immediate_mode(handle_, 1);
    if (pcap_activate(handle_) < 0) {
      error_ = pcap_geterr(handle_);
      return;
    }
    bpf_program prog;
    std::string filter = (inbound ? "udp dst port " : "udp src port ") + std::to_string(port);
    if (pcap_compile(handle_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      error_ = pcap_geterr(handle_);
      return;
    }
    int set = pcap_setfilter(handle_, &prog);
    pcap_freecode(&prog);
    if (set != 0 || pcap_setnonblock(handle_, 1, err) != 0) {
      error_ = pcap_geterr(handle_);
      return;
    }
    link_ = pcap_datalink(handle_);
    thread_ = std::thread([this] {
      pollfd p{pcap_get_selectable_fd(handle_), POLLIN, 0};
      while (!stop_) {
        if (poll(&p, 1, 100) > 0) pcap_dispatch(handle_, -1, &LoopbackCapture::OnFrame, reinterpret_cast<u_char*>(this));
      }
    });
  }
  ~LoopbackCapture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (handle_ != nullptr) pcap_close(handle_);
  }
  const std::string& error() const { return error_; }
  Seen For(uint32_t ssrc) {
    std::lock_guard lock(mu_);
    return seen_[ssrc];
  }

 private:
  static void OnFrame(u_char* self, const pcap_pkthdr* h, const u_char* bytes) {
    reinterpret_cast<LoopbackCapture*>(self)->Parse({bytes, h->caplen});
  }
  void Parse(std::span<const uint8_t> frame) {
    size_t link = link_ == DLT_EN10MB ? 14 : link_ == DLT_LINUX_SLL ? 16 : link_ == DLT_NULL ? 4 : 0;
    if (frame.size() < link + 20) return;
    auto ip = frame.subspan(link);
    size_t ihl = (ip[0] & 0x0F) * 4u;
    if ((ip[0] >> 4) != 4 || ip[9] != 17 || ip.size() < ihl + 8) return;
    auto udp = ip.subspan(ihl + 8);
    // RTP, not RTCP (packet types 192..223 sit where RTP has marker and type).
    if (udp.size() < 12 || (udp[0] >> 6) != 2 || (udp[1] >= 192 && udp[1] <= 223)) return;
    rtp::Header header;
    if (!header.Unmarshal(udp).ok()) return;
    std::lock_guard lock(mu_);
    Seen& s = seen_[header.ssrc];
    s.packets++;
    if (header.extension) s.with_extensions++;
    if (header.GetExtension(42)) s.with_dump_reference++;
  }

  pcap_t* handle_ = nullptr;
  int link_ = 0;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<uint32_t, Seen> seen_;
};

// The port of a description's 127.0.0.1 candidate; 0 without one.
uint16_t LoopbackPort(const std::string& description) {
  auto d = sdp::Parse(description);
  if (!d.ok()) return 0;
  uint16_t port = 0;
  for (const auto& m : d->media) {
    for (const auto* c : m.attributes().candidates()) {
      if (c->address == "127.0.0.1") port = c->port;
    }
  }
  return port;
}

// A counter of a stats entry; 0 when the entry or the counter is missing.
int64_t Num(const json& entry, const char* key) {
  if (!entry.is_object()) return 0;
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// The last stats line of the page.
struct PeerStats {
  std::string state;
  std::map<std::string, json> outbound;  // by rid
  json inbound;
};

class ChromiumInterop : public testing::LoopbackConnectionTest {
 protected:
  ChromiumInterop() : LoopbackConnectionTest("pc-chromium") {}
  void SetUp() override {
    auto engine = std::make_shared<MediaEngine>();
    std::vector<interceptor::RTCPFeedback> fb = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
    ASSERT_FALSE(engine->RegisterCodec({{"video/VP8", 90000, 0, "", fb}, 96}, MediaKind::kVideo));
    ASSERT_FALSE(engine->RegisterCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, MediaKind::kVideo));
    ASSERT_FALSE(
        engine->RegisterCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, MediaKind::kAudio));
    ASSERT_FALSE(engine->RegisterSimulcastExtensions());
    ASSERT_FALSE(engine->RegisterHeaderExtension(interceptor::kTransportCCURI, MediaKind::kVideo));
    ASSERT_FALSE(engine->RegisterHeaderExtension(interceptor::kTransportCCURI, MediaKind::kAudio));
    ASSERT_FALSE(engine->RegisterHeaderExtension(kTimeOffsetURI, MediaKind::kVideo));
    engine_ = engine;

    auto registry = std::make_shared<interceptor::Registry>();
    registry->Add(std::make_shared<SharedFactory>(wire_));
    registry->Add(twcc::NewSenderInterceptor());
    registry->Add(nack::NewGeneratorInterceptor());
    registry->Add(report::NewReceiverInterceptor());
    registry->Add(nack::NewResponderInterceptor());
    registry->Add(report::NewSenderInterceptor());
    registry->Add(std::make_shared<twcc::HeaderExtensionInterceptorFactory>());

    Connect(engine_, registry);
  }

  static std::vector<std::string> PeerCommand(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {SFU_NODE, BROWSER_TEST_DIR "/chromium_peer.js"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  // Offer in, answer (with every candidate) out; before_answer attaches tracks.
  void Negotiate(ChildProcess& peer, const std::function<void()>& before_answer = {}) {
    auto line = peer.ReadLine(30s);
    ASSERT_TRUE(line) << "no offer from Chromium (is scripts/bootstrap run: chromium, npm ci in "
                      << BROWSER_TEST_DIR << "?)";
    auto offer = json::parse(*line);
    ASSERT_EQ(offer["type"], "offer") << *line;
    offer_sdp_ = offer["sdp"].get<std::string>();
    auto answer = testing::AnswerWithCandidates(*pc_, offer_sdp_, before_answer);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    answer_sdp_ = *answer;
    // Set to a directory to refresh the SDP fixtures of webrtc/sdp/testdata.
    if (const char* dir = std::getenv("SFU_CHROMIUM_SDP_OUT")) {
      std::ofstream(std::string(dir) + "/chromium_simulcast_offer.sdp", std::ios::binary) << offer_sdp_;
      std::ofstream(std::string(dir) + "/chromium_simulcast_answer.sdp", std::ios::binary) << answer_sdp_;
    }
    ASSERT_TRUE(peer.WriteLine(json{{"type", "answer"}, {"sdp", answer_sdp_}}.dump()));
  }

  // Takes one stats line of the page into last_; false for other lines.
  bool TakeStats(const std::string& line) {
    auto ev = json::parse(line, nullptr, false);
    if (ev.is_discarded() || ev.value("event", "") != "stats") return false;
    PeerStats s;
    s.state = ev.value("state", "");
    for (const auto& o : ev["outbound"]) s.outbound[o.value("rid", "")] = o;
    s.inbound = ev["inbound"];
    last_ = std::move(s);
    return true;
  }

  // Reads the page's stats lines until pred holds for the newest one. Lines
  // that queued up meanwhile are read first, so a baseline is never stale.
  bool WaitForStats(ChildProcess& peer, const std::function<bool(const PeerStats&)>& pred,
                    std::chrono::milliseconds timeout) {
    while (auto queued = peer.ReadLine(5ms)) TakeStats(*queued);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = peer.ReadLine(500ms);
      if (l && TakeStats(*l) && pred(last_)) return true;
    }
    return false;
  }

  std::shared_ptr<const MediaEngine> engine_;
  std::shared_ptr<WireStage> wire_ = std::make_shared<WireStage>();
  std::string offer_sdp_;
  std::string answer_sdp_;
  PeerStats last_;
};

struct RemoteCounters {
  std::atomic<int> packets{0};
  std::atomic<int> repaired{0};  // rebuilt from RTX, marked "rtx_ssrc"
  std::atomic<uint32_t> repaired_from{0};
  std::atomic<int> with_element_42{0};
};

// Simulcast in with RTX repairs, transport-wide feedback out; then a PLI we write
// makes the top layer's encoder send a keyframe. Chromium sends an extension
// under ID 42, the dump's packet reference, which our tracks must never see.
TEST_F(ChromiumInterop, PublishesSimulcastRepairsOverRtxAndAnswersPli) {
  ChildProcess peer(PeerCommand({"--toffset-at-42"}));
  ASSERT_TRUE(peer.started()) << "cannot start " SFU_NODE " (scripts/bootstrap installs node)";
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TrackRemote>> video;  // by rid
  std::map<std::string, std::unique_ptr<RemoteCounters>> counters;
  RemoteCounters audio;
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    if (track->Kind() == MediaKind::kAudio) {
      track->OnPacket([&](rtp::Packet&, interceptor::Attributes&) { audio.packets++; });
      return;
    }
    RemoteCounters* c;
    {
      std::lock_guard lock(mu);
      video[track->RID()] = track;
      c = (counters[track->RID()] = std::make_unique<RemoteCounters>()).get();
    }
    track->OnPacket([c](rtp::Packet& p, interceptor::Attributes& a) {
      c->packets++;
      if (p.header.GetExtension(42)) c->with_element_42++;
      if (a.rtx_ssrc) {
        c->repaired++;
        c->repaired_from = *a.rtx_ssrc;
      }
    });
  });
  Negotiate(peer);
  const uint16_t port = LoopbackPort(answer_sdp_);
  ASSERT_NE(port, 0) << answer_sdp_;
  LoopbackCapture from_chromium(port, /*inbound=*/true);
  ASSERT_TRUE(from_chromium.error().empty()) << "capture on lo (needs root): " << from_chromium.error();

  auto rids = [&] {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& [rid, c] : counters) {
      if (c->packets >= 50) out.insert(rid);
    }
    return out;
  };
  bool all = PollUntil([&] { return rids().size() == 3; }, 30s);
  {
    std::string seen;
    for (const auto& r : rids()) seen += " " + r;
    ASSERT_TRUE(all) << "Chromium sent " << rids().size() << " simulcast encodings (rids:" << seen
                     << "); it should send l, m and h of a 1280x720 camera. Connection "
                     << ToString(state_.load()) << ", unroutable " << pc_->Drops().unroutable;
  }
  EXPECT_EQ(rids(), (std::set<std::string>{"l", "m", "h"}));
  // Chromium offers GCM; our default order takes it.
  EXPECT_EQ(pc_->GetStats().transport.SRTPCipher, "SRTP_AEAD_AES_128_GCM");
  // It is taken off before the chain, whose first stage may add the dump's own.
  EXPECT_EQ(wire_->with_element_42.load(), 0);
  {
    std::lock_guard lock(mu);
    for (const auto& [rid, c] : counters) {
      EXPECT_EQ(c->with_element_42.load(), 0) << rid;
      EXPECT_GT(from_chromium.For(video[rid]->SSRC()).with_dump_reference, 0)
          << "Chromium should send toffset as element 42 (" << rid << ")";
    }
  }
  EXPECT_TRUE(PollUntil([&] { return audio.packets >= 20; }, 10s)) << "audio packets " << audio.packets;
  EXPECT_TRUE(PollUntil([&] { return wire_->transport_cc > 0; }, 10s)) << "no transport-wide feedback written";

  // Every stream lost three packets on our side; the NACK generator asked, and
  // the repairs come out of the tracks marked with the RTX SSRC they came on.
  bool repaired = PollUntil(
      [&] {
        std::lock_guard lock(mu);
        for (const auto& [rid, c] : counters) {
          if (c->repaired == 0) return false;
        }
        return true;
      },
      30s);
  EXPECT_TRUE(repaired) << "dropped " << wire_->dropped << ", NACKs written " << wire_->nacks
                        << ", no RTX repair reached every track";
  EXPECT_GT(wire_->nacks.load(), 0);
  {
    std::lock_guard lock(mu);
    for (const auto& [rid, c] : counters) {
      if (c->repaired == 0) continue;
      EXPECT_EQ(c->repaired_from.load(), video[rid]->RtxSSRC()) << rid;
      EXPECT_NE(c->repaired_from.load(), video[rid]->SSRC()) << rid;
    }
  }

  // A PLI for the top layer reaches Chromium's encoder: pliCount grows and a
  // keyframe follows.
  std::shared_ptr<TrackRemote> high;
  {
    std::lock_guard lock(mu);
    high = video["h"];
  }
  ASSERT_TRUE(high);
  ASSERT_TRUE(WaitForStats(
      peer, [](const PeerStats& s) { return s.outbound.count("h") && Num(s.outbound.at("h"), "framesEncoded") > 0; }, 10s));
  const int64_t plis_before = Num(last_.outbound["h"], "pliCount");
  const int64_t keys_before = Num(last_.outbound["h"], "keyFramesEncoded");
  ASSERT_FALSE(pc_->WriteRTCP({rtp::rtcp::PictureLossIndication{1, high->SSRC()}}));
  EXPECT_TRUE(WaitForStats(
      peer,
      [&](const PeerStats& s) {
        if (!s.outbound.count("h")) return false;
        const auto& h = s.outbound.at("h");
        return Num(h, "pliCount") > plis_before && Num(h, "keyFramesEncoded") > keys_before;
      },
      30s))
      << "pliCount " << Num(last_.outbound["h"], "pliCount") << " (before " << plis_before
      << "), keyFramesEncoded " << Num(last_.outbound["h"], "keyFramesEncoded") << " (before " << keys_before << ")";
  EXPECT_GE(wire_->plis.load(), 1);
  Finish();
}

// Our VP8 goes to Chromium's receive-only m-line and is decoded; a replaced
// track keeps the same sender going.
TEST_F(ChromiumInterop, DecodesOurVp8AndKeepsDecodingAfterReplaceTrack) {
  auto fixture = ReadVp8Fixture();
  ASSERT_GT(fixture.size(), 30u) << "missing or short " PC_TESTDATA_DIR "/vp8_320x240.rtp";
  ChildProcess peer(PeerCommand());
  ASSERT_TRUE(peer.started()) << "cannot start " SFU_NODE " (scripts/bootstrap installs node)";
  auto first = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "fixture-a", "sfu");
  auto second = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "fixture-b", "sfu");
  ASSERT_TRUE(first.ok() && second.ok());
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<Transceiver> receive_only;
  Negotiate(peer, [&] {
    // The m-line that Chromium receives on; the first video m-line is its
    // simulcast publication.
    for (const auto& tr : pc_->GetTransceivers()) {
      if (tr->Kind() == MediaKind::kVideo && tr->Mid() == "2") receive_only = tr;
    }
    ASSERT_TRUE(receive_only);
    auto s = pc_->AddTrackToTransceiver(*first, receive_only);
    ASSERT_TRUE(s.ok()) << s.error().message();
    sender = *s;
  });
  ASSERT_TRUE(sender);
  auto answer = sdp::Parse(answer_sdp_);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->media.at(2).attributes().direction(), sdp::Direction::kSendOnly);
  EXPECT_EQ(receive_only->Direction(), TransceiverDirection::kSendOnly);

  // Every packet we write carries element 42; none may leave with it.
  const uint16_t port = LoopbackPort(answer_sdp_);
  ASSERT_NE(port, 0) << answer_sdp_;
  LoopbackCapture wire(port);
  ASSERT_TRUE(wire.error().empty()) << "capture on lo (needs root): " << wire.error();

  Vp8Feeder feeder(std::move(fixture));
  feeder.Start(*first, 1000, 90000);
  ASSERT_TRUE(WaitForStats(
      peer, [](const PeerStats& s) { return Num(s.inbound, "framesDecoded") >= 20; },
      20s))
      << "Chromium decoded " << Num(last_.inbound, "framesDecoded")
      << " frames; connection " << ToString(state_.load()) << ", sender sent " << sender->Stats().packets_sent
      << ", dropped " << sender->Stats().packets_dropped;
  EXPECT_EQ(Num(last_.inbound, "ssrc"), sender->GetParameters().Encodings.at(0).SSRC);

  const int64_t decoded_before = Num(last_.inbound, "framesDecoded");
  const uint64_t sent_before = sender->Stats().packets_sent;
  ASSERT_FALSE(sender->ReplaceTrack(*second));
  feeder.Switch(*second, 40000, 7777777);
  EXPECT_TRUE(WaitForStats(
      peer, [&](const PeerStats& s) { return Num(s.inbound, "framesDecoded") >= decoded_before + 30; }, 20s))
      << "decoding stopped after ReplaceTrack at " << Num(last_.inbound, "framesDecoded") << " (was " << decoded_before
      << ")";
  EXPECT_EQ(sender->Track(), *second);
  EXPECT_GT(sender->Stats().packets_sent, sent_before);
  EXPECT_EQ(Num(last_.inbound, "ssrc"), sender->GetParameters().Encodings.at(0).SSRC);
  feeder.Stop();

  const uint32_t ssrc = sender->GetParameters().Encodings.at(0).SSRC;
  EXPECT_TRUE(PollUntil([&] { return wire.For(ssrc).packets >= 20; }, 10s))
      << "captured " << wire.For(ssrc).packets << " of " << sender->Stats().packets_sent << " packets sent";
  LoopbackCapture::Seen seen = wire.For(ssrc);
  EXPECT_EQ(seen.with_dump_reference, 0) << "of " << seen.packets << " packets on the wire";
  EXPECT_EQ(seen.with_extensions, seen.packets) << "the negotiated extensions stay";
  Finish();
}

}  // namespace
}  // namespace webrtc
