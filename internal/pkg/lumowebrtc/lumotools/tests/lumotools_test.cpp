/*
 * Exercises the lumotools helpers with short inline offers, a stored Chromium offer, an aiortc
 * offer and live peer connections. The registration tests build an engine through
 * RegisterMediaEngine and compare its contents, rendered as text by Registered, with the expected
 * lists. Two of them go further and let a connection built on that engine answer the same offer,
 * which shows that the registered payload types reach the answer. The limit tests work at the
 * exact boundary and one step past it, and the last test reads codecs and SSRCs from transceivers
 * added by hand.
 */
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "loop/media_loop.h"

namespace lumotools {
namespace {

// A file that can't be opened gives an empty string rather than a failure, so a caller has to
// notice that itself.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(SDP_TESTDATA_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts the session-level lines in front, so a case needs to spell out just its media sections.
std::string Offer(const std::string& mlines) { return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + mlines; }

// The payload type is a uint8_t, so values from 128 to 255 can be built here and reach the engine,
// which the Errors test relies on.
std::shared_ptr<const configs::CodecParams> Target(std::string name, uint8_t pt, uint32_t clock, std::string fmtp) {
  return std::make_shared<const configs::CodecParams>(configs::CodecParams{std::move(name), pt, clock, std::move(fmtp)});
}

// "pt name/clock/channels fb..." of each registered codec, in order.
std::vector<std::string> Registered(const webrtc::MediaEngine& engine, webrtc::MediaKind kind) {
  // Keeps the engine's order, so the comparisons below also check the order of registration.
  std::vector<std::string> out;
  for (const auto& c : engine.Codecs(kind)) {
    std::string s = std::to_string(c.PayloadType) + " " + c.Capability.MimeType + "/" +
                     std::to_string(c.Capability.ClockRate) + "/" + std::to_string(c.Capability.Channels);
    if (!c.Capability.SDPFmtpLine.empty()) s += " [" + c.Capability.SDPFmtpLine + "]";
    for (const auto& fb : c.Capability.RTCPFeedback) s += " " + fb.Type + (fb.Parameter.empty() ? "" : ":" + fb.Parameter);
    out.push_back(s);
  }
  return out;
}

// Shared by the tests that do not look at log output; the lookup test makes its own logger with a
// memory sink.
const logger::Logger kLog;

const std::string kVp8WithRtx =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";

TEST(RegisterMediaEngine, ReusesTheOffersPayloadTypesAndRtx) {
  struct Case {
    const char* name;
    std::string offer;
    // Video comes before audio here, the reverse of RegisterMediaEngine's parameters, so the call
    // in the loop swaps them.
    TargetCodecs video;
    TargetCodecs audio;
    bool rtx;
    std::vector<std::string> want_video;
    std::vector<std::string> want_audio;
  };
  // None of the offers below has an rtcp-fb line, so this feedback comes from the defaults that
  // RegisterVideo attaches. The rtx entries are expected without it.
  const std::string fb = " nack nack:pli ccm:fir goog-remb";
  // The configured payload types mostly differ from the offered ones, so a wrong choice shows up:
  // VP8 is configured at 100 and must come out as 96. In the H264 case, 108 is dropped together
  // with its rtx 109, and the target's mixed-case fmtp still matches. In the case of missing
  // targets, the offered VP8 is absent from the result because no target asks for it.
  const Case cases[] = {
      {"VP8 and its rtx", Offer(kVp8WithRtx), {Target("video/VP8", 100, 90000, "")}, {}, true,
       {"96 video/VP8/90000/0" + fb, "97 video/rtx/90000/0 [apt=96]"}, {}},
      {"RTX switched off", Offer(kVp8WithRtx), {Target("VP8", 100, 90000, "")}, {}, false,
       {"96 video/VP8/90000/0" + fb}, {}},
      {"rtx whose apt is no number",
       Offer("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\n"
             "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=x6\r\n"),
       {Target("video/vp8", 100, 90000, "")}, {}, true, {"96 video/VP8/90000/0" + fb}, {}},
      {"H264 High is not taken from the offer",
       Offer("m=video 9 UDP/TLS/RTP/SAVPF 102 103 108 109\r\n"
             "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
             "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
             "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1;profile-level-id=64001f\r\n"
             "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=108\r\n"),
       {Target("video/H264", 120, 90000, "Packetization-Mode=1")}, {}, true,
       {"102 video/H264/90000/0 [packetization-mode=1;profile-level-id=42e01f]" + fb,
        "103 video/rtx/90000/0 [apt=102]"},
       {}},
      {"targets the offer lacks take their configured values",
       Offer(kVp8WithRtx), {Target("video/VP9", 98, 90000, "profile-id=0")}, {Target("audio/opus", 111, 48000, "")},
       true, {"98 video/VP9/90000/0 [profile-id=0]" + fb}, {"111 audio/opus/48000/0"}},
      {"offered audio keeps its channels",
       Offer("m=audio 9 UDP/TLS/RTP/SAVPF 109 0\r\na=rtpmap:109 opus/48000/2\r\n"
             "a=fmtp:109 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"),
       {}, {Target("audio/opus", 111, 48000, "useinbandfec=1"), Target("PCMU", 0, 8000, "")}, true, {},
       {"109 audio/opus/48000/2 [minptime=10;useinbandfec=1]", "0 audio/PCMU/8000/0"}},
  };
  for (const auto& c : cases) {
    auto r = RegisterMediaEngine(c.offer, c.audio, c.video, kLog, c.rtx);
    // ASSERT leaves the whole test at the first offer that fails to register, since r has no
    // engine to inspect then; the comparisons below let the remaining cases run.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(Registered(*r->engine, webrtc::MediaKind::kVideo), c.want_video) << c.name;
    EXPECT_EQ(Registered(*r->engine, webrtc::MediaKind::kAudio), c.want_audio) << c.name;
  }
}

TEST(RegisterMediaEngine, DefaultRegistrationEntersTheCodecMap) {
  auto r = RegisterMediaEngine(Offer(kVp8WithRtx), {}, {Target("video/AV1", 45, 90000, "")}, kLog, true);
  ASSERT_TRUE(r.ok());
  // The offer has no AV1 and leaves 45 free, so the target is entered under its configured payload
  // type and without an rtx.
  ASSERT_TRUE(r->codecs.contains(45));
  EXPECT_EQ(r->codecs.at(45).Original->name, "AV1");
  EXPECT_FALSE(r->codecs.at(45).Rtx);
  // The offer's own entries stay.
  EXPECT_EQ(r->codecs.at(96).Rtx->payload_type, 97);
}

TEST(RegisterMediaEngine, Errors) {
  // Both target lists are empty, so parsing is the only step that can fail.
  auto bad = RegisterMediaEngine("v=0\r\nthis is no sdp\r\n", {}, {}, kLog, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("unmarshal sdp: ")) << bad.error().message();

  // A payload type above 127 cannot be registered.
  auto video = RegisterMediaEngine(Offer(kVp8WithRtx), {}, {Target("video/VP9", 200, 90000, "")}, kLog, true);
  ASSERT_FALSE(video.ok());
  // The two prefixes show the nesting: RegisterTarget's text wraps the one from RegisterVideo,
  // which in turn wraps the engine's error.
  EXPECT_TRUE(video.error().message().starts_with(
      "register video codec with default params: register original codec: name=VP9, payloadType=200: "))
      << video.error().message();
  auto audio = RegisterMediaEngine(Offer(kVp8WithRtx), {Target("audio/opus", 200, 48000, "")}, {}, kLog, true);
  ASSERT_FALSE(audio.ok());
  // Audio has a single prefix, because RegisterAudio passes the engine's error on as it is.
  EXPECT_TRUE(audio.error().message().starts_with("register audio codec with default params: "))
      << audio.error().message();
}

TEST(RegisterMediaEngine, ChromiumOfferIsAnsweredWithTheOffersCodecs) {
  const std::string offer = ReadFixture("chromium_offer.sdp");
  // Catches a fixture that could not be read, which would otherwise show up later as a confusing
  // parse error.
  ASSERT_FALSE(offer.empty());
  // The targets are configured at 100 and 120 to 122, and the expected lists contain none of
  // these, so each codec must have been taken from the offer.
  auto r = RegisterMediaEngine(offer, {Target("audio/opus", 100, 48000, "minptime=10;useinbandfec=1")},
                               {Target("video/VP8", 120, 90000, ""), Target("video/VP9", 121, 90000, "profile-id=0"),
                                Target("video/H264", 122, 90000, "packetization-mode=1")},
                               kLog, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<uint8_t> video_pts;
  for (const auto& c : r->engine->Codecs(webrtc::MediaKind::kVideo)) video_pts.push_back(c.PayloadType);
  // VP8+rtx, VP9 profile 0+rtx, the three H264 profiles below High with rtx.
  EXPECT_EQ(video_pts, (std::vector<uint8_t>{96, 97, 98, 99, 102, 103, 104, 105, 106, 107}));
  ASSERT_EQ(r->engine->Codecs(webrtc::MediaKind::kAudio).size(), 1u);
  EXPECT_EQ(r->engine->Codecs(webrtc::MediaKind::kAudio)[0].PayloadType, 111);
  // The configuration has no channel count, so the 2 can come only from the offer.
  EXPECT_EQ(r->engine->Codecs(webrtc::MediaKind::kAudio)[0].Capability.Channels, 2);

  // A connection built on the engine answers the real offer with them.
  loop::MediaLoop loop("lumotools-test");
  webrtc::SettingEngine settings;
  CommonEngineSettings(settings);
  auto pc = webrtc::API(r->engine, nullptr, settings).NewPeerConnection(loop, {});
  ASSERT_TRUE(pc.ok()) << pc.error().message();
  // SetRemoteDescription returns an error object that is true on failure, hence ASSERT_FALSE. It
  // must come before CreateAnswer, which needs an offer to answer.
  ASSERT_FALSE((*pc)->SetRemoteDescription({webrtc::SdpType::kOffer, offer}));
  auto answer = (*pc)->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // The receiving side of a transceiver knows its codec from the offer on.
  for (const auto& t : (*pc)->GetTransceivers()) {
    auto codec = GetCodecForTransciever(t);
    ASSERT_TRUE(codec) << t->Mid();
    // VP8 is the expected video codec because its target comes first in the list above and
    // GetCodecForTransciever returns the first codec.
    EXPECT_EQ(codec->Capability.MimeType, t->Kind() == webrtc::MediaKind::kVideo ? "video/VP8" : "audio/opus");
  }
  auto parsed = sdp::Parse(answer->sdp);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> formats;
  for (const auto& m : parsed->media) {
    if (m.media == "video") formats = m.formats();
  }
  // The answer repeats the engine's video payload types in the same order, as SDP text instead of
  // numbers.
  EXPECT_EQ(formats, (std::vector<std::string>{"96", "97", "98", "99", "102", "103", "104", "105", "106", "107"}));
  (*pc)->Close();
}

// What aiortc offers as a subscriber: a receive-only video m-line with VP8 at
// 97 and its rtx at 98, where the shipped configuration puts VP9.
const std::string kAiortcSubscriberOffer =
    "v=0\r\no=- 4006451548 4006451548 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1\r\na=msid-semantic:WMS *\r\n"
    "m=video 35710 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\n"
    "c=IN IP4 127.0.0.1\r\na=recvonly\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=mid:0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=rtcp-mux\r\n"
    "a=rtpmap:97 VP8/90000\r\na=rtcp-fb:97 nack\r\na=rtcp-fb:97 nack pli\r\na=rtcp-fb:97 goog-remb\r\n"
    "a=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=97\r\n"
    "a=rtpmap:99 H264/90000\r\na=rtcp-fb:99 nack\r\na=rtcp-fb:99 nack pli\r\na=rtcp-fb:99 goog-remb\r\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=99\r\n"
    "a=rtpmap:101 H264/90000\r\na=rtcp-fb:101 nack\r\na=rtcp-fb:101 nack pli\r\na=rtcp-fb:101 goog-remb\r\n"
    "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:102 rtx/90000\r\na=fmtp:102 apt=101\r\n"
    "a=candidate:f957a2332b1715da 1 udp 2130706431 127.0.0.1 35710 typ host\r\n"
    "a=end-of-candidates\r\na=ice-ufrag:3eDx\r\na=ice-pwd:q3iFfKGkAAKKrOZZDB8Gbk\r\n"
    "a=fingerprint:sha-256 45:33:0D:9C:04:CA:C0:24:43:9A:79:27:D8:EF:80:E6:02:4A:23:5B:28:5A:87:44:82:A5:6E:72:"
    "17:31:CF:06\r\n"
    "a=setup:actpass\r\n"
    "m=audio 40405 UDP/TLS/RTP/SAVPF 96 0 8\r\n"
    "c=IN IP4 127.0.0.1\r\na=sendonly\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=mid:1\r\na=msid:3ed79eaa 8922166e\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=rtcp-mux\r\n"
    "a=ssrc:4029004252 cname:5818297e\r\n"
    "a=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=ice-ufrag:L2Gs\r\na=ice-pwd:KUgwhWepsfUItJZrmMg9gl\r\n"
    "a=fingerprint:sha-256 45:33:0D:9C:04:CA:C0:24:43:9A:79:27:D8:EF:80:E6:02:4A:23:5B:28:5A:87:44:82:A5:6E:72:"
    "17:31:CF:06\r\n"
    "a=setup:actpass\r\n";

// A target the offer lacks must not take a payload type the offer gives to a
// codec of its own, whichever comes first in the configuration: the VP8 pair
// stays registered and the answer carries the rtx.
TEST(RegisterMediaEngine, AiortcSubscriberIsAnsweredWithItsRtx) {
  // The configured 96 belongs to opus in this offer. That does not matter, since VP8 is found by
  // name at 97 and its configured payload type is not used.
  const auto vp8 = Target("video/VP8", 96, 90000, "");
  // This is the colliding target: the offer has no VP9, and 98 is the payload type of the rtx for
  // VP8.
  const auto vp9 = Target("video/VP9", 98, 90000, "profile-id=0");
  // Both orders are needed. With VP9 first, nothing has been registered yet when it is handled, so
  // only the check against the offer itself can keep 98 free for the rtx.
  const std::pair<const char*, TargetCodecs> orders[] = {{"as shipped", {vp8, vp9}}, {"VP9 first", {vp9, vp8}}};
  const std::string fb = " nack nack:pli ccm:fir goog-remb";
  for (const auto& [name, video] : orders) {
    SCOPED_TRACE(name);
    // The offer's opus has no fmtp, so this target does not match it and is registered by default
    // at 111, which the offer leaves free. The checks below look at video alone.
    auto r = RegisterMediaEngine(kAiortcSubscriberOffer, {Target("audio/opus", 111, 48000, "minptime=10;useinbandfec=1")},
                                 video, kLog, true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The two H264 codecs of the offer are absent because no target names them, and VP9 is absent
    // because its payload type is taken.
    EXPECT_EQ(Registered(*r->engine, webrtc::MediaKind::kVideo),
              (std::vector<std::string>{"97 video/VP8/90000/0" + fb, "98 video/rtx/90000/0 [apt=97]"}));
    ASSERT_TRUE(r->codecs.contains(97) && r->codecs.at(97).Rtx);
    // The rtx is reached through its original: it is stored as the partner under 97, not under its
    // own payload type.
    EXPECT_EQ(r->codecs.at(97).Rtx->payload_type, 98);
    EXPECT_FALSE(r->codecs.contains(98)) << "the rtx's payload type is no original";

    loop::MediaLoop loop("lumotools-test");
    webrtc::SettingEngine settings;
    CommonEngineSettings(settings);
    auto pc = webrtc::API(r->engine, nullptr, settings).NewPeerConnection(loop, {});
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    ASSERT_FALSE((*pc)->SetRemoteDescription({webrtc::SdpType::kOffer, kAiortcSubscriberOffer}));
    auto answer = (*pc)->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_NE(answer->sdp.find("a=rtpmap:98 rtx/90000\r\n"), std::string::npos) << answer->sdp;
    // The rtpmap line alone would not be enough: "apt=97" is what tells the client which codec the
    // retransmissions belong to.
    EXPECT_NE(answer->sdp.find("a=fmtp:98 apt=97\r\n"), std::string::npos) << answer->sdp;
    auto parsed = sdp::Parse(answer->sdp);
    ASSERT_TRUE(parsed.ok());
    ASSERT_FALSE(parsed->media.empty());
    // Index 0 is the video section, because the offer lists video before audio. H264 is missing
    // from the answer as it is from the engine.
    EXPECT_EQ(parsed->media[0].formats(), (std::vector<std::string>{"97", "98"}));
    (*pc)->Close();
  }
}

TEST(BuildCodecMap, PairsRtxWithItsOriginal) {
  // Each line stands for one way an rtx can relate to an original. The pair 97 and 96 tests that
  // order does not matter, and 99 puts another parameter before its apt.
  auto parsed = sdp::Parse(Offer(
      "m=video 9 UDP/TLS/RTP/SAVPF 97 96 99 101 102\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"  // listed before its original
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:99 rtx/90000\r\na=fmtp:99 x=1;apt=98\r\n"  // original never offered
      "a=rtpmap:101 rtx/90000\r\n"                          // no fmtp at all
      "a=rtpmap:102 RTX/90000\r\na=fmtp:102 apt=96\r\n"     // not "rtx": an original of its own
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  CodecMap m = BuildCodecMap(*parsed);
  // The four keys are 96, 98, 102 and 111. The payload types 97 and 99 are stored as partners of
  // 96 and 98, and 101 is dropped because it names no original.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at(96).Original->name, "VP8");
  // Also shows that "RTX" at 102 did not replace the partner, although its fmtp names 96 as well:
  // the comparison with "rtx" is case-sensitive.
  EXPECT_EQ(m.at(96).Rtx->payload_type, 97);
  // An entry can exist with just an rtx, so code that reads the map has to test Original before
  // using it.
  EXPECT_FALSE(m.at(98).Original);
  EXPECT_EQ(m.at(98).Rtx->payload_type, 99);
  EXPECT_EQ(m.at(102).Original->name, "RTX");
  EXPECT_EQ(m.at(111).Original->name, "opus");
  EXPECT_FALSE(m.contains(101));
}

TEST(FindCodec, NameAndFmtpMatching) {
  auto parsed = sdp::Parse(ReadFixture("chromium_offer.sdp"));
  ASSERT_TRUE(parsed.ok());
  CodecMap m = BuildCodecMap(*parsed);
  // Returns the matching payload types in the order FindCodec gives them. Payload type and clock
  // rate are passed as 0 because the search ignores them. A failed search gives an empty list,
  // after its message has been checked.
  auto pts = [&](const char* name, const char* fmtp) {
    std::vector<int> out;
    auto found = FindCodec(m, configs::CodecParams{name, 0, 0, fmtp});
    if (found) {
      for (const auto& c : *found) out.push_back(c.Original->payload_type);
    } else {
      EXPECT_EQ(found.error().message(), "can't find codec");
    }
    return out;
  };
  // The lower-case name and the empty fmtp together select both VP9 entries, which the next call
  // narrows to one by profile.
  EXPECT_EQ(pts("vp9", ""), (std::vector<int>{98, 100}));
  EXPECT_EQ(pts("video/VP9", "PROFILE-ID=2"), (std::vector<int>{100}));
  // A shortened value works because the fmtp is searched as a substring: any profile-level-id
  // beginning with 42 matches.
  EXPECT_EQ(pts("H264", "profile-level-id=42"), (std::vector<int>{102, 104}));
  EXPECT_EQ(pts("AV1", ""), (std::vector<int>{}));
  EXPECT_EQ(pts("rtx", ""), (std::vector<int>{})) << "rtx is never an original";
  EXPECT_EQ(pts("audio/opus", "useinbandfec=1"), (std::vector<int>{111}));
}

TEST(IsH264OnlyBaseline, OnlyH264WithAProfileStartingWith6) {
  // Builds an entry with an original and no rtx, as the check reads just the original's name and
  // fmtp.
  auto codec = [](const char* name, const char* fmtp) {
    sdp::Codec c;
    c.name = name;
    c.fmtp = fmtp;
    return CodecWithRtx{c, std::nullopt};
  };
  EXPECT_TRUE(IsH264OnlyBaseline(codec("H264", "packetization-mode=1;profile-level-id=64001f")));
  // Name and parameter are both in the other case here, so this fails if either comparison becomes
  // case-sensitive.
  EXPECT_TRUE(IsH264OnlyBaseline(codec("h264", "PROFILE-LEVEL-ID=640c1f")));
  EXPECT_FALSE(IsH264OnlyBaseline(codec("H264", "packetization-mode=1;profile-level-id=42e01f")));
  EXPECT_FALSE(IsH264OnlyBaseline(codec("H264", "profile-level-id=4d001f")));
  // The same profile text under another codec name must not match.
  EXPECT_FALSE(IsH264OnlyBaseline(codec("H265", "profile-level-id=64001f")));
  // An entry without an original has to give false instead of being dereferenced.
  EXPECT_FALSE(IsH264OnlyBaseline(CodecWithRtx{}));
}

// An offer past either limit is refused before anything parses it, with the
// limit in the text; one at the limits passes.
TEST(CheckOfferSize, RefusesOffersBeyondTheLimits) {
  // Makes an offer with the given number of m-lines and one attribute line whose length is set by
  // padding, so that count and size can be varied independently.
  auto offer = [](size_t sections, size_t padding) {
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    for (size_t i = 0; i < sections; ++i) sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:" + std::to_string(i) + "\r\n";
    sdp += "a=x:" + std::string(padding, 'x') + "\r\n";
    return sdp;
  };
  const std::string at_limit = offer(kMaxOfferMediaSections, 0);
  // With padding equal to the whole limit, the text is certainly longer than the limit, and the
  // cases below cut it to an exact length inside the run of x characters.
  const std::string padded = offer(1, kMaxOfferSdpSize);
  const struct {
    const char* name;
    std::string sdp;
    const char* error;  // a part of the text; nullptr: taken
  } cases[] = {
      {"at the m-line limit", at_limit, nullptr},
      {"one m-line more", offer(kMaxOfferMediaSections + 1, 0), "offer with 257 m-lines: at most 256 are taken"},
      {"at the size limit", padded.substr(0, kMaxOfferSdpSize - 2) + "\r\n", nullptr},
      {"one byte more", padded.substr(0, kMaxOfferSdpSize - 1) + "\r\n", "bytes: at most 524288 are taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CheckOfferSize(c.sdp);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
}

// The envelope of an offer of the largest size, in short lines whose breaks
// the JSON writes as two characters each, is read when its JSON fills the
// envelope's limit to the byte, and refused at one byte more before its JSON
// is parsed (the byte would break it).
TEST(DecodeOffer, TheLargestOfferFitsItsEnvelopeAndNothingMore) {
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  while (sdp.size() + 5 <= kMaxOfferSdpSize) sdp += "a=x\r\n";
  // The loop stops with at most four bytes left, too few for another "a=x" line with its CRLF;
  // this fills them to reach the limit exactly.
  sdp += std::string(kMaxOfferSdpSize - sdp.size(), 'a');
  ASSERT_EQ(sdp.size(), kMaxOfferSdpSize);
  // Builds the envelope by hand, zip and then base64, so the test can control the JSON's length to
  // the byte, which tools::Encode does not offer for a given description.
  auto envelope = [](std::string json) { return tools::Base64Encode(*tools::Zip(json)); };
  std::string json = tools::DumpJson(*tools::ToJson(tools::SessionDescription{tools::SDPType::Offer, sdp}));
  // Must hold before the resize below: if the JSON were longer than the limit, resize would cut
  // off its end instead of padding it.
  ASSERT_LE(json.size(), tools::kMaxEnvelopeJsonSize);
  // JSON allows trailing whitespace, so the padding brings the text to the limit without changing
  // what it means.
  json.resize(tools::kMaxEnvelopeJsonSize, ' ');

  auto read = DecodeOffer(envelope(json));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->sdp, sdp);

  // A stray closing brace would also be a JSON syntax error, so the message about the decompressed
  // size proves that the limit acted first.
  auto past = DecodeOffer(envelope(json + "}"));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "gzip: decompressed data exceeds 1048640 bytes");

  // Within the envelope but a byte past the SDP's own limit.
  auto long_sdp = DecodeOffer(*tools::Encode(tools::SessionDescription{tools::SDPType::Offer, sdp + "a"}, true));
  ASSERT_FALSE(long_sdp.ok());
  EXPECT_EQ(long_sdp.error().message(), "offer of 524289 bytes: at most 524288 are taken");
}

TEST(CheckOfferRecords, NamesTheLimitPassed) {
  const struct {
    size_t transceivers, channels;
    const char* error;  // nullptr: taken
  } cases[] = {
      {kMaxOfferTransceivers, kMaxOfferDataChannels, nullptr},
      {kMaxOfferTransceivers + 1, 0, "257 transceivers: at most 256 are taken"},
      {0, kMaxOfferDataChannels + 1, "65 data channels: at most 64 are taken"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckOfferRecords(c.transceivers, c.channels);
    // Compares the full message, and an empty string stands for no error on both sides, so an
    // unexpected error fails as clearly as a missing one.
    EXPECT_EQ(err ? err.message() : "", c.error ? c.error : "");
  }
}

TEST(CommonEngineSettings, GatheringFilter) {
  webrtc::SettingEngine settings;
  CommonEngineSettings(settings);
  EXPECT_TRUE(settings.sctp_zero_checksum());
  ASSERT_TRUE(settings.ip_filter());
  // The filter is read back from the settings, so this also covers its installation. The pairs
  // febf and fec0 sit on either side of the fe80::/10 boundary. ff12 differs from ff02 only in its
  // flag bits and is refused too, while ff05 has a wider scope and passes.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.10", true}, {"127.0.0.1", true},  {"169.254.1.1", true},   {"::ffff:10.0.0.1", true},
      {"2001:db8::1", true},  {"::1", true},        {"fe80::1", false},      {"febf::1", false},
      {"fec0::1", true},      {"ff02::1", false},   {"ff12::1", false},      {"ff05::2", true},
      {"not an ip", false},   {"", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(settings.ip_filter()(ip), want) << ip;
}

// Gives each test a connection with the default codecs and no negotiation, so the transceivers are
// exactly those the test adds.
class PeerConnectionLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    // RegisterDefaultCodecs returns an error object, so false means success.
    ASSERT_FALSE(engine->RegisterDefaultCodecs());
    auto pc = webrtc::API(engine, nullptr, {}).NewPeerConnection(loop_, {});
    ASSERT_TRUE(pc.ok());
    pc_ = *pc;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when pc_ may still be null.
    if (pc_) pc_->Close();
  }
  // Declared before pc_: members are destroyed in reverse order, so the loop outlives the
  // fixture's reference to the connection.
  loop::MediaLoop loop_{"lumotools-lookups"};
  std::shared_ptr<webrtc::PeerConnection> pc_;
};

// Sets the id to the mid, although GetPeerConnectionKinds goes by the map's key and the record's
// type.
sfu::Transceiver Record(const std::string& mid, sfu::TransceiverType type) {
  sfu::Transceiver t;
  t.set_id(mid);
  t.set_type(type);
  return t;
}

TEST_F(PeerConnectionLookups, TransceiversCodecsAndSsrcsByKind) {
  // The order of these four calls matters: the lookups below expect the mids "0" to "3" in the
  // order of creation.
  auto cam = pc_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kSendOnly});
  auto mic = pc_->AddTransceiverFromKind(webrtc::MediaKind::kAudio, {webrtc::TransceiverDirection::kSendOnly});
  auto low = pc_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kSendOnly});
  auto in = pc_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kRecvOnly});
  ASSERT_TRUE(cam.ok() && mic.ok() && low.ok() && in.ok());

  auto found = GetLumoTransceiver(*pc_, "1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->get(), mic->get());
  // "01" has the same numeric value as "1" but is different text, so it must not find the
  // microphone.
  auto missing = GetLumoTransceiver(*pc_, "01");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "can't find tr with mid 01");

  EXPECT_FALSE(GetCodecForTransciever(nullptr));
  // Unlike in the Chromium test, no remote offer has been set, so neither side of this transceiver
  // has a codec to return.
  EXPECT_FALSE(GetCodecForTransciever(*in)) << "nothing negotiated or received yet";

  // The sink collects the log text, which is how the test sees the records that are skipped
  // without an error to the caller.
  auto sink = std::make_shared<logger::MemorySink>();
  auto log = logger::Logger::ForTest(sink, logger::Level::Debug, "console");
  // Two records cannot be read: "3" is receive-only and has no track, and "9" has no transceiver.
  // "2" is readable, but its type belongs to no list.
  std::map<std::string, sfu::Transceiver> records = {
      {"0", Record("0", sfu::Video)},      {"1", Record("1", sfu::Audio)},
      {"2", Record("2", sfu::VideoLow)},   {"3", Record("3", sfu::ScreenSharing)},
      {"9", Record("9", sfu::Video)},
  };
  PeerConnectionKinds kinds = GetPeerConnectionKinds(*pc_, records, log);
  uint32_t cam_ssrc = (*cam)->Sender()->GetParameters().Encodings.at(0).SSRC;
  uint32_t mic_ssrc = (*mic)->Sender()->GetParameters().Encodings.at(0).SSRC;
  // The exact comparison shows that the SSRC of the VideoLow transceiver is left out, not merged
  // with the camera's.
  EXPECT_EQ(kinds.video, std::vector<uint32_t>{cam_ssrc});
  EXPECT_EQ(kinds.audio, std::vector<uint32_t>{mic_ssrc});
  EXPECT_TRUE(kinds.screenSharing.empty()) << "the receive-only transceiver has no track yet";
  const std::string text = sink->Text();
  // Both warnings appear in the same run as the correct lists above, so a record that fails does
  // not stop the others from being collected.
  EXPECT_NE(text.find("failed to find transceiver: mid=9, err=can't find tr with mid 9"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to get transceiver ssrcs: mid=3, err=nil receiver track"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumotools
