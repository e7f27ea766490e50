// The "pc" connector against a fake audio hub on aiortc: our offer in the
// envelope, the hub's answer, packets out on "rtpdchFromOfferer", mixes back
// on the hub's "rtpdchFromAnswerer" to the listeners' writers, and the hub's
// voice-activity request refused. Both ends run over 127.0.0.1 only.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audiohub/pkg/udpconnectors/pcofferer/pc_offerer.h"
#include "audiohub/pkg/udpconnectors/tests/fakes.h"
#include "internal/pkg/tools/envelope.h"
#include "webrtc/ice/tests/child_process.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace udpconnectors {
namespace {

using namespace std::chrono_literals;
using ice::testing::ChildProcess;
using webrtc::testing::PollUntil;

constexpr uint32_t kListenerA = 1001;
constexpr uint32_t kListenerB = 1002;
constexpr uint32_t kSpeaker = 555;

PCOffererOptions Loopback() {
  PCOffererOptions options;
  options.configure = [](webrtc::SettingEngine& s) {
    s.AddLocalAddress("127.0.0.1");
    s.SetIPFilter([](std::string_view) { return false; });
  };
  return options;
}

// What the hub reported, by kind.
struct HubEvents {
  void Take(const nlohmann::json& ev) {
    if (ev.contains("answer")) answer = ev["answer"].get<std::string>();
    if (!ev.contains("event")) return;
    const std::string kind = ev["event"].get<std::string>();
    if (kind == "rtp") rtp_seqs.push_back(ev["seq"].get<uint16_t>()), rtp_ssrcs.push_back(ev["ssrc"].get<uint32_t>());
    if (kind == "vad") vad.push_back(ev["data"].get<std::string>());
    if (kind == "open") opened.push_back(ev["label"].get<std::string>());
    if (kind == "channel") sfu_channels.push_back(ev);
  }
  template <typename Pred>
  bool ReadUntil(ChildProcess& hub, Pred pred, std::chrono::seconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      if (auto l = hub.ReadLine(200ms)) Take(nlohmann::json::parse(*l));
    }
    return pred();
  }
  std::optional<std::string> answer;
  std::vector<uint16_t> rtp_seqs;
  std::vector<uint32_t> rtp_ssrcs;
  std::vector<std::string> vad;
  std::vector<std::string> opened;
  std::vector<nlohmann::json> sfu_channels;  // as the hub saw them opened by DCEP
};

class PCOffererInterop : public ::testing::Test {
 protected:
  ~PCOffererInterop() override {
    if (connector_) connector_->Stop();
    connector_.reset();
    // Lets the loop run the teardown the close posted.
    std::promise<void> flushed;
    loop_.Post([&] { flushed.set_value(); });
    flushed.get_future().wait_for(5s);
  }
  loop::MediaLoop loop_{"pc-offerer"};
  std::shared_ptr<audiohubclient::PCConnector> connector_;
};

TEST_F(PCOffererInterop, HubMixesBackToListenersAndVADIsRefused) {
  ChildProcess hub({SFU_SYSTEM_PYTHON, FAKE_HUB_SCRIPT, "--listeners",
                    std::to_string(kListenerA) + "," + std::to_string(kListenerB)});
  ASSERT_TRUE(hub.started());
  PCOffererFactory factory(loop_, Loopback());
  auto offer = factory.CreateOffer("hub-1", 0, 0, logger::Logger());
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  connector_ = offer->connector;

  // The offer: one complete SDP with candidates, the opus section and the
  // data section, in the gzip envelope.
  tools::SessionDescription sent;
  ASSERT_FALSE(tools::Decode(offer->offer, true, &sent));
  EXPECT_EQ(sent.type, tools::SDPType::Offer);
  EXPECT_NE(sent.sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(sent.sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(sent.sdp.find("opus/48000"), std::string::npos);
  EXPECT_NE(sent.sdp.find("audiohubOffererAudio"), std::string::npos);
  EXPECT_NE(sent.sdp.find("m=application"), std::string::npos);
  EXPECT_NE(sent.sdp.find("a=setup:actpass"), std::string::npos);

  HubEvents events;
  ASSERT_TRUE(hub.WriteLine(nlohmann::json{{"offer", offer->offer}}.dump()));
  ASSERT_TRUE(events.ReadUntil(hub, [&] { return events.answer.has_value(); })) << "no answer from the hub";
  tools::DoneSignal cancel;
  ASSERT_FALSE(connector_->SetAnswer(grpcclients::DeadlineAfter(15s), cancel, *events.answer));

  auto a = std::make_shared<testing::RecordingWriter>();
  auto b = std::make_shared<testing::RecordingWriter>();
  ASSERT_FALSE(connector_->AddRemoteWriter(kListenerA, a));
  ASSERT_FALSE(connector_->AddRemoteWriter(kListenerB, b));
  ASSERT_TRUE(events.ReadUntil(hub, [&] { return events.opened.size() == 2; })) << "hub channels not open";

  // Our channel opens on its own time; writes fail until then.
  const std::vector<uint8_t> payload = {0xf8, 0xff, 0xfe, 0x01, 0x02};
  rtp::Header h;
  h.version = 2;
  h.payload_type = 111;
  h.ssrc = kSpeaker;
  h.timestamp = 960;
  h.sequence_number = 100;
  ASSERT_TRUE(PollUntil([&] { return !connector_->WriteRTP(h, payload); }, 10000ms));
  for (uint16_t i = 1; i < 20; ++i) {
    h.sequence_number = static_cast<uint16_t>(100 + i);
    h.timestamp = 960u * (i + 1);
    ASSERT_FALSE(connector_->WriteRTP(h, payload));
  }
  ASSERT_TRUE(events.ReadUntil(hub, [&] { return events.rtp_seqs.size() >= 20; }));
  EXPECT_EQ(events.rtp_ssrcs.front(), kSpeaker);

  // Unordered, unreliable channels on loopback: every mix arrives, each
  // listener's under its own SSRC with the speaker's sequence and payload.
  ASSERT_TRUE(PollUntil([&] { return a->got().size() >= 20 && b->got().size() >= 20; }, 10000ms))
      << a->got().size() << " " << b->got().size();
  for (const auto& [writer, ssrc] : {std::pair{a, kListenerA}, std::pair{b, kListenerB}}) {
    std::map<uint16_t, int> seqs;
    for (const auto& got : writer->got()) {
      EXPECT_EQ(got.ssrc, ssrc);
      EXPECT_EQ(got.payload, payload);
      seqs[got.seq]++;
    }
    EXPECT_EQ(seqs.size(), 20u);
    EXPECT_EQ(seqs.begin()->first, 100);
  }

  // Our two channels, as the hub's stack read their DCEP opens: unordered,
  // never retransmitted, on streams of the DTLS server's (odd) parity when
  // the hub took the client role.
  ASSERT_TRUE(events.ReadUntil(hub, [&] { return events.sfu_channels.size() == 2; }));
  const bool hub_is_client = tools::DecodeJson(*events.answer, true)->at("sdp").get<std::string>().find(
                                 "a=setup:active") != std::string::npos;
  std::vector<std::string> labels;
  for (const auto& ch : events.sfu_channels) {
    labels.push_back(ch["label"].get<std::string>());
    EXPECT_FALSE(ch["ordered"].get<bool>()) << ch.dump();
    EXPECT_EQ(ch["maxRetransmits"], 0) << ch.dump();
    if (hub_is_client) {
      EXPECT_EQ(ch["id"].get<int>() % 2, 1) << ch.dump();
    }
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"rtpdchFromOfferer", "vadDCH"}));

  // The hub's request is answered with the error, its id kept.
  ASSERT_TRUE(events.ReadUntil(hub, [&] { return !events.vad.empty(); })) << "no vad reply";
  auto reply = nlohmann::json::parse(events.vad.front());
  EXPECT_EQ(reply["jsonrpc"], "2.0");
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["error"]["code"], -1);
  EXPECT_EQ(reply["error"]["message"], "unsupported vad");

  // The hub closing its mix channel ends the connector; nothing is sent after.
  ASSERT_TRUE(hub.WriteLine(R"({"cmd":"close-mix"})"));
  ASSERT_TRUE(PollUntil([&] { return connector_->IsStopped(); }, 10000ms));
  EXPECT_TRUE(connector_->WriteRTP(h, payload));
}

// An answer on which ICE cannot connect: the wait ends as soon as the link
// stops or the connector stops (as ICE failing or a hub channel closing does),
// not at the deadline.
TEST_F(PCOffererInterop, AnswerWaitEndsOnLinkStopAndOnConnectorStop) {
  for (const bool stop_connector : {false, true}) {
    SCOPED_TRACE(stop_connector ? "connector stops" : "link stops");
    ChildProcess hub({SFU_SYSTEM_PYTHON, FAKE_HUB_SCRIPT});
    ASSERT_TRUE(hub.started());
    PCOffererFactory factory(loop_, Loopback());
    auto offer = factory.CreateOffer("hub-1", 0, 0, logger::Logger());
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    if (connector_) connector_->Stop();
    connector_ = offer->connector;
    // The hub's real answer without its candidates and with other ICE
    // credentials, so that neither side's checks can succeed.
    HubEvents events;
    ASSERT_TRUE(hub.WriteLine(nlohmann::json{{"offer", offer->offer}}.dump()));
    ASSERT_TRUE(events.ReadUntil(hub, [&] { return events.answer.has_value(); }));
    tools::SessionDescription answer;
    ASSERT_FALSE(tools::Decode(*events.answer, true, &answer));
    std::string sdp;
    for (size_t at = 0; at < answer.sdp.size();) {
      size_t end = answer.sdp.find('\n', at);
      end = end == std::string::npos ? answer.sdp.size() : end + 1;
      std::string line = answer.sdp.substr(at, end - at);
      if (line.rfind("a=ice-ufrag:", 0) == 0) line = "a=ice-ufrag:wrongufrag\r\n";
      if (line.rfind("a=ice-pwd:", 0) == 0) line = "a=ice-pwd:wrongpasswordwrongpassword\r\n";
      if (line.rfind("a=candidate:", 0) != 0) sdp += line;
      at = end;
    }
    answer.sdp = sdp;
    auto envelope = tools::Encode(answer, true);
    ASSERT_TRUE(envelope.ok());

    tools::DoneSignal cancel;
    std::thread stopper([&, connector = connector_] {
      std::this_thread::sleep_for(300ms);  // lets the wait begin; not waiting for a result
      if (stop_connector) {
        connector->Stop();
      } else {
        cancel.Close();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    base::Error err = connector_->SetAnswer(grpcclients::DeadlineAfter(30s), cancel, *envelope);
    stopper.join();
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.Is(ErrContextTimeoutConnected()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

}  // namespace
}  // namespace udpconnectors
