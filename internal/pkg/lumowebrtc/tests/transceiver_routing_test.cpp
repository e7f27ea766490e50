/*
 * Checks which service a negotiated transceiver record is handed to, and the validations beside
 * it: port range, data channel ids and the copy of a record. RouteFor is tested alone as a table,
 * while AddTranscievers runs against FakeTargets, which notes the calls in order and fails on
 * demand. In such a run a mid is looked up first, its service is called next, and the camera and
 * screen sources come last, built from the lists gathered on the way.
 */
#include "internal/pkg/lumowebrtc/transceiver_routing.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "logger/logger.h"
#include "webrtc/ice/ice_transport.h"

namespace lumowebrtc {
namespace {

using videoService::RetranslateTransceiverType;

// The same type means different things by direction: a sent Video feeds the camera list, a
// received Video gets a video sender. The low, medium and high variants are routed when sent and
// ignored when received.
TEST(RouteFor, EveryDirectionAndType) {
  struct Case {
    sfu::TransceiverDirection direction;
    sfu::TransceiverType type;
    // Received padding is the one pair listed with both values: true leads to the bitrate prober,
    // false to no service.
    bool svc;
    RouteAction action;
    std::string_view quality;  // for the camera and screen lists
  };
  const Case cases[] = {
      {sfu::SendOnly, sfu::Video, false, RouteAction::kCamera, "default"},
      {sfu::SendOnly, sfu::VideoLow, false, RouteAction::kCamera, "LowQuality"},
      {sfu::SendOnly, sfu::VideoMedium, false, RouteAction::kCamera, "MediumQuality"},
      {sfu::SendOnly, sfu::VideoHigh, false, RouteAction::kCamera, "HighQuality"},
      {sfu::SendOnly, sfu::ScreenSharing, false, RouteAction::kScreen, "default"},
      {sfu::SendOnly, sfu::ScreenSharingLow, false, RouteAction::kScreen, "LowQuality"},
      {sfu::SendOnly, sfu::ScreenSharingMedium, false, RouteAction::kScreen, "MediumQuality"},
      {sfu::SendOnly, sfu::ScreenSharingHigh, false, RouteAction::kScreen, "HighQuality"},
      {sfu::SendOnly, sfu::Audio, false, RouteAction::kAudioRetranslator, ""},
      {sfu::SendOnly, sfu::AudioScreenSharing, false, RouteAction::kAudioContentRetranslator, ""},
      {sfu::SendOnly, sfu::Padding, true, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::Audio, false, RouteAction::kSenderToClient, ""},
      {sfu::RecvOnly, sfu::Video, false, RouteAction::kVideoSender, ""},
      {sfu::RecvOnly, sfu::ScreenSharing, false, RouteAction::kVideoSender, ""},
      {sfu::RecvOnly, sfu::Padding, true, RouteAction::kBitrateProber, ""},
      {sfu::RecvOnly, sfu::Padding, false, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::AudioScreenSharing, false, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::VideoLow, false, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::VideoMedium, false, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::VideoHigh, false, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::ScreenSharingLow, false, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::ScreenSharingMedium, false, RouteAction::kNone, ""},
      {sfu::RecvOnly, sfu::ScreenSharingHigh, false, RouteAction::kNone, ""},
      // A direction the schema may grow later is served by nobody.
      {static_cast<sfu::TransceiverDirection>(7), sfu::Video, true, RouteAction::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction << " type " << c.type << " svc " << c.svc);
    Route r = RouteFor(c.direction, c.type, c.svc);
    EXPECT_EQ(r.action, c.action);
    // Rows with an empty quality leave Route::quality unchecked, so the table promises nothing
    // about it for audio, senders, the prober or kNone.
    if (!c.quality.empty()) {
      EXPECT_EQ(r.quality.String(), c.quality);
    }
  }
}

// Records what the walk hands to each service; a service fails for the mids
// listed in `failing`.
class FakeTargets final : public RoutingTargets {
 public:
  std::set<std::string> known;    // mids the connection has
  std::set<std::string> failing;  // mids whose service fails
  std::vector<std::string> calls;
  std::vector<videoService::RetranslatorTransceiver> camera, screen;
  // The camera source is built from a list and has no mid of its own, so its failure needs a
  // switch apart from `failing`.
  bool failCamera = false;
  std::vector<uint32_t> ignored;

  base::Result<std::shared_ptr<webrtc::Transceiver>> FindTransceiver(const std::string& mid) override {
    // A failed lookup leaves lastMid_ at the previous mid. A service called after it would be
    // recorded under that older mid.
    if (!known.count(mid)) return base::Errorf("can't find tr with mid {}", mid);
    // The walk only passes the transceiver on; a null one names the mid in
    // what the fake records through lastMid_.
    lastMid_ = mid;
    return std::shared_ptr<webrtc::Transceiver>();
  }
  base::Error InitAudioRetranslator(const std::shared_ptr<webrtc::Transceiver>&) override {
    return call("audio");
  }
  base::Error InitAudioContentRetranslator(const std::shared_ptr<webrtc::Transceiver>&) override {
    return call("audioContent");
  }
  base::Error InitSenderToClient(const std::shared_ptr<webrtc::Transceiver>&) override { return call("mix"); }
  base::Error InitSender(const std::shared_ptr<webrtc::Transceiver>&, const sfu::Transceiver& record) override {
    // Guards against the walk pairing one mid's transceiver with another mid's record.
    EXPECT_EQ(record.id(), lastMid_);
    return call("sender");
  }
  base::Result<uint32_t> InitBitrateProber(const std::shared_ptr<webrtc::Transceiver>&) override {
    // A failing mid returns its error before there is an ssrc, so nothing should reach
    // IgnoreForRetransmission for it.
    if (base::Error err = call("prober")) return err;
    return 0xABCu;
  }
  void IgnoreForRetransmission(uint32_t ssrc) override { ignored.push_back(ssrc); }
  base::Error InitVideoRetranslator(const std::vector<videoService::RetranslatorTransceiver>& list) override {
    // The list and the call are stored before the failure is returned, so a test can inspect them
    // in both cases. The entry carries no mid because the source serves the whole list.
    camera = list;
    calls.push_back("cameraSource");
    return failCamera ? base::Error::New("camera source failed") : base::Error();
  }
  base::Error InitContentRetranslator(const std::vector<videoService::RetranslatorTransceiver>& list) override {
    screen = list;
    calls.push_back("screenSource");
    return {};
  }

 private:
  // Notes the call first and fails afterwards, so a failed attempt still shows up in `calls`. The
  // Init methods receive a null transceiver and depend on FindTransceiver having run just before:
  // after a lookup of "1", InitAudioRetranslator records "audio:1" and fails if "1" is in
  // `failing`.
  base::Error call(const std::string& what) {
    calls.push_back(what + ":" + lastMid_);
    if (failing.count(lastMid_)) return base::Errorf("{} failed", what);
    return {};
  }
  std::string lastMid_;
};

sfu::Transceiver Record(const std::string& mid, sfu::TransceiverDirection direction, sfu::TransceiverType type,
                        const std::string& session = "") {
  sfu::Transceiver t;
  t.set_id(mid);
  t.set_direction(direction);
  t.set_type(type);
  t.set_sessionid(session);
  return t;
}

// Eleven records go in and six come out: "4" and "6" are dropped by their services, "8" and "9"
// have no route, and "x" has no transceiver. None of these five ends the walk. A protobuf Map
// promises no iteration order, yet the camera list is expected as low then high, so the walk has
// to visit mids in order and not as the map yields them.
TEST(AddTranscievers, AcceptsWhatItsServiceTookAndSkipsTheRest) {
  google::protobuf::Map<std::string, sfu::Transceiver> records;
  records["0"] = Record("0", sfu::SendOnly, sfu::VideoLow);
  records["1"] = Record("1", sfu::SendOnly, sfu::VideoHigh);
  records["2"] = Record("2", sfu::SendOnly, sfu::ScreenSharing);
  records["3"] = Record("3", sfu::SendOnly, sfu::Audio);
  records["4"] = Record("4", sfu::SendOnly, sfu::AudioScreenSharing);  // its service fails: dropped
  records["5"] = Record("5", sfu::RecvOnly, sfu::Video, "publisher");
  records["6"] = Record("6", sfu::RecvOnly, sfu::ScreenSharing);       // its service fails: dropped
  records["7"] = Record("7", sfu::RecvOnly, sfu::Padding);
  records["8"] = Record("8", sfu::SendOnly, sfu::Padding);             // never accepted
  records["9"] = Record("9", sfu::RecvOnly, sfu::VideoLow);            // never accepted
  records["x"] = Record("x", sfu::RecvOnly, sfu::Video);               // no such mid
  FakeTargets t;
  t.known = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  // Both mids belong to services whose failure is tolerated: sent screen-share audio and a
  // received screen share. A sent or received Audio here would make the whole call fail.
  t.failing = {"4", "6"};

  // SVC has to be on for "7", the received padding, to reach the prober and be accepted.
  auto accepted = AddTranscievers(records, t, /*svcEnabled=*/true, logger::Logger());
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  std::set<std::string> mids;
  for (const auto& [mid, record] : *accepted) {
    // The mids are collected for the comparison after the loop, because looking up an unexpected
    // mid in `records` with [] would insert an empty record instead of failing.
    mids.insert(mid);
    EXPECT_EQ(record.id(), records[mid].id());
    EXPECT_EQ(record.sessionid(), records[mid].sessionid());
    EXPECT_EQ(record.direction(), records[mid].direction());
    EXPECT_EQ(record.type(), records[mid].type());
  }
  EXPECT_EQ(mids, (std::set<std::string>{"0", "1", "2", "3", "5", "7"}));
  ASSERT_EQ(t.camera.size(), 2u);
  EXPECT_EQ(t.camera[0].Type.String(), "LowQuality");
  EXPECT_EQ(t.camera[1].Type.String(), "HighQuality");
  ASSERT_EQ(t.screen.size(), 1u);
  EXPECT_EQ(t.screen[0].Type.String(), "default");
  // The ssrc returned by InitBitrateProber must be passed on exactly once.
  EXPECT_EQ(t.ignored, std::vector<uint32_t>{0xABC});
  // The sources are built after the walk, camera first.
  ASSERT_GE(t.calls.size(), 2u);
  EXPECT_EQ(t.calls[t.calls.size() - 2], "cameraSource");
  EXPECT_EQ(t.calls.back(), "screenSource");
}

// Covers the failures that fail the whole call, in contrast to the tolerated ones above: sent
// audio, received audio and the camera source. The first two strike in the middle of the walk, the
// third after it.
TEST(AddTranscievers, FatalFailuresEndTheWalk) {
  struct Case {
    std::string name;
    sfu::Transceiver failing;  // on mid "1"
    bool failCamera = false;
  };
  const Case cases[] = {
      {"microphone", Record("1", sfu::SendOnly, sfu::Audio)},
      {"mix sender", Record("1", sfu::RecvOnly, sfu::Audio)},
      {"camera source", Record("1", sfu::SendOnly, sfu::Video), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::Map<std::string, sfu::Transceiver> records;
    records["0"] = Record("0", sfu::RecvOnly, sfu::Video);
    records["1"] = c.failing;
    records["2"] = Record("2", sfu::RecvOnly, sfu::ScreenSharing);
    FakeTargets t;
    t.known = {"0", "1", "2"};
    // In the camera row no mid fails. Its record is accepted into the list and the error comes
    // later from InitVideoRetranslator.
    if (!c.failCamera) t.failing = {"1"};
    t.failCamera = c.failCamera;
    auto accepted = AddTranscievers(records, t, false, logger::Logger());
    ASSERT_FALSE(accepted.ok());
    // The camera source is built once the walk is over, so by then "2" has been visited and the
    // checks on an early stop do not apply.
    if (!c.failCamera) {
      // Mid "2" comes after the failing one and is never visited; what "0"
      // set up stays.
      EXPECT_EQ(t.calls.front(), "sender:0");
      EXPECT_EQ(std::count(t.calls.begin(), t.calls.end(), "sender:2"), 0);
    }
  }
}

// The mid is known, so it is the route that refuses the record and not the lookup. The empty
// `calls` also shows that no camera or screen source is built when their lists are empty.
TEST(AddTranscievers, PaddingWithoutSvcIsNotAccepted) {
  google::protobuf::Map<std::string, sfu::Transceiver> records;
  records["0"] = Record("0", sfu::RecvOnly, sfu::Padding);
  FakeTargets t;
  t.known = {"0"};
  auto accepted = AddTranscievers(records, t, false, logger::Logger());
  ASSERT_TRUE(accepted.ok());
  EXPECT_TRUE(accepted->empty());
  EXPECT_TRUE(t.calls.empty());
}

TEST(WebrtcPortRange, BoundsAndNatOverrides) {
  struct Case {
    // Wider than a port, so that a row can hold values a 16-bit port cannot.
    int64_t min, max;
    std::optional<configs::NAT> nat;
    std::optional<std::pair<uint16_t, uint16_t>> want;  // nullopt: "invalid port"
  };
  // Truncation to 16 bits would hide some bad rows: 65536 would become 0 and pass as the valid
  // range 0..0. NAT bounds are applied before the order is checked: a NAT minimum of 42000 with
  // the maximum kept at 41999 gives an inverted range and is refused.
  const Case cases[] = {
      {41000, 41999, std::nullopt, std::pair<uint16_t, uint16_t>{41000, 41999}},
      {0, 0, std::nullopt, std::pair<uint16_t, uint16_t>{0, 0}},
      {0, 65535, std::nullopt, std::pair<uint16_t, uint16_t>{0, 65535}},
      {5000, 4000, std::nullopt, std::nullopt},
      // Once taken as they stand, these landed on other ports (70000 -> 4464).
      {41000, 70000, std::nullopt, std::nullopt},
      {-1, 100, std::nullopt, std::nullopt},
      {65536, 65536, std::nullopt, std::nullopt},
      // A NAT bound above 0 replaces the lumo one; 0 keeps it.
      {41000, 41999, configs::NAT{{"203.0.113.5"}, 42000, 0}, std::nullopt},
      {41000, 41999, configs::NAT{{}, 0, 41500}, std::pair<uint16_t, uint16_t>{41000, 41500}},
      {41000, 41999, configs::NAT{{}, 30000, 30100}, std::pair<uint16_t, uint16_t>{30000, 30100}},
      {41000, 41999, configs::NAT{{}, 30000, 131072}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << (c.nat ? " with NAT" : ""));
    configs::LumoConfig lumo;
    lumo.minWebrtcPort = c.min;
    lumo.maxWebrtcPort = c.max;
    // The NAT settings are optional and passed by pointer, null meaning that the lumo bounds stand
    // alone.
    auto got = WebrtcPortRange(lumo, c.nat ? &*c.nat : nullptr);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "invalid port");
      // The error has to match by identity as well as by text, so a caller can test for
      // ice::ErrInvalidPort.
      EXPECT_TRUE(got.error().Is(ice::ErrInvalidPort));
    }
  }
}

// Valid ids run from 0 to 65534, so 65535 is refused although it fits in 16 bits. The id 65539
// must be refused as it stands, since cut to 16 bits it would turn into the valid 3. For a
// duplicate the error names the later label: "speed" holds 3 first, so "vad" is reported.
TEST(CheckNegotiatedChannels, IdsInRangeAndUnique) {
  struct Case {
    std::vector<std::pair<int32_t, std::string>> list;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{{0, "speed"}, {1, "stats"}, {65534, "vad"}}, ""},
      {{{65535, "speed"}}, "invalid data channel id 65535 for label speed"},
      {{{-1, "speed"}}, "invalid data channel id -1 for label speed"},
      {{{65536 + 3, "stats"}}, "invalid data channel id 65539 for label stats"},
      {{{3, "speed"}, {4, "stats"}, {3, "vad"}}, "duplicate data channel id 3 for label vad"},
  };
  for (const Case& c : cases) {
    google::protobuf::RepeatedPtrField<sfu::Datachannel> list;
    for (const auto& [id, label] : c.list) {
      auto* d = list.Add();
      d->set_id(id);
      d->set_label(label);
    }
    base::Error err = CheckNegotiatedChannels(list);
    EXPECT_EQ(err ? err.message() : "", c.error);
  }
}

// The session id has to be non-empty here: clearing it in the source could not otherwise show
// whether the copy shares data with it.
TEST(CopyProtoTransceiver, KeepsTheFourFields) {
  sfu::Transceiver in = Record("7", sfu::RecvOnly, sfu::ScreenSharing, "pub");
  sfu::Transceiver out = CopyProtoTransceiver(in);
  in.clear_sessionid();  // the copy is independent of its source
  EXPECT_EQ(out.id(), "7");
  EXPECT_EQ(out.sessionid(), "pub");
  EXPECT_EQ(out.direction(), sfu::RecvOnly);
  EXPECT_EQ(out.type(), sfu::ScreenSharing);
}

}  // namespace
}  // namespace lumowebrtc
