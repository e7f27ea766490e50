#pragma once

// A subscriber of the interop tests: our connection with one send-only video
// m-line, offered to aiortc (aiortc_answerer.py), which answers and reports
// the frames it decodes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/ice/tests/child_process.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace webrtc::testing {

struct AiortcSubscriber {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Transceiver> transceiver;
  std::unique_ptr<ice::testing::ChildProcess> peer;
  int frames = 0;

  // Builds the connection on `loop`, starts `python script` and negotiates
  // with it; fails the test on the way (wrap in ASSERT_NO_FATAL_FAILURE).
  void Connect(loop::MediaLoop& loop, std::shared_ptr<const MediaEngine> engine,
               std::shared_ptr<const interceptor::Registry> registry, const RTPCodecCapability& codec,
               const std::string& python, const std::string& script) {
    using namespace std::chrono_literals;
    using nlohmann::json;
    auto made = NewLoopbackConnection(loop, std::move(engine), std::move(registry));
    ASSERT_TRUE(made.ok()) << made.error().message();
    pc = *made;
    auto track = NewTrackLocalStaticRTP(codec, "video", "stream");
    ASSERT_TRUE(track.ok());
    auto added = pc->AddTransceiverFromTrack(*track, {TransceiverDirection::kSendOnly});
    ASSERT_TRUE(added.ok()) << added.error().message();
    transceiver = *added;
    peer = std::make_unique<ice::testing::ChildProcess>(std::vector<std::string>{python, script});
    ASSERT_TRUE(peer->started());
    auto local = pc->CreateOffer();
    ASSERT_TRUE(local.ok()) << local.error().message();
    auto gathered = std::make_shared<std::promise<void>>();
    pc->OnGatheringComplete([gathered] { gathered->set_value(); });
    ASSERT_FALSE(pc->SetLocalDescription(*local));
    ASSERT_EQ(gathered->get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(peer->WriteLine(json{{"type", "offer"}, {"sdp", pc->LocalDescription()->sdp}}.dump()));
    std::optional<std::string> sdp;
    ASSERT_TRUE(PollUntil(
        [&] {
          if (auto line = peer->ReadLine(200ms)) {
            auto ev = json::parse(*line, nullptr, false);
            if (!ev.is_discarded() && ev.value("type", "") == "answer") sdp = ev["sdp"].get<std::string>();
          }
          return sdp.has_value();
        },
        30s))
        << "no answer from aiortc";
    ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kAnswer, *sdp}));
  }

  // Reads what aiortc reported, waiting at most `wait` for the first line.
  void Poll(std::chrono::milliseconds wait) {
    while (auto line = peer->ReadLine(wait)) {
      auto ev = nlohmann::json::parse(*line, nullptr, false);
      if (!ev.is_discarded() && ev.value("event", "") == "frames" && ev.value("kind", "") == "video") {
        frames = ev["count"].get<int>();
      }
      wait = std::chrono::milliseconds(1);
    }
  }
};

}  // namespace webrtc::testing
