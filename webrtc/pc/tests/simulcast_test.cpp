// A publisher of our own that sends one camera in several encodings to an
// answerer of our own: what the offer says about them, and that each encoding
// is its own stream end to end (its track, its SSRC, its RTCP, its repairs).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "interceptor/pkg/nack/responder_interceptor.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"
#include "webrtc/sdp/session_description.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using testing::PollUntil;

std::shared_ptr<MediaEngine> Engine(bool simulcast_extensions = true) {
  auto engine = std::make_shared<MediaEngine>();
  EXPECT_FALSE(engine->RegisterDefaultCodecs());
  if (simulcast_extensions) {
    EXPECT_FALSE(engine->RegisterSimulcastExtensions());
  }
  return engine;
}

std::shared_ptr<TrackLocalStaticRTP> Camera(const std::string& id) {
  auto t = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, id, "camera");
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : nullptr;
}

std::vector<RTPEncodingParameters> Encodings(const std::vector<std::string>& rids) {
  std::vector<RTPEncodingParameters> out;
  for (const auto& rid : rids) out.push_back({rid});
  return out;
}

bool HasLine(const std::string& sdp, const std::string& line) { return sdp.find(line + "\r\n") != std::string::npos; }

// The offer of a video transceiver by its encodings: a simulcast m-line names
// them by RID alone (no a=ssrc, so the peer goes by mid and RID, which the
// m-line must negotiate); none or one encoding is a plain m-line; encodings
// the peer could not tell apart are refused.
TEST(SimulcastOffer, NamesEncodingsByRidAlone) {
  const struct {
    const char* name;
    std::vector<std::string> rids;
    TransceiverDirection direction;
    bool simulcast_extensions;
    const char* simulcast_line;  // null: a plain m-line; "": refused
  } cases[] = {
      {"no encodings", {}, TransceiverDirection::kSendOnly, true, nullptr},
      {"one encoding", {"l"}, TransceiverDirection::kSendOnly, true, nullptr},
      {"three, send-only", {"l", "m", "h"}, TransceiverDirection::kSendOnly, true, "a=simulcast:send l;m;h"},
      {"two, send-receive", {"lo", "hi-1"}, TransceiverDirection::kSendRecv, true, "a=simulcast:send lo;hi-1"},
      {"a rid twice", {"l", "m", "l"}, TransceiverDirection::kSendOnly, true, ""},
      {"an empty rid", {"l", ""}, TransceiverDirection::kSendOnly, true, ""},
      {"a rid with a space", {"l", "m h"}, TransceiverDirection::kSendOnly, true, ""},
      {"an engine without mid and rid", {"l", "m"}, TransceiverDirection::kSendOnly, false, ""},
  };
  loop::MediaLoop loop("simulcast-offer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = testing::NewLoopbackConnection(loop, Engine(c.simulcast_extensions),
                                             std::make_shared<interceptor::Registry>());
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    auto tr = (*pc)->AddTransceiverFromTrack(Camera("cam"), {c.direction, Encodings(c.rids)});
    if (c.simulcast_line && std::string_view(c.simulcast_line).empty()) {
      EXPECT_FALSE(tr.ok());
      EXPECT_TRUE((*pc)->GetTransceivers().empty()) << "a refused transceiver leaves nothing behind";
      testing::CloseAndFlush(**pc, loop);
      continue;
    }
    ASSERT_TRUE(tr.ok()) << tr.error().message();
    const auto senders = (*tr)->Senders();
    const bool simulcast = c.simulcast_line != nullptr;
    ASSERT_EQ(senders.size(), simulcast ? c.rids.size() : 1u);
    EXPECT_EQ((*tr)->Sender(), senders.front());
    EXPECT_TRUE(senders.front()->Track()) << "the first encoding carries the transceiver's track";
    std::set<uint32_t> ssrcs;
    for (size_t i = 0; i < senders.size(); i++) {
      if (i > 0) {
        EXPECT_FALSE(senders[i]->Track());
      }
      const RTPEncodingParameters e = senders[i]->GetParameters().Encodings.at(0);
      EXPECT_EQ(e.RID, simulcast ? c.rids[i] : "");
      ssrcs.insert(e.SSRC);
    }
    EXPECT_EQ(ssrcs.size(), senders.size()) << "an SSRC per encoding";

    auto offer = (*pc)->CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    auto parsed = sdp::Parse(offer->sdp);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_EQ(parsed->media.size(), 1u);
    const sdp::AttributeList& a = parsed->media[0].attributes();
    EXPECT_TRUE(a.msid()) << offer->sdp;
    if (simulcast) {
      EXPECT_TRUE(HasLine(offer->sdp, c.simulcast_line)) << offer->sdp;
      std::vector<std::string> rids;
      for (const sdp::Rid* r : a.rids()) {
        EXPECT_EQ(r->direction, sdp::RidDirection::kSend) << r->id;
        rids.push_back(r->id);
      }
      EXPECT_EQ(rids, c.rids);
      EXPECT_TRUE(a.Ssrcs().empty()) << offer->sdp;
      EXPECT_TRUE(a.ssrc_groups().empty()) << offer->sdp;
      EXPECT_TRUE(a.ExtmapId(kMidURI)) << offer->sdp;
      EXPECT_TRUE(a.ExtmapId(kRtpStreamIdURI)) << offer->sdp;
    } else {
      EXPECT_TRUE(a.rids().empty()) << offer->sdp;
      EXPECT_FALSE(a.simulcast()) << offer->sdp;
      const auto announced = a.Ssrcs();
      EXPECT_NE(std::find(announced.begin(), announced.end(), *ssrcs.begin()), announced.end()) << offer->sdp;
    }
    testing::CloseAndFlush(**pc, loop);
  }
}

// What the answerer's remote tracks got, by RID.
struct Received {
  struct Track {
    std::shared_ptr<TrackRemote> track;
    std::set<uint8_t> tags;  // the first payload byte of each packet
    std::set<uint32_t> repairs;  // the RTX SSRC of each repair
    std::set<uint16_t> repaired;  // their sequence numbers
  };
  std::mutex mu;
  std::map<std::string, Track> by_rid;
  void Watch(PeerConnection& pc) {
    pc.OnTrack([this](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
      const std::string rid = track->RID();
      {
        std::lock_guard lock(mu);
        by_rid[rid].track = track;
      }
      track->OnPacket([this, rid](rtp::Packet& p, interceptor::Attributes& attrs) {
        std::lock_guard lock(mu);
        Track& t = by_rid[rid];
        if (!p.payload.empty()) t.tags.insert(p.payload[0]);
        if (attrs.rtx_ssrc) {
          t.repairs.insert(*attrs.rtx_ssrc);
          t.repaired.insert(p.header.sequence_number);
        }
      });
    });
  }
  std::map<std::string, Track> Snapshot() {
    std::lock_guard lock(mu);
    return by_rid;
  }
};

// Records, per sender handler, the media SSRCs of the PLIs it saw by tag.
class PliLog {
 public:
  RtpSender::RtcpHandler Handler(std::string name) {
    return [this, name](std::span<const rtp::rtcp::Packet> packets) {
      std::lock_guard lock(mu_);
      for (const auto& p : packets) {
        if (const auto* pli = std::get_if<rtp::rtcp::PictureLossIndication>(&p)) {
          seen_[pli->sender_ssrc][name].insert(pli->media_ssrc);
        }
      }
    };
  }
  std::map<std::string, std::set<uint32_t>> Tagged(uint32_t tag) {
    std::lock_guard lock(mu_);
    return seen_[tag];
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::map<std::string, std::set<uint32_t>>> seen_;
};

// The publisher offers one send-only VP8 camera in encodings l, m and h (the
// first on the transceiver's track, the others bound by ReplaceTrack) and
// answers NACKs through the chain's responder; the answerer is plain.
class SimulcastPath : public ::testing::Test {
 protected:
  void SetUp() override {
    responder_ = std::make_shared<nack::ResponderInterceptor>(send_loop_);
    ASSERT_FALSE(responder_->Init());
    auto send_registry = std::make_shared<interceptor::Registry>();
    send_registry->Add(std::make_shared<testing::SharedFactory>(responder_));
    auto s = testing::NewLoopbackConnection(send_loop_, Engine(), send_registry);
    auto r = testing::NewLoopbackConnection(receive_loop_, Engine(), std::make_shared<interceptor::Registry>());
    ASSERT_TRUE(s.ok() && r.ok());
    publisher_ = *s;
    answerer_ = *r;
    received_.Watch(*answerer_);
  }
  void TearDown() override {
    if (publisher_) testing::CloseAndFlush(*publisher_, send_loop_);
    if (answerer_) testing::CloseAndFlush(*answerer_, receive_loop_);
  }

  void Connect() {
    for (const char* rid : kRids) tracks_[rid] = Camera(std::string("cam-") + rid);
    auto tr = publisher_->AddTransceiverFromTrack(tracks_["l"],
                                                  {TransceiverDirection::kSendOnly, Encodings({"l", "m", "h"})});
    ASSERT_TRUE(tr.ok()) << tr.error().message();
    for (const auto& sender : (*tr)->Senders()) {
      const std::string rid = sender->GetParameters().Encodings.at(0).RID;
      if (rid != "l") {
        ASSERT_FALSE(sender->ReplaceTrack(tracks_[rid]));
      }
      senders_[rid] = sender;
    }
    ASSERT_EQ(senders_.size(), 3u);
    auto offer = publisher_->CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    std::promise<void> gathered;
    publisher_->OnGatheringComplete([&] { gathered.set_value(); });
    ASSERT_FALSE(publisher_->SetLocalDescription(*offer));
    ASSERT_EQ(gathered.get_future().wait_for(5s), std::future_status::ready);
    auto answer = testing::AnswerWithCandidates(*answerer_, publisher_->LocalDescription()->sdp);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_FALSE(publisher_->SetRemoteDescription({SdpType::kAnswer, *answer}));
    ASSERT_TRUE(PollUntil(
        [&] {
          return publisher_->ConnectionState() == PeerConnectionState::kConnected &&
                 answerer_->ConnectionState() == PeerConnectionState::kConnected;
        },
        10s));
  }

  // Writes a packet on every encoding's track, its payload tagged by the RID,
  // until the answerer has a track of each RID that got one.
  void SendUntilEveryRidArrived() {
    ASSERT_TRUE(PollUntil(
        [&] {
          auto got = received_.Snapshot();
          if (std::all_of(std::begin(kRids), std::end(kRids), [&](const char* rid) {
                auto it = got.find(rid);
                return it != got.end() && !it->second.tags.empty();
              })) {
            return true;
          }
          for (const char* rid : kRids) {
            rtp::Header h;
            h.sequence_number = seq_;
            h.timestamp = seq_ * 3000u;
            const std::vector<uint8_t> payload(60, static_cast<uint8_t>(rid[0]));
            EXPECT_FALSE(tracks_[rid]->WriteRTP(h, payload));
          }
          seq_++;
          return false;
        },
        10s));
  }

  uint32_t Ssrc(const std::string& rid) { return senders_[rid]->GetParameters().Encodings.at(0).SSRC; }

  static constexpr const char* kRids[] = {"l", "m", "h"};
  loop::MediaLoop send_loop_{"simulcast-send"};
  loop::MediaLoop receive_loop_{"simulcast-receive"};
  std::shared_ptr<nack::ResponderInterceptor> responder_;
  std::shared_ptr<PeerConnection> publisher_, answerer_;
  std::map<std::string, std::shared_ptr<TrackLocalStaticRTP>> tracks_;
  std::map<std::string, std::shared_ptr<RtpSender>> senders_;
  Received received_;
  uint16_t seq_ = 5000;
};

// Each encoding's packets reach the answerer as one remote track of its RID,
// under the SSRC of its own sender, found by mid and RID alone.
TEST_F(SimulcastPath, EachEncodingArrivesAsItsOwnTrack) {
  Connect();
  SendUntilEveryRidArrived();
  const auto got = received_.Snapshot();
  EXPECT_EQ(got.size(), 3u) << "no track without a RID";
  std::set<uint32_t> ssrcs;
  for (const char* rid : kRids) {
    SCOPED_TRACE(rid);
    const Received::Track& t = got.at(rid);
    ASSERT_TRUE(t.track);
    EXPECT_EQ(t.track->SSRC(), Ssrc(rid));
    EXPECT_EQ(t.tags, std::set<uint8_t>{static_cast<uint8_t>(rid[0])}) << "only its own encoding's packets";
    EXPECT_EQ(t.track->Mid(), "0");
    EXPECT_EQ(t.track->StreamID(), "camera");
    EXPECT_EQ(CodecName(t.track->Codec().Capability.MimeType), "VP8");
    ssrcs.insert(t.track->SSRC());
  }
  EXPECT_EQ(ssrcs.size(), 3u);
  auto transceivers = answerer_->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 1u);
  EXPECT_EQ(transceivers[0]->Receiver()->Tracks().size(), 3u);
  EXPECT_EQ(answerer_->Drops().unroutable, 0u);
}

// A PLI the answerer writes for one encoding's SSRC reaches that encoding's
// sender alone, and a compound naming two reaches each of the two; a NACK for one is answered on that encoding's RTX stream,
// which the answerer routes to the track of the RID it repairs.
TEST_F(SimulcastPath, RtcpReachesTheEncodingItNames) {
  Connect();
  PliLog log;
  for (const char* rid : kRids) senders_[rid]->OnRTCP(log.Handler(rid));
  SendUntilEveryRidArrived();

  // One compound per case, a PLI for each RID listed, all under one tag;
  // each sender it names gets it whole, as senders of separate m-lines do.
  const std::vector<std::vector<std::string>> cases = {{"l"}, {"m"}, {"h"}, {"l", "h"}};
  uint32_t tag = 100;
  for (const auto& rids : cases) {
    SCOPED_TRACE(rids.front() + (rids.size() > 1 ? " and " + rids.back() : ""));
    std::set<uint32_t> named;
    for (const auto& rid : rids) named.insert(Ssrc(rid));
    std::map<std::string, std::set<uint32_t>> want;
    for (const auto& rid : rids) want[rid] = named;
    // A second tag that arrives after the first proves the first reached
    // every handler it was going to.
    const uint32_t first = tag++, second = tag++;
    for (const uint32_t t : {first, second}) {
      std::vector<rtp::rtcp::Packet> compound;
      for (const auto& rid : rids) compound.push_back(rtp::rtcp::PictureLossIndication{t, Ssrc(rid)});
      EXPECT_TRUE(PollUntil(
          [&] {
            (void)answerer_->WriteRTCP(compound);
            return log.Tagged(t).size() >= want.size();
          },
          5s));
    }
    EXPECT_EQ(log.Tagged(first), want);
  }

  // The packet to repair: a fresh one of m, well within the history's reach.
  const uint16_t lost = seq_++;
  rtp::Header h;
  h.sequence_number = lost;
  h.timestamp = lost * 3000u;
  ASSERT_FALSE(tracks_["m"]->WriteRTP(h, std::vector<uint8_t>(60, 'm')));
  const uint32_t m = Ssrc("m");
  EXPECT_TRUE(PollUntil(
      [&] {
        (void)answerer_->WriteRTCP({rtp::rtcp::TransportLayerNack{1, m, {{lost, 0}}}});
        return !received_.Snapshot()["m"].repairs.empty();
      },
      5s));
  const auto got = received_.Snapshot();
  const uint32_t rtx = senders_["m"]->GetParameters().Encodings.at(0).RtxSSRC;
  EXPECT_NE(rtx, 0u);
  EXPECT_EQ(got.at("m").repairs, std::set<uint32_t>{rtx});
  EXPECT_EQ(got.at("m").repaired, std::set<uint16_t>{lost});
  EXPECT_EQ(got.at("m").track->RtxSSRC(), rtx);
  EXPECT_TRUE(got.at("l").repairs.empty());
  EXPECT_TRUE(got.at("h").repairs.empty());
}

}  // namespace
}  // namespace webrtc
