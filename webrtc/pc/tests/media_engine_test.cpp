/*
 * Checks how a MediaEngine matches offered codecs and keeps its registrations, and how a
 * SettingEngine checks a port range, with no connection or loop involved. Offered m-lines are
 * written as SDP text and parsed, so matching works on codec maps that the parser made. Each test
 * builds its own engine, so nothing registered in one shows up in another. Calls that register
 * something return an error that is true on failure: ASSERT_FALSE means the call was accepted,
 * EXPECT_TRUE that it was refused.
 */
#include "webrtc/pc/media_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "webrtc/ice/ice_transport.h"
#include "webrtc/pc/setting_engine.h"
#include "webrtc/sdp/session_description.h"

namespace webrtc {
namespace {

// The codec map of one offered video or audio m-line.
sdp::CodecMap OfferCodecs(const std::string& mline) {
  // The session lines in front are what SDP requires before a media section. The caller's text has
  // to bring its own CRLF after every line.
  std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + mline;
  auto parsed = sdp::Parse(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  // A failed parse is recorded but still yields an empty map, so the caller goes on and stops at
  // its own null check after Find.
  return parsed.ok() ? parsed->media.at(0).codecs() : sdp::CodecMap{};
}

TEST(MediaEngine, MatchesOfferedCodecsByNameClockAndBitstream) {
  MediaEngine engine;
  ASSERT_FALSE(engine.RegisterDefaultCodecs());
  // The offer numbers its codecs differently from the engine, so a match has to come from the
  // codec's description: 120 must find 96. Offered 125 is even a number the engine uses, for H264,
  // yet it must be refused because it is rtx for 124.
  sdp::CodecMap video = OfferCodecs(
      "m=video 9 UDP/TLS/RTP/SAVPF 120 121 122 123 124 125 126\r\n"
      "a=rtpmap:120 vp8/90000\r\n"
      "a=rtpmap:121 rtx/90000\r\na=fmtp:121 apt=120\r\n"
      "a=rtpmap:122 H264/90000\r\na=fmtp:122 packetization-mode=1;profile-level-id=42e034\r\n"
      "a=rtpmap:123 H264/90000\r\na=fmtp:123 packetization-mode=0;profile-level-id=42e01f\r\n"
      "a=rtpmap:124 VP9/90000\r\na=fmtp:124 profile-id=2\r\n"
      "a=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=124\r\n"
      "a=rtpmap:126 VP8/48000\r\n");
  sdp::CodecMap audio = OfferCodecs(
      "m=audio 9 UDP/TLS/RTP/SAVPF 100 101 102\r\n"
      "a=rtpmap:100 opus/48000/2\r\n"
      "a=rtpmap:101 opus/48000/1\r\n"
      "a=rtpmap:102 PCMU/8000\r\n");
  struct Case {
    MediaKind kind;
    const sdp::CodecMap* offer;
    uint8_t pt;
    std::optional<uint8_t> registered;  // the engine codec it matches
  } cases[] = {
      {MediaKind::kVideo, &video, 120, 96},            // name without case
      {MediaKind::kVideo, &video, 121, 97},            // rtx of an accepted codec
      {MediaKind::kVideo, &video, 122, 125},           // same profile, other level
      {MediaKind::kVideo, &video, 123, std::nullopt},  // other packetization mode
      {MediaKind::kVideo, &video, 124, std::nullopt},  // VP9 profile nobody registered
      {MediaKind::kVideo, &video, 125, std::nullopt},  // rtx of a refused codec
      {MediaKind::kVideo, &video, 126, std::nullopt},  // wrong clock rate
      {MediaKind::kAudio, &audio, 100, 111},
      {MediaKind::kAudio, &audio, 101, std::nullopt},  // channel count differs
      {MediaKind::kAudio, &audio, 102, 0},
      {MediaKind::kAudio, &video, 120, std::nullopt},  // kinds do not mix
  };
  for (const auto& c : cases) {
    const sdp::Codec* offered = c.offer->Find(c.pt);
    ASSERT_NE(offered, nullptr) << int(c.pt);
    // The whole map goes in along with the codec, because an rtx entry says what it repairs only
    // through apt: 121 points at 120, which matches 96, so the answer is 97, the rtx of 96.
    const RTPCodecParameters* got = engine.MatchCodec(c.kind, *offered, *c.offer);
    if (!c.registered) {
      EXPECT_EQ(got, nullptr) << "pt " << int(c.pt);
    } else {
      ASSERT_NE(got, nullptr) << "pt " << int(c.pt);
      EXPECT_EQ(got->PayloadType, *c.registered) << "pt " << int(c.pt);
    }
  }
}

TEST(MediaEngine, RegistrationRules) {
  MediaEngine engine;
  // An audio MIME type under the video kind is refused, and so is payload type 200 below, since
  // RTP has seven bits for it and ends at 127. Neither leaves an entry, or the size check further
  // down would see more than one.
  EXPECT_TRUE(engine.RegisterCodec({{"audio/opus", 48000, 2, "", {}}, 111}, MediaKind::kVideo));
  EXPECT_TRUE(engine.RegisterCodec({{"video/VP8", 90000, 0, "", {}}, 200}, MediaKind::kVideo));
  ASSERT_FALSE(engine.RegisterCodec({{"video/VP8", 90000, 0, "", DefaultVideoFeedback()}, 96}, MediaKind::kVideo));
  // Reusing 96 is no error: the later codec takes the place of the earlier one, so the list still
  // has one entry and that is H264.
  ASSERT_FALSE(engine.RegisterCodec({{"video/H264", 90000, 0, "", {}}, 96}, MediaKind::kVideo));
  ASSERT_EQ(engine.Codecs(MediaKind::kVideo).size(), 1u) << "a payload type is registered once";
  EXPECT_EQ(engine.Codecs(MediaKind::kVideo)[0].Capability.MimeType, "video/H264");

  ASSERT_FALSE(engine.RegisterHeaderExtension(kAudioLevelURI, MediaKind::kAudio, {sdp::Direction::kRecvOnly}));
  ASSERT_FALSE(engine.RegisterHeaderExtension(kAudioLevelURI, MediaKind::kAudio, {sdp::Direction::kSendOnly}));
  const HeaderExtension* ext = engine.FindHeaderExtension(kAudioLevelURI, MediaKind::kAudio);
  ASSERT_NE(ext, nullptr);
  EXPECT_FALSE(ext->Allows(sdp::Direction::kRecvOnly)) << "the later registration replaces the directions";
  EXPECT_TRUE(ext->Allows(sdp::Direction::kSendOnly));
  EXPECT_TRUE(ext->Allows(sdp::Direction::kSendRecv)) << "a send-receive section also sends";
  EXPECT_FALSE(ext->Allows(sdp::Direction::kInactive));
  EXPECT_EQ(engine.FindHeaderExtension(kAudioLevelURI, MediaKind::kVideo), nullptr);

  ASSERT_FALSE(engine.RegisterSimulcastExtensions());
  EXPECT_NE(engine.FindHeaderExtension(kRepairedRtpStreamIdURI, MediaKind::kVideo), nullptr);
  // The repaired stream ID names the stream an RTX packet belongs to, and it is registered for
  // video alone.
  EXPECT_EQ(engine.FindHeaderExtension(kRepairedRtpStreamIdURI, MediaKind::kAudio), nullptr);
}

TEST(MediaEngine, RegisterFeedbackAddsToEveryCodecOfTheKindOnce) {
  MediaEngine engine;
  ASSERT_FALSE(engine.RegisterDefaultCodecs());
  ASSERT_FALSE(engine.RegisterFeedback({"transport-cc", ""}, MediaKind::kVideo));
  ASSERT_FALSE(engine.RegisterFeedback({"transport-cc", ""}, MediaKind::kVideo));
  // The same pair given twice, or one the defaults already hold, is accepted without an error and
  // without a second entry; the counts of 1 below depend on that.
  ASSERT_FALSE(engine.RegisterFeedback({"nack", "pli"}, MediaKind::kVideo));  // already there by default
  ASSERT_FALSE(engine.RegisterFeedback({"nack", ""}, MediaKind::kAudio));
  EXPECT_TRUE(engine.RegisterFeedback({"", ""}, MediaKind::kAudio));

  // Compares type and parameter together, so plain "nack" and "nack pli" are counted as two
  // different entries.
  auto count = [](const RTPCodecParameters& c, std::string_view type, std::string_view param) {
    return std::count_if(c.Capability.RTCPFeedback.begin(), c.Capability.RTCPFeedback.end(),
                         [&](const interceptor::RTCPFeedback& fb) { return fb.Type == type && fb.Parameter == param; });
  };
  for (const auto& c : engine.Codecs(MediaKind::kVideo)) {
    // Feedback is asked for on the media codec, so the rtx entries must stay empty even after
    // RegisterFeedback went over the whole kind.
    if (IsRtxMime(c.Capability.MimeType)) {
      EXPECT_TRUE(c.Capability.RTCPFeedback.empty()) << "pt " << int(c.PayloadType);
      continue;
    }
    EXPECT_EQ(count(c, "transport-cc", ""), 1) << "pt " << int(c.PayloadType);
    EXPECT_EQ(count(c, "nack", "pli"), 1) << "pt " << int(c.PayloadType);
    EXPECT_EQ(count(c, "nack", ""), 1) << "pt " << int(c.PayloadType);
  }
  for (const auto& c : engine.Codecs(MediaKind::kAudio)) {
    // Exactly one entry shows that audio has no feedback by default, that the video registrations
    // did not spill over and that the refused empty type left nothing behind.
    EXPECT_EQ(c.Capability.RTCPFeedback.size(), 1u) << "pt " << int(c.PayloadType);
    EXPECT_EQ(count(c, "nack", ""), 1) << "pt " << int(c.PayloadType);
  }
}

TEST(SettingEngine, RefusesAnInvertedPortRange) {
  SettingEngine s;
  base::Error err = s.SetEphemeralUDPPortRange(5001, 5000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid port");
  EXPECT_TRUE(err.Is(ice::ErrInvalidPort));
  // Both ends of the range are inclusive, so equal bounds are a valid range of one port.
  EXPECT_FALSE(s.SetEphemeralUDPPortRange(5000, 5000));
}

}  // namespace
}  // namespace webrtc
