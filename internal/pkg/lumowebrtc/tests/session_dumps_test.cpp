// The dump stage in real session chains: a publisher's connection sends video
// and audio to session A, whose received video is forwarded (as the video
// path does, element 42 kept) to session B and on to a subscriber's
// connection. Both sessions are built by ConfigureInterceptors with dumps on.
// What they wrote is then read as a reader of the dumps would: tdump records
// parsed with the dump schema (each of B's references resolves to A's record
// of the same packet), pcap files with tshark.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "internal/pkg/lumowebrtc/interceptors.h"
#include "internal/pkg/lumowebrtc/lumotools/rtp_tools.h"
#include "internal/pkg/lumowebrtc/session_dumps.h"
#include "pkg/base/testing/real_peer.h"
#include "pkg/base/testing/run_command.h"
#include "pkg/tdump/activity.h"
#include "pkg/tdump/interceptor.h"
#include "pkg/tdump/tests/decode.h"
#include "tools/pkg/s3/testing/s3rver.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace lumowebrtc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webrtc::testing::PollUntil;

constexpr auto kWait = 30000ms;  // generous: the machine is shared by many builds
constexpr const char* kTshark = "/usr/bin/tshark";
constexpr const char* kNode = "node-1";
constexpr const char* kBucket = "dumps";
constexpr const char* kSessionA = "6f1c7a52-0d4e-4b8a-9a53-1f2e3d4c5b6a";
constexpr const char* kSessionB = "0b9d8c7e-6f5a-4e3d-8c2b-1a0f9e8d7c6b";

std::shared_ptr<configs::LumoSpeedsFromClient> Speeds() {
  configs::SpeedsFromClient table;
  table.audio = utils::DataSize(64000);
  auto count = std::make_shared<configs::SpeedsFromClientDependUsersCount>();
  count->content.good = utils::DataSize(1500000);
  count->liveContent.good = utils::DataSize(2000000);
  table.dependUsersCountSpeeds = count;
  table.constantSpeeds = std::make_shared<configs::SpeedsFromClientConstant>();
  sfu::PrefferedCodecs codecs;
  return configs::NewLumoSpeedsFromClient(table, sfu::DEFAULT, sfu::DEFAULT, &codecs);
}

tdump::Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return tdump::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One participant session's connection with its chain, as InitLumo builds it.
struct Session {
  std::shared_ptr<Interceptors> holder = NewInterceptors();
  std::shared_ptr<webrtc::PeerConnection> pc;
};

// What the subscriber received, by sequence number.
struct Received {
  std::mutex mu;
  std::map<uint16_t, tdump::Bytes> payloads;
  int with42 = 0;
  size_t size() {
    std::lock_guard l(mu);
    return payloads.size();
  }
};

// A dump mode, and "-s3" for object storage in place of a local file.
class SessionDumps : public ::testing::TestWithParam<std::string> {
 protected:
  std::string Mode() const { return GetParam().substr(0, GetParam().find('-')); }
  bool ToS3() const { return GetParam().ends_with("-s3"); }

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("session_dumps_" + std::to_string(::getpid()) + "_" + GetParam());
    fs::remove_all(root_);
    if (ToS3()) {
      s3rver_ = std::make_unique<s3::testing::S3rver>();
      if (!s3rver_->error().empty()) REAL_PEER_MISSING(s3rver_->error());
      auto client = s3::Client::New(s3rver_->ClientOptions());
      ASSERT_TRUE(client.ok());
      s3_ = *client;
      ASSERT_FALSE(s3_->MakeBucket(kBucket));
    }
    config_->serviceNodeID = kNode;
    config_->lumo.videoBufferSize = 1024;
    config_->lumo.nackDelayBetweenResend = 20ms;
    config_->lumo.nackMaxDelayResend = 3s;
    config_->rtcp.receiverReportInterval = 100ms;
    config_->rtcp.senderReportInterval = 100ms;
    config_->dumps.enabled = true;
    config_->dumps.dumpMode = Mode();
    config_->dumps.writeMode = ToS3() ? "s3" : "file";
    config_->dumps.s3Bucket = kBucket;
    config_->dumps.kinds = {"audio", "video"};
  }
  void TearDown() override {
    CloseAll();
    fs::remove_all(root_);
  }
  void CloseAll() {
    for (auto& pc : made_) pc->Close();
    for (int i = 0; i < 3; i++) {
      for (loop::MediaLoop* loop : {&clients_, &sessions_}) {
        std::promise<void> flushed;
        loop->Post([&] { flushed.set_value(); });
        flushed.get_future().wait_for(5s);
      }
    }
    made_.clear();
  }

  // A client's connection; it reports on what it receives and sends (every
  // 100 ms), so that both sessions get RTCP to record.
  std::shared_ptr<webrtc::PeerConnection> Client() {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto registry = std::make_shared<interceptor::Registry>();
    registry->Add(report::NewReceiverInterceptor({report::ReceiverInterval(100ms)}));
    registry->Add(report::NewSenderInterceptor({report::SenderInterval(100ms)}));
    auto pc = webrtc::testing::NewLoopbackConnection(clients_, engine, registry);
    EXPECT_TRUE(pc.ok());
    if (!pc.ok()) return nullptr;
    made_.push_back(*pc);
    return *pc;
  }

  Session MakeSession(const std::string& sessionID) {
    Session s;
    auto engine = std::make_shared<webrtc::MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto registry = std::make_shared<interceptor::Registry>();
    InterceptorsParams p;
    p.config = config_;
    p.log = log_;
    p.speeds = Speeds();
    p.bitrateChanged = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
    p.acksUpdates = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
    p.interceptors = s.holder;
    p.dumper =
        SessionDumperBuilder({config_, log_, dumpsPath_, sessionID, s3_, (root_ / "dumps").string()});
    EXPECT_FALSE(ConfigureInterceptors(p, *engine, *registry, {}));
    auto pc = webrtc::testing::NewLoopbackConnection(sessions_, engine, registry);
    EXPECT_TRUE(pc.ok());
    if (!pc.ok()) return s;
    s.pc = *pc;
    made_.push_back(*pc);
    EXPECT_TRUE(std::dynamic_pointer_cast<tdump::Interceptor>(s.holder->GetDumper())) << "no dump stage";
    return s;
  }

  static void SetLocalAndGather(webrtc::PeerConnection& pc, const webrtc::SessionDescription& d,
                                webrtc::SessionDescription* out) {
    auto gathered = std::make_shared<std::promise<void>>();
    pc.OnGatheringComplete([gathered] { gathered->set_value(); });
    ASSERT_FALSE(pc.SetLocalDescription(d));
    ASSERT_EQ(gathered->get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(pc.LocalDescription());
    *out = *pc.LocalDescription();
  }
  // One offer/answer; between runs once the answerer has the offer.
  static void Negotiate(webrtc::PeerConnection& offerer, webrtc::PeerConnection& answerer,
                        const std::function<void()>& between = {}) {
    auto offer = offerer.CreateOffer();
    ASSERT_TRUE(offer.ok());
    webrtc::SessionDescription sent, back;
    SetLocalAndGather(offerer, *offer, &sent);
    ASSERT_FALSE(answerer.SetRemoteDescription(sent));
    if (between) between();
    auto answer = answerer.CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    SetLocalAndGather(answerer, *answer, &back);
    ASSERT_FALSE(offerer.SetRemoteDescription(back));
    ASSERT_TRUE(PollUntil(
        [&] {
          return offerer.ConnectionState() == webrtc::PeerConnectionState::kConnected &&
                 answerer.ConnectionState() == webrtc::PeerConnectionState::kConnected;
        },
        kWait));
  }

  // publisher -> A -> (forwarded video) -> B -> subscriber, with `sent`
  // packets of each track from the publisher. Returns once the subscriber got
  // most of them and every dump is closed.
  void RunConference(int sent) {
    auto publisher = Client();
    auto subscriber = Client();
    Session a = MakeSession(kSessionA);
    Session b = MakeSession(kSessionB);
    ASSERT_TRUE(publisher && subscriber && a.pc && b.pc);

    auto camera = webrtc::NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "cam", "pub");
    auto mic = webrtc::NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, "mic", "pub");
    auto forwarded = webrtc::NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "fwd", "from-a");
    ASSERT_TRUE(camera.ok() && mic.ok() && forwarded.ok());
    ASSERT_TRUE(publisher->AddTransceiverFromTrack(*camera).ok());
    ASSERT_TRUE(publisher->AddTransceiverFromTrack(*mic).ok());

    // Session A forwards the camera as the video path does: the other
    // extensions go, element 42 (the dump reference) stays.
    a.pc->OnTrack([fwd = *forwarded](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
      if (track->Kind() != webrtc::MediaKind::kVideo) return;
      track->OnPacket([fwd](rtp::Packet& packet, interceptor::Attributes&) {
        rtp::Packet copy = packet;
        lumotools::EraseRTPExtension(copy.header);
        (void)fwd->WriteRTP(copy);
      });
    });
    Negotiate(*publisher, *a.pc);
    if (HasFatalFailure()) return;
    DumpSSRCs atA;
    for (const auto& tr : a.pc->GetTransceivers()) {
      auto track = tr->Receiver() ? tr->Receiver()->Track() : nullptr;
      ASSERT_TRUE(track);
      (tr->Kind() == webrtc::MediaKind::kAudio ? atA.audio : atA.video).push_back(track->SSRC());
      (tr->Kind() == webrtc::MediaKind::kAudio ? audioSSRC_ : videoSSRC_) = track->SSRC();
    }
    AddDumpSSRCs(*a.holder, atA);
    Count(a.pc->GetTransceivers()[0]->Receiver(), 0);
    Count(publisher->GetTransceivers()[0]->Sender(), 1);

    auto sender = b.pc->AddTransceiverFromTrack(*forwarded);
    ASSERT_TRUE(sender.ok());
    subscriber->OnTrack([this](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
      track->OnPacket([this](rtp::Packet& packet, interceptor::Attributes&) {
        std::lock_guard l(received_.mu);
        if (packet.header.GetExtension(tdump::kRefPayloadExtensionID)) received_.with42++;
        received_.payloads[packet.header.sequence_number] = tdump::Bytes(packet.payload.begin(), packet.payload.end());
      });
    });
    Negotiate(*b.pc, *subscriber);
    if (HasFatalFailure()) return;
    AddDumpSSRCs(*b.holder, {{}, {(*sender)->Sender()->GetParameters().Encodings.front().SSRC}, {}});
    Count((*sender)->Sender(), 2);
    Count(subscriber->GetTransceivers()[0]->Receiver(), 3);

    // Media, paced by the polls.
    uint16_t seq = 1000;
    int i = 0;
    ASSERT_TRUE(PollUntil(
        [&] {
          for (int k = 0; k < 5 && i < sent; ++k, ++i, ++seq) {
            rtp::Header h;
            h.sequence_number = seq;
            h.timestamp = 3000u * i;
            h.marker = true;
            const uint8_t frame[] = {0x90, 0x80, static_cast<uint8_t>(i), 0x9d, 0x01, 0x2a, static_cast<uint8_t>(i >> 8)};
            (void)(*camera)->WriteRTP(h, frame);
            h.timestamp = 960u * i;
            const uint8_t opus[] = {0xfc, 0xff, static_cast<uint8_t>(i)};
            (void)(*mic)->WriteRTP(h, opus);
          }
          return i >= sent && received_.size() >= static_cast<size_t>(sent) * 9 / 10;
        },
        kWait))
        << received_.size();
    // Reports both ways on both legs: A and B record what they receive and
    // what they send. Each side's counter proves the other side's report.
    ASSERT_TRUE(PollUntil([&] { return rtcpSeen_[0] && rtcpSeen_[1] && rtcpSeen_[2] && rtcpSeen_[3]; }, kWait))
        << rtcpSeen_[0] << rtcpSeen_[1] << rtcpSeen_[2] << rtcpSeen_[3];

    // The session ends: its dump is closed (and the chain's Close finds it
    // closed already).
    CloseSessionDump(*a.holder);
    CloseSessionDump(*b.holder);
    CloseAll();
    EXPECT_TRUE(tdump::WaitForDumps(10s));
  }

  template <typename Side>
  void Count(const std::shared_ptr<Side>& side, int which) {
    ASSERT_TRUE(side);
    side->OnRTCP([this, which](std::span<const rtp::rtcp::Packet>) { rtcpSeen_[which] = true; });
  }

  std::string ObjectName(const char* session) const {
    return dumpsPath_ + "/" + kNode + "_" + session + "." + Mode();
  }
  fs::path DumpFile(const char* session) const { return root_ / "dumps" / ObjectName(session); }
  // The dump as its reader gets it: the local file, or the completed object.
  tdump::Bytes Dump(const char* session) {
    if (!ToS3()) return ReadFile(DumpFile(session));
    auto object = s3_->GetObject(kBucket, ObjectName(session));
    EXPECT_TRUE(object.ok()) << ObjectName(session) << ": " << object.error().message();
    return object.ok() ? tdump::Bytes(object->begin(), object->end()) : tdump::Bytes{};
  }

  std::unique_ptr<s3::testing::S3rver> s3rver_;
  std::shared_ptr<s3::Client> s3_;
  loop::MediaLoop clients_{"clients"};
  loop::MediaLoop sessions_{"sessions"};
  std::shared_ptr<configs::Config> config_ = std::make_shared<configs::Config>();
  logger::Logger log_ = logger::Logger::ForTest(std::make_shared<logger::MemorySink>());
  fs::path root_;
  const std::string dumpsPath_ = DumpsPath("ev1", std::chrono::system_clock::now());
  std::vector<std::shared_ptr<webrtc::PeerConnection>> made_;
  Received received_;
  uint32_t videoSSRC_ = 0;
  uint32_t audioSSRC_ = 0;
  // RTCP seen by A's receiver, the publisher's sender, B's sender and the
  // subscriber's receiver.
  std::array<std::atomic<bool>, 4> rtcpSeen_{};
};

// Records of one dump by kind.
struct Records {
  std::map<uint64_t, dump::RtpPacket> received;  // by ID
  std::vector<dump::RtpPacket> sent;
  int rtcpIn = 0, rtcpOut = 0;
  std::vector<uint64_t> ids;  // every RTP record's ID, in file order
};

Records Split(const std::vector<dump::BinaryMessage>& messages) {
  Records r;
  for (const auto& m : messages) {
    if (m.has_rtcppacket()) {
      (m.rtcppacket().direction() == dump::DIRECTION_INBOUND ? r.rtcpIn : r.rtcpOut)++;
      continue;
    }
    const auto& p = m.rtppacket();
    r.ids.push_back(p.id());
    if (p.direction() == dump::DIRECTION_OUTBOUND) {
      r.received[p.id()] = p;
    } else {
      r.sent.push_back(p);
    }
  }
  return r;
}

uint16_t Seq(const std::string& header) {
  return static_cast<uint16_t>(static_cast<uint8_t>(header[2]) << 8 | static_cast<uint8_t>(header[3]));
}
uint32_t SSRC(const std::string& header) {
  uint32_t v = 0;
  for (int i = 8; i < 12; ++i) v = v << 8 | static_cast<uint8_t>(header[i]);
  return v;
}

TEST_P(SessionDumps, SessionsRecordTheirTrafficAndForwardedPacketsAsReferences) {
  constexpr int kSent = 60;
  RunConference(kSent);
  if (HasFatalFailure()) return;
  {
    std::lock_guard l(received_.mu);
    EXPECT_EQ(received_.with42, 0) << "the reference left the host";
  }
  if (!ToS3()) {
    ASSERT_TRUE(fs::exists(DumpFile(kSessionA))) << DumpFile(kSessionA);
    ASSERT_TRUE(fs::exists(DumpFile(kSessionB)));
  }

  if (Mode() == "pcap") {
    if (access(kTshark, X_OK) != 0) REAL_PEER_MISSING("tshark not installed");
    // Every frame with good IP and UDP checksums; RTP found by the heuristic.
    // A's file: what the publisher sent (from the participant's side); B's:
    // what went to the subscriber, every payload in full.
    auto rtp = [](const fs::path& file) {
      const std::string cmd = std::string(kTshark) + " -n -r " + file.string() +
                              " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o rtp.heuristic_rtp:TRUE"
                              " -o rtcp.heuristic_rtcp:TRUE -T fields -E separator='|'"
                              " -e ip.checksum.status -e udp.checksum.status -e ip.src -e rtp.ssrc -e rtp.seq"
                              " -e rtp.payload -e rtcp.pt 2>/dev/null";
      std::map<std::string, std::map<std::string, std::string>> bySSRC;  // ssrc -> seq -> payload
      int rtcp = 0, frames = 0;
      std::istringstream in(base::testing::RunCommand(cmd));
      std::string line;
      while (std::getline(in, line)) {
        std::vector<std::string> c;
        std::istringstream l(line);
        for (std::string f; std::getline(l, f, '|');) c.push_back(f);
        c.resize(7);
        ++frames;
        EXPECT_EQ(c[0], "1") << line;  // 1 = good, 0 = bad, 2 = unverified
        EXPECT_EQ(c[1], "1") << line;
        if (!c[4].empty()) bySSRC[c[3]][c[4]] = c[5] + "@" + c[2];
        if (!c[6].empty()) ++rtcp;
      }
      EXPECT_GT(rtcp, 0);
      EXPECT_GT(frames, 0);
      return bySSRC;
    };
    auto atA = rtp(DumpFile(kSessionA));
    auto atB = rtp(DumpFile(kSessionB));
    auto hex = [](uint32_t v) { return fmt::format("0x{:08x}", v); };
    ASSERT_TRUE(atA.count(hex(videoSSRC_)) && atA.count(hex(audioSSRC_)));
    EXPECT_GE(atA[hex(videoSSRC_)].size(), static_cast<size_t>(kSent) * 9 / 10);
    ASSERT_EQ(atB.size(), 1u);
    const auto& forwarded = atB.begin()->second;
    EXPECT_GE(forwarded.size(), static_cast<size_t>(kSent) * 9 / 10);
    size_t matched = 0;
    for (const auto& [seq, payload] : forwarded) {
      // The last few may have come in after A's dump had closed.
      if (!atA[hex(videoSSRC_)].count(seq)) continue;
      ++matched;
      const std::string& in = atA[hex(videoSSRC_)][seq];
      EXPECT_EQ(in.substr(0, in.find('@')), payload.substr(0, payload.find('@'))) << seq;
      EXPECT_EQ(in.substr(in.find('@') + 1), "1.1.1.1");
      EXPECT_EQ(payload.substr(payload.find('@') + 1), "2.2.2.2");
    }
    EXPECT_GE(matched, static_cast<size_t>(kSent) * 8 / 10);
    return;
  }

  bool ok = false;
  Records a = Split(tdump::testing::DecodeDump(Dump(kSessionA), &ok));
  ASSERT_TRUE(ok);
  Records b = Split(tdump::testing::DecodeDump(Dump(kSessionB), &ok));
  ASSERT_TRUE(ok);

  // A: every received packet in full, IDs 0, 1, 2, ... in file order; the
  // publisher's reports received, A's own sent.
  ASSERT_FALSE(a.ids.empty());
  for (size_t i = 0; i < a.ids.size(); ++i) ASSERT_EQ(a.ids[i], i);
  EXPECT_TRUE(a.sent.empty());
  int video = 0, audio = 0;
  for (const auto& [id, p] : a.received) {
    ASSERT_TRUE(p.payload().has_rawpayload()) << id;
    const uint32_t ssrc = SSRC(p.header());
    if (p.kind() == dump::MEDIA_KIND_VIDEO) {
      ++video;
      EXPECT_EQ(ssrc, videoSSRC_);
    } else {
      ++audio;
      EXPECT_EQ(p.kind(), dump::MEDIA_KIND_AUDIO);
      EXPECT_EQ(ssrc, audioSSRC_);
    }
  }
  EXPECT_GE(video, kSent * 9 / 10);
  EXPECT_GE(audio, kSent * 9 / 10);
  EXPECT_GT(a.rtcpOut, 0) << "the publisher's reports";
  EXPECT_GT(a.rtcpIn, 0) << "A's reports";

  // B: what it sent, each forwarded packet as a reference to A's record of
  // the same packet (the first of A's records, ID 0, carries none), whose
  // payload is what the subscriber got.
  EXPECT_TRUE(b.received.empty());
  EXPECT_GT(b.rtcpOut, 0) << "the subscriber's reports";
  EXPECT_GT(b.rtcpIn, 0) << "B's reports";
  const auto uuidA = tdump::ParseUUID(kSessionA);
  ASSERT_TRUE(uuidA.ok());
  const std::string uuidBytes(uuidA->begin(), uuidA->end());
  int refs = 0, delivered = 0;
  std::lock_guard l(received_.mu);
  for (const auto& p : b.sent) {
    EXPECT_EQ(p.kind(), dump::MEDIA_KIND_VIDEO);
    const uint16_t seq = Seq(p.header());
    if (!p.payload().has_refpayload()) {
      // In full: A's record 0 (ID 0 is no reference), or a packet that came
      // in after A's dump had closed, which A no longer recorded.
      ASSERT_TRUE(p.payload().has_rawpayload());
      auto recorded = std::find_if(a.received.begin(), a.received.end(), [&](const auto& r) {
        return r.second.kind() == dump::MEDIA_KIND_VIDEO && Seq(r.second.header()) == seq;
      });
      if (recorded != a.received.end()) {
        EXPECT_EQ(recorded->first, 0u) << "recorded by A, yet sent in full: " << seq;
      }
      continue;
    }
    ++refs;
    const auto& ref = p.payload().refpayload();
    EXPECT_EQ(ref.originalsessionid(), uuidBytes);
    auto original = a.received.find(ref.originalpacketid());
    ASSERT_NE(original, a.received.end()) << "reference to no record: " << ref.originalpacketid();
    EXPECT_EQ(original->second.kind(), dump::MEDIA_KIND_VIDEO);
    EXPECT_EQ(Seq(original->second.header()), seq);
    // The last few may still have been on their way when the sessions ended.
    const std::string& payload = original->second.payload().rawpayload().data();
    if (!received_.payloads.count(seq)) continue;
    ++delivered;
    EXPECT_EQ(tdump::Bytes(payload.begin(), payload.end()), received_.payloads[seq]) << seq;
  }
  EXPECT_GE(refs, kSent * 8 / 10);
  EXPECT_GE(delivered, kSent * 8 / 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionDumps, ::testing::Values("tdump", "pcap", "tdump-s3"), [](const auto& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// The shape of an event's dump directory.
TEST(SessionDumpPath, EventIDAndStartTime) {
  const auto start = std::chrono::system_clock::from_time_t(1714571107);
  const std::string path = DumpsPath("e1", start);
  EXPECT_EQ(path.rfind("e1/", 0), 0u) << path;
  ASSERT_EQ(path.size(), std::string("e1/2024-05-01T13-45-07").size()) << path;
  EXPECT_EQ(path[7], '-');
  EXPECT_EQ(path[13], 'T');
  EXPECT_EQ(path[16], '-');
  EXPECT_EQ(path[19], '-');
}

// A bad kind, a session ID that is no UUID or an event ID that is not one
// safe path segment gives no factory: the chain logs why and the session runs
// without a dump; nothing is written.
TEST(SessionDumpConfig, BadSettingsGiveNoFactoryAndWriteNothing) {
  const fs::path root = fs::temp_directory_path() / ("session_dumps_bad_" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto config = std::make_shared<configs::Config>();
  config->serviceNodeID = kNode;
  config->dumps = {true, "tdump", "file", "", {"video"}};
  struct Case {
    const char* name;
    std::vector<std::string> kinds;
    const char* event;
    const char* session;
    const char* error;
  } cases[] = {
      {"bad kind", {"video", "Video"}, "ev1", kSessionA, "parse media kind: unknown kind: Video"},
      {"not a uuid", {"video"}, "ev1", "session-1", "create factory: parse session id as uuid"},
      {"parent", {"video"}, "..", kSessionA, "create factory: unsafe dump path"},
      {"climbing", {"video"}, "../../etc", kSessionA, "create factory: unsafe dump path"},
      {"two segments", {"video"}, "a/b", kSessionA, "create factory: unsafe dump path"},
      {"empty", {"video"}, "", kSessionA, "create factory: unsafe dump path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config->dumps.kinds = c.kinds;
    auto factory = SessionDumperBuilder({config, logger::Logger(), DumpsPath(c.event, std::chrono::system_clock::now()),
                                         c.session, nullptr, (root / "dumps").string()})(
        [](std::shared_ptr<interceptor::Interceptor>) {});
    ASSERT_FALSE(factory.ok());
    EXPECT_EQ(factory.error().message().rfind(c.error, 0), 0u) << factory.error().message();
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace lumowebrtc
