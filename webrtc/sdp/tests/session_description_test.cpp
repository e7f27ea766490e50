/*
 * Takes whole descriptions from text through Parse into a SessionDescription, changes some of
 * them, and brings them back through Marshal. Offers and answers read from testdata must come back
 * byte for byte, first with the remembered line text and then from the typed values alone. Short
 * inline texts cover edits, values inherited from the session level, merged codec maps and a
 * description built in code. The malformed tables check that a bad line or document gives an error
 * that says what is wrong and, for a line, where. File paths are relative, so the tests must run
 * from the directory that holds testdata.
 */
#include "webrtc/sdp/session_description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadFile(const std::string& path) {
  // Binary mode stops platforms with text translation from turning CRLF into LF, which would spoil
  // the byte-for-byte comparisons. A file that cannot be opened gives an empty string and no error
  // here, so callers notice it by the empty text or by the parse failure that follows.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, since find would then match at
  // each step and the loop would not end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Drops the text every parsed line remembers, so Marshal must write each line
// from its typed form.
void ForgetOriginals(AttributeList& list) {
  // The remembered text belongs to the list and not to the values, so adding the bare values to a
  // new list leaves it behind while order and content stay.
  AttributeList fresh;
  for (const auto& e : list.entries()) fresh.Add(e.value);
  list = std::move(fresh);
}

SessionDescription MustParse(std::string_view text) {
  auto sd = Parse(text);
  EXPECT_TRUE(sd.ok()) << sd.error().message();
  // A failed parse is recorded above and gives a default description, so the calling test goes on
  // and reports its own mismatches as well.
  return sd.ok() ? std::move(*sd) : SessionDescription{};
}

// The parameter is the name of a file under testdata.
class FixtureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureTest, RoundTripsLineForLine) {
  std::string text = ReadFile(std::string("testdata/") + GetParam());
  // A missing file reads as empty text, so this stops the test with a clear cause before the
  // parser complains.
  ASSERT_FALSE(text.empty());
  SessionDescription sd = MustParse(text);
  EXPECT_EQ(sd.Marshal(), text);

  // LF-only text reads the same.
  SessionDescription lf = MustParse(ReplaceAll(text, "\r\n", "\n"));
  // Marshal writes CRLF whatever the input used, so the LF variant is compared with the original
  // CRLF text.
  EXPECT_EQ(lf.Marshal(), text);

  // The typed writer alone reproduces what these peers write; Chromium's
  // "msid-semantic: WMS" space is the one quirk it does not copy.
  ForgetOriginals(sd.attributes);
  // ForgetOriginals fits EditAttributes directly, as it takes the list by reference. The codec map
  // is rebuilt after it, from the same values.
  for (auto& m : sd.media) m.EditAttributes(ForgetOriginals);
  EXPECT_EQ(sd.Marshal(), ReplaceAll(text, "a=msid-semantic: ", "a=msid-semantic:"));
}

// What a connection keeps of a negotiated peer description: every line but the
// codec ones, in order and unchanged, and no codec but a static payload type.
TEST_P(FixtureTest, WithoutCodecsKeepsEveryOtherLine) {
  const SessionDescription sd = MustParse(ReadFile(std::string("testdata/") + GetParam()));
  const SessionDescription kept = sd.WithoutCodecs();
  // These three line types are the ones WithoutCodecs drops from a media section; the checks below
  // filter by them on both sides.
  auto is_codec_line = [](const AttributeValue& v) {
    return std::holds_alternative<Rtpmap>(v) || std::holds_alternative<Fmtp>(v) || std::holds_alternative<RtcpFb>(v);
  };
  // Lists the remaining lines as key and remembered text, with "(typed)" where no peer text is
  // held. Original is asked by position, so a removal that failed to move the remembered texts
  // along with their lines would show up here as a text under the wrong key.
  auto other_lines = [&](const AttributeList& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (is_codec_line(list.entries()[i].value)) continue;
      out.push_back(std::string(KeyOf(list.entries()[i].value)) + ":" +
                    std::string(list.Original(i).value_or("(typed)")));
    }
    return out;
  };
  EXPECT_EQ(kept.origin, sd.origin);
  EXPECT_EQ(other_lines(kept.attributes), other_lines(sd.attributes));
  ASSERT_EQ(kept.media.size(), sd.media.size());
  // Counts codecs before the removal; the check at the end makes sure the file had some, as the
  // test would otherwise pass with nothing to remove.
  size_t codecs_before = 0;
  for (size_t i = 0; i < sd.media.size(); ++i) {
    SCOPED_TRACE(i);
    const MediaDescription& a = sd.media[i];
    const MediaDescription& b = kept.media[i];
    EXPECT_EQ(b.media, a.media);
    EXPECT_EQ(b.port, a.port);
    // The formats stay in the m-line, so its list still names payload types whose rtpmap is gone.
    EXPECT_EQ(b.formats(), a.formats());
    EXPECT_EQ(other_lines(b.attributes()), other_lines(a.attributes()));
    // Line for line, typed values too: what routing reads compares equal.
    std::vector<AttributeValue> want, got;
    // The text lists above would not notice a changed value behind an unchanged text, so the typed
    // values are compared too, in order.
    for (const auto& e : a.attributes().entries()) {
      if (!is_codec_line(e.value)) want.push_back(e.value);
    }
    for (const auto& e : b.attributes().entries()) {
      EXPECT_FALSE(is_codec_line(e.value));
      got.push_back(e.value);
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(b.attributes().Ssrcs(), a.attributes().Ssrcs());
    EXPECT_EQ(b.attributes().mid(), a.attributes().mid());
    EXPECT_EQ(kept.DirectionOf(b), sd.DirectionOf(a));
    EXPECT_EQ(kept.IceUfragOf(b), sd.IceUfragOf(a));
    codecs_before += a.codecs().size();
    // A payload type with a fixed meaning needs no rtpmap and so survives the rebuilt map, as PCMU
    // does at 0. The test takes such types to lie below 35; a dynamic one here would mean an
    // rtpmap line was left behind.
    for (const Codec& c : b.codecs().codecs()) EXPECT_LT(c.payload_type, 35) << c.name;
  }
  EXPECT_GT(codecs_before, 0u);
}

// Both FixtureTest cases run on each file named here, so a new file must round-trip and also
// contain at least one codec before the removal.
INSTANTIATE_TEST_SUITE_P(Peers, FixtureTest,
                         ::testing::Values("chromium_offer.sdp", "aiortc_offer.sdp", "chromium_simulcast_offer.sdp",
                                           "chromium_simulcast_answer.sdp"));

TEST(SessionDescription, ChromiumOffer) {
  SessionDescription sd = MustParse(ReadFile("testdata/chromium_offer.sdp"));
  // The session id needs the full 64 bits, as it is far above what 32 bits can hold.
  EXPECT_EQ(sd.origin.session_id, 4215775240449105457u);
  EXPECT_EQ(sd.origin.session_version, 2u);
  ASSERT_NE(sd.BundleGroup(), nullptr);
  EXPECT_THAT(sd.BundleGroup()->ids, ElementsAre("0", "1", "2"));
  EXPECT_TRUE(sd.attributes.Has("extmap-allow-mixed"));
  ASSERT_EQ(sd.media.size(), 3u);

  const MediaDescription& audio = sd.media[0];
  EXPECT_EQ(audio.port, 46243);
  EXPECT_EQ(sd.DirectionOf(audio), Direction::kSendRecv);
  EXPECT_TRUE(audio.attributes().rtcp_mux());
  EXPECT_EQ(audio.attributes().ice_ufrag(), "tAb1");
  EXPECT_THAT(audio.attributes().ice_options(), ElementsAre("trickle"));
  EXPECT_EQ(audio.attributes().setup(), Setup::kActpass);
  ASSERT_EQ(audio.attributes().fingerprints().size(), 1u);
  EXPECT_EQ(audio.attributes().fingerprints()[0]->algorithm(), "sha-256");
  // The accessor returns pointers to the typed candidates in line order, here one UDP candidate
  // and then one TCP.
  auto candidates = audio.attributes().candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0]->address, "127.0.0.1");
  EXPECT_EQ(candidates[0]->generation(), 0u);
  EXPECT_TRUE(candidates[1]->IsTcp());
  EXPECT_EQ(candidates[1]->tcptype(), "active");
  const Codec* opus = audio.codecs().Find(111);
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->name, "opus");
  EXPECT_EQ(opus->channels(), 2);
  EXPECT_EQ(opus->Parameter("useinbandfec"), "1");
  EXPECT_THAT(opus->feedback, ElementsAre(RtcpFeedback{"transport-cc", ""}));
  // SSRC attributes are looked up by SSRC and name together, as one SSRC can have several lines.
  EXPECT_EQ(audio.attributes().SsrcAttribute(2853468743, "cname"), "hE0Rk8kX9xQk2bK1");

  const MediaDescription* video = sd.FindMediaByMid("1");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->media, "video");
  EXPECT_EQ(sd.DirectionOf(*video), Direction::kSendOnly);
  EXPECT_TRUE(video->attributes().rtcp_rsize());
  EXPECT_EQ(video->attributes().ExtmapId("http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
            3);
  // The IDs of the stream id and repaired stream id extensions are what tie packets to a rid,
  // which this section depends on: it has no ssrc lines at all, as checked further down.
  EXPECT_EQ(video->attributes().ExtmapId("urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"), 10);
  EXPECT_EQ(video->attributes().ExtmapId("urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"), 11);
  EXPECT_EQ(video->attributes().ExtmapId("urn:unknown"), std::nullopt);
  std::vector<std::string> rids;
  for (const Rid* r : video->attributes().rids()) {
    EXPECT_EQ(r->direction, RidDirection::kSend);
    rids.push_back(r->id);
  }
  EXPECT_THAT(rids, ElementsAre("l", "m", "h"));
  ASSERT_NE(video->attributes().simulcast(), nullptr);
  EXPECT_EQ(video->attributes().simulcast()->send.size(), 3u);
  EXPECT_TRUE(video->attributes().Ssrcs().empty());

  // Rtx entries count as codecs of their own, so the 17 include 97 next to 96.
  EXPECT_EQ(video->codecs().size(), 17u);
  EXPECT_EQ(video->codecs().codecs()[0].name, "VP8");  // m-line order is preference order
  const Codec* vp8 = video->codecs().Find(96);
  ASSERT_NE(vp8, nullptr);
  // The same link is checked from three sides: the number stored in VP8, the lookup from 96 to its
  // rtx, and the way back from 97.
  EXPECT_EQ(vp8->rtx_payload_type, 97);
  EXPECT_EQ(vp8->feedback.size(), 5u);
  EXPECT_EQ(video->codecs().RtxFor(96)->payload_type, 97);
  EXPECT_EQ(video->codecs().OriginalFor(97)->name, "VP8");
  // Names match whatever their case, and one name can stand for several payload types that differ
  // in their fmtp parameters, as the profile-id of the second VP9 entry shows.
  EXPECT_EQ(video->codecs().FindByName("h264").size(), 4u);
  EXPECT_EQ(video->codecs().FindByName("vp9")[1]->Parameter("profile-id"), "2");

  const MediaDescription* data = sd.FindMediaByMid("2");
  ASSERT_NE(data, nullptr);
  // A data channel section is not RTP, so its format is not read as a payload type and its codec
  // map stays empty.
  EXPECT_FALSE(data->IsRtp());
  EXPECT_TRUE(data->codecs().empty());
  EXPECT_EQ(data->attributes().sctp_port(), 5000);
  EXPECT_EQ(data->attributes().max_message_size(), 262144u);
  EXPECT_EQ(sd.FindMediaByMid("3"), nullptr);
}

// A connection keeps the descriptions it applied (and copies of them while an
// offer is pending): copies are whole, and parsing leaves no spare room.
TEST(SessionDescription, CopiesStandAloneAndParsedListsHoldNoSpareRoom) {
  const std::string text = ReadFile("testdata/chromium_offer.sdp");
  // The original lives on the heap so that it can be destroyed while the copy is still in use.
  auto original = std::make_unique<SessionDescription>(MustParse(text));
  for (const auto& m : original->media) {
    // Capacity equal to size means that parsing trimmed the list once it was complete. A change
    // that lets it keep its growth room would cost memory in each description held.
    EXPECT_EQ(m.attributes().entries().capacity(), m.attributes().size()) << m.media;
  }
  SessionDescription copy = *original;
  // From here on, anything in the copy that still pointed into the original would dangle, so the
  // reads and the Marshal below prove that the copy owns its data.
  original.reset();
  auto candidates = copy.media[0].attributes().candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0]->address, "127.0.0.1");
  EXPECT_EQ(copy.Marshal(), text);
  // A built candidate line is added like any other value.
  MediaDescription m("audio", 9, "UDP/TLS/RTP/SAVPF", {"111"});
  // This copies a candidate out of one description into the list of another. It has no peer text
  // there, so the line is written from the typed value.
  m.AddAttribute(*candidates[1]);
  ASSERT_EQ(m.attributes().candidates().size(), 1u);
  EXPECT_EQ(*m.attributes().candidates()[0], *candidates[1]);
  EXPECT_EQ(MarshalAttribute(m.attributes().entries()[0].value), candidates[1]->Marshal());
}

TEST(SessionDescription, AiortcOffer) {
  SessionDescription sd = MustParse(ReadFile("testdata/aiortc_offer.sdp"));
  ASSERT_EQ(sd.media.size(), 2u);
  const MediaDescription& audio = sd.media[0];
  std::vector<std::string> names;
  for (const auto& c : audio.codecs().codecs()) names.push_back(c.name);
  // PCMU and PCMA come after opus as in the m-line, so the order can be read as preference.
  EXPECT_THAT(names, ElementsAre("opus", "PCMU", "PCMA"));
  EXPECT_TRUE(audio.attributes().end_of_candidates());
  EXPECT_EQ(audio.attributes().fingerprints().size(), 3u);

  const MediaDescription& video = sd.media[1];
  EXPECT_EQ(video.attributes().simulcast(), nullptr);
  EXPECT_TRUE(video.attributes().rids().empty());
  EXPECT_THAT(video.attributes().Ssrcs(), ElementsAre(3735928559u, 4027431614u));
  // The link goes from the media SSRC to its rtx SSRC. Asked with the rtx SSRC it gives nullopt,
  // not the media one.
  EXPECT_EQ(video.attributes().RtxSsrc(3735928559), 4027431614u);
  EXPECT_EQ(video.attributes().RtxSsrc(4027431614), std::nullopt);
  auto h264 = video.codecs().FindByName("H264");
  ASSERT_EQ(h264.size(), 2u);
  EXPECT_EQ(h264[0]->Parameter("profile-level-id"), "42001f");
  // The two H264 entries have an rtx each, 100 and 102, so links go by payload type and not by
  // codec name.
  EXPECT_EQ(h264[0]->rtx_payload_type, 100);
  EXPECT_EQ(h264[1]->rtx_payload_type, 102);
  ASSERT_NE(video.attributes().msid(), nullptr);
  EXPECT_EQ(video.attributes().msid()->stream(), "8c2f1e0a-4b3d-4c6e-9f7a-1b2c3d4e5f60");
}

TEST(SessionDescription, UnknownLinesStayInPlace) {
  const std::string text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\ni=info\r\nu=http://example.com\r\ne=a@example.com\r\n"
      "p=+1 555\r\nc=IN IP4 0.0.0.0\r\nb=AS:100\r\nt=0 0\r\nr=7d 1h 0 25h\r\nz=0 -1h\r\nk=prompt\r\n"
      "a=x-session-flag\r\n"
      "m=video 9/2 RTP/AVP 96\r\ni=camera\r\nc=IN IP4 0.0.0.0\r\nb=TIAS:500000\r\nk=prompt\r\n"
      "a=x-first:1  2\r\na=rtpmap:96 VP8/90000\r\na=x-google-flag:conference\r\na=sendrecv\r\na=x-last\r\n";
  SessionDescription sd = MustParse(text);
  EXPECT_EQ(sd.Marshal(), text);
  // "9/2" is split into port 9 and port count 2, and the slash form comes back in the text.
  EXPECT_EQ(sd.media[0].port_count, 2);
  EXPECT_EQ(sd.media[0].bandwidths[0].value, 500000u);
  // Value gives nullopt for an attribute without a value, so Has is needed to tell such a flag
  // from an absent one.
  EXPECT_EQ(sd.attributes.Value("x-session-flag"), std::nullopt);
  EXPECT_TRUE(sd.attributes.Has("x-session-flag"));
  EXPECT_EQ(sd.media[0].attributes().Value("x-google-flag"), "conference");
}

TEST(SessionDescription, EditsAreWrittenFromTypedFormAndRebuildCodecs) {
  SessionDescription sd = MustParse(ReadFile("testdata/aiortc_offer.sdp"));
  MediaDescription& video = sd.media[1];
  // The edits run inside one call, so the codec map is rebuilt once, after the last of them.
  // References into the old map should not be kept across it.
  video.EditAttributes([](AttributeList& a) {
    a.SetDirection(Direction::kRecvOnly);
    a.Remove("ssrc");
    a.Remove("ssrc-group");
    // Only the fmtp line of 98 goes; its rtpmap stays, so 98 is still an rtx codec but no longer
    // names 97. The pair 99 and 100 shows that other links are untouched.
    a.RemoveIf([](const AttributeValue& v) {
      auto* f = std::get_if<Fmtp>(&v);
      return f && f->payload_type == 98;  // VP8's rtx loses its apt
    });
    a.Set("x-new", "1");
  });
  EXPECT_EQ(video.codecs().Find(97)->rtx_payload_type, std::nullopt);
  EXPECT_EQ(video.codecs().Find(99)->rtx_payload_type, 100);
  std::string out = sd.Marshal();
  // The new direction stands where the old one was, right after the c= line, and the m-line still
  // lists 98, as removing an fmtp does not change the formats.
  EXPECT_THAT(
      out, HasSubstr("m=video 47395 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\nc=IN IP4 127.0.0.1\r\na=recvonly\r\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("a=ssrc:3735928559")));
  // The added attribute goes to the end of its section, and as this is the last section, to the
  // end of the text.
  EXPECT_THAT(out, ::testing::EndsWith("a=setup:actpass\r\na=x-new:1\r\n"));
  EXPECT_EQ(sd.DirectionOf(video), Direction::kRecvOnly);
}

// A line whose typed form writes it otherwise keeps the peer's text: it stays
// with its line when lines before it go, leaves with it, and copies along.
TEST(SessionDescription, PeerTextOfLinesTheTypedFormWritesOtherwiseFollowsEdits) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n";
  const std::vector<std::string> lines = {
      "a=mid:0",
      "a=rtpmap:96 VP8/090000",    // the typed form drops the zero
      "a=rtcp-mux",                // removed below
      "a=rtcp-fb:96  nack   pli",  // and the spacing
      "a=rtpmap:97 rtx/90000",
      "a=fmtp:97 apt=96 ",   // and the trailing blank
      "a=ssrc:042 cname:x",  // removed below
      "a=extmap:3  urn:x",
      "a=msid:s  t",
      "a=candidate:1 1 udp 1 10.0.0.2 5000 typ  host",
  };
  // Builds the document from the lines, leaving out those named, which must match a line exactly.
  // With an empty list it is the full text, so input and expected output come from one source.
  auto text = [&](const std::vector<std::string>& without) {
    std::string out = head;
    for (const auto& l : lines) {
      if (std::find(without.begin(), without.end(), l) == without.end()) out += l + "\r\n";
    }
    return out;
  };
  SessionDescription sd = MustParse(text({}));
  EXPECT_EQ(sd.Marshal(), text({}));
  MediaDescription& video = sd.media[0];
  // The odd spellings still read as proper values: "090000" is 90000, and "apt=96 " with its
  // trailing blank links 97 to 96.
  EXPECT_EQ(video.codecs().Find(96)->clock_rate, 90000u);
  EXPECT_EQ(video.codecs().RtxFor(96)->payload_type, 97);

  video.EditAttributes([](AttributeList& a) {
    // The two removed lines stand apart, with odd lines before, between and after them. Remembered
    // texts thus have to move by none, one or two places to stay with their lines.
    EXPECT_EQ(a.Remove("rtcp-mux"), 1u);
    EXPECT_EQ(a.Remove("ssrc"), 1u);
  });
  const std::string edited = text({"a=rtcp-mux", "a=ssrc:042 cname:x"});
  EXPECT_EQ(sd.Marshal(), edited);
  // A copy has to bring the remembered texts along in their new places; written from typed values
  // alone, it would lose the odd spacing.
  SessionDescription copy = sd;
  EXPECT_EQ(copy.Marshal(), edited);
}

TEST(SessionDescription, BuiltAnswerMarshalsAndParsesBack) {
  SessionDescription sd;
  sd.origin.session_id = 42;
  sd.attributes.Add(Group{"BUNDLE", {"0"}});
  sd.attributes.Add(MsidSemantic{"WMS", {"*"}});
  // The section starts without formats. AddCodec appends 96 and 97 later, which is where the list
  // in the expected m-line comes from.
  MediaDescription m("video", 9, "UDP/TLS/RTP/SAVPF", {});
  m.connections.push_back(Connection{});
  m.AddAttribute(Attribute{"mid", "0"});
  m.AddAttribute(Extmap{4, Direction::kRecvOnly, "urn:ietf:params:rtp-hdrext:sdes:mid", ""});
  m.AddAttribute(Direction::kRecvOnly);
  m.AddAttribute(Attribute{"rtcp-mux", std::nullopt});
  Codec vp8;
  vp8.payload_type = 96;
  vp8.name = "VP8";
  vp8.clock_rate = 90000;
  // Feedback entries are a type and a parameter: the first is written as "nack", the second as
  // "nack pli". VP8 has no fmtp text, so no fmtp line appears for it, while rtx gets its apt line.
  vp8.feedback = {{"nack", ""}, {"nack", "pli"}};
  Codec rtx;
  rtx.payload_type = 97;
  rtx.name = "rtx";
  rtx.clock_rate = 90000;
  rtx.fmtp = "apt=96";
  m.AddCodec(vp8);
  m.AddCodec(rtx);
  m.AddAttribute(Rid{"h", RidDirection::kRecv, {}, {{"max-width", "1280"}}});
  // The send list is empty and the receive list has one stream with one alternative, "h", not
  // paused. Just the recv half is written: "simulcast:recv h".
  m.AddAttribute(Simulcast{{}, {{{"h", false}}}, false});
  sd.media.push_back(m);

  // Fields not set above show their defaults, such as session version 0, the name "-" and the
  // single "t=0 0" line. Attribute lines come in the order they were added.
  EXPECT_EQ(sd.Marshal(),
            "v=0\r\no=- 42 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
            "a=group:BUNDLE 0\r\na=msid-semantic:WMS *\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n"
            "a=mid:0\r\na=extmap:4/recvonly urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\n"
            "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
            "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
            "a=rid:h recv max-width=1280\r\na=simulcast:recv h\r\n");
  EXPECT_EQ(m.codecs().RtxFor(96)->payload_type, 97);

  SessionDescription back = MustParse(sd.Marshal());
  ASSERT_EQ(back.media.size(), 1u);
  // Compares the codecs built through AddCodec with those read from text, so both ways into the
  // map must agree on feedback, parameters and rtx links.
  EXPECT_EQ(back.media[0].codecs().codecs(), m.codecs().codecs());
  EXPECT_EQ(back.Marshal(), sd.Marshal());
}

TEST(SessionDescription, MediaInheritsSessionLevelValues) {
  // The first section has no attributes and takes the session's values, the second overrides
  // several of them, and the third is there for bundle-only. The text uses LF line ends.
  SessionDescription sd = MustParse(
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-lite\na=ice-ufrag:sess\na=ice-pwd:sesspwd\n"
      "a=fingerprint:sha-256 AB:CD\na=setup:passive\na=recvonly\na=extmap:3 urn:x\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 0\na=ice-ufrag:own\na=setup:active\na=inactive\na=extmap:5 urn:x\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 0\na=bundle-only\n");
  ASSERT_EQ(sd.media.size(), 3u);
  const auto& inherit = sd.media[0];
  const auto& own = sd.media[1];
  EXPECT_TRUE(sd.attributes.ice_lite());
  EXPECT_EQ(sd.IceUfragOf(inherit), "sess");
  // Each value is looked up by itself: the second section has its own ufrag, yet takes the
  // password from the session because it has none.
  EXPECT_EQ(sd.IcePwdOf(own), "sesspwd");
  EXPECT_EQ(sd.IceUfragOf(own), "own");
  EXPECT_EQ(sd.SetupOf(inherit), Setup::kPassive);
  EXPECT_EQ(sd.SetupOf(own), Setup::kActive);
  // The section has no fingerprint line, so the one from the session level applies.
  EXPECT_EQ(sd.FingerprintsOf(own).size(), 1u);
  EXPECT_EQ(sd.DirectionOf(inherit), Direction::kRecvOnly);
  EXPECT_EQ(sd.DirectionOf(own), Direction::kInactive);
  // The same URI has ID 3 at session level and 5 in the second section, where the section's own
  // number wins.
  EXPECT_EQ(sd.ExtmapIdOf(inherit, "urn:x"), 3);
  EXPECT_EQ(sd.ExtmapIdOf(own, "urn:x"), 5);
  // Payload type 0 needs no rtpmap.
  EXPECT_EQ(inherit.codecs().Find(0)->name, "PCMU");
  // Port 9 is not a rejection. The other two sections both have port 0, but bundle-only in the
  // third means that it is carried on the transport of the bundle, so just the second counts as
  // rejected.
  EXPECT_FALSE(inherit.IsRejected());
  EXPECT_TRUE(own.IsRejected());
  EXPECT_FALSE(sd.media[2].IsRejected());
}

TEST(SessionDescription, MergedCodecMapTakesFirstSection) {
  SessionDescription sd = MustParse(
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\na=rtpmap:96 VP8/90000\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 98\na=rtpmap:96 VP9/90000\na=rtpmap:98 H264/90000\n");
  // 96 is VP8 in the first section and VP9 in the second, and the first one wins. 97 and 98 are
  // each listed once, so the merged map has three entries, with the rtx link from the first
  // section intact.
  CodecMap merged = sd.MergedCodecMap();
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged.Find(96)->name, "VP8");
  EXPECT_EQ(merged.Find(98)->name, "H264");
  EXPECT_EQ(merged.RtxFor(96)->payload_type, 97);
}

// One malformed text and parts of the message it must give. PrintTo shows the expected error as
// the name of the case, since the text itself runs over several lines.
struct BadInput {
  std::string text;
  std::string error;
  std::string where = "";  // the line the error must name, when it names one
  friend void PrintTo(const BadInput& b, std::ostream* os) { *os << b.error; }
};

// A bad line on line 7, after a valid head and before a valid tail.
BadInput Line7(const std::string& line, std::string error) {
  return {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n" + line +
              "\r\na=rtpmap:111 opus/48000/2\r\n",
          std::move(error), "line 7 \"" + line + "\": "};
}

class MalformedTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(MalformedTest, FailsWithClearError) {
  auto sd = Parse(GetParam().text);
  ASSERT_FALSE(sd.ok()) << GetParam().text;
  // The position and the reason are matched separately, so wording between them may change without
  // breaking the test.
  EXPECT_THAT(sd.error().message(), HasSubstr(GetParam().where));
  EXPECT_THAT(sd.error().message(), HasSubstr(GetParam().error));
}

// Some rows fail only because of the head: "o=" comes after an m= line, and "a=mid:1" follows
// "a=mid:0" in the same section. Others sit just past a limit, such as payload type 128 when 127
// is the highest. The candidate ending in "9 host" has seven fields, one short of the eight
// required.
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedTest,
    ::testing::Values(
        Line7("garbage", "want <type>=<value>"), Line7("x=1", "unknown line type 'x'"),
        Line7("o=- 1 1 IN IP4 0.0.0.0", "o= belongs before the first m= line"), Line7("c=IN IP4", "c= wants"),
        Line7("b=AS", "b= wants"), Line7("b=AS:fast", "invalid bandwidth"), Line7("m=audio 9 RTP/AVP", "m= wants"),
        Line7("m=audio x RTP/AVP 0", "invalid port \"x\""), Line7("m=audio 9/x RTP/AVP 0", "invalid port count"),
        Line7("m=audio 9 RTP/AVP 200", "invalid payload type \"200\""), Line7("a=:x", "attribute without name"),
        Line7("a=rtpmap", "rtpmap without value"), Line7("a=sendrecv:yes", "sendrecv takes no value"),
        Line7("a=rtpmap:x opus/48000", "invalid payload type \"x\""),
        Line7("a=rtpmap:128 opus/48000", "invalid payload type \"128\""),
        Line7("a=rtpmap:96 opus", "invalid rtpmap encoding"),
        Line7("a=rtpmap:96 opus/fast", "invalid rtpmap clock rate"),
        Line7("a=fmtp:abc x=1", "fmtp: invalid payload type"), Line7("a=rtcp-fb:96", "rtcp-fb without feedback type"),
        Line7("a=extmap:0 urn:x", "invalid extmap id"), Line7("a=extmap:256 urn:x", "invalid extmap id"),
        Line7("a=extmap:1/sideways urn:x", "invalid extmap direction"), Line7("a=extmap:1", "extmap without URI"),
        Line7("a=rid:l sideways", "invalid rid direction"), Line7("a=rid:l! send", "invalid rid id"),
        Line7("a=rid:l send pt=x", "invalid payload type"), Line7("a=simulcast:send", "simulcast wants"),
        Line7("a=simulcast:send l;m send h", "invalid simulcast direction"),
        Line7("a=simulcast:send l;;h", "invalid simulcast rid \"\""), Line7("a=ssrc:abc cname:x", "invalid ssrc"),
        Line7("a=ssrc:1", "ssrc 1 without attribute"),
        Line7("a=ssrc-group:FID 1 x", "invalid ssrc \"x\" in ssrc-group"), Line7("a=msid:a b c", "msid wants"),
        Line7("a=group", "group without value"), Line7("a=candidate:1 1 udp 1 1.2.3.4 9 host", "at least 8"),
        Line7("a=candidate:1 1 udp 1 1.2.3.4 99999 typ host", "invalid candidate port"),
        Line7("a=candidate:1 1 udp 1 1.2.3.4 9 typ srflx raddr", "extension \"raddr\" has no value"),
        Line7("a=fingerprint:sha-256 XYZ", "invalid fingerprint value"), Line7("a=sctpmap:5000", "sctpmap wants"),
        Line7("a=setup:maybe", "invalid setup"), Line7("a=sctp-port:70000", "invalid sctp-port"),
        Line7("a=max-message-size:-1", "invalid max-message-size"), Line7("a=mid:", "mid without value"),
        Line7("a=mid:1", "second mid in one media section"), Line7("a=ice-ufrag:a b", "invalid ice-ufrag")));

INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedTest,
    ::testing::Values(BadInput{"", "empty session description"}, BadInput{"\r\n\r\n", "empty session description"},
                      BadInput{"o=- 1 1 IN IP4 0.0.0.0\n",
                               "line 1 \"o=- 1 1 IN IP4 0.0.0.0\": the description must start with v="},
                      BadInput{"v=1\n", "unsupported version"}, BadInput{"v=0\ns=-\n", "missing o= line"},
                      BadInput{"v=0\no=- 1 1 IN IP4 0.0.0.0\n", "missing s= line"},
                      BadInput{"v=0\nm=audio 9 RTP/AVP 0\n", "m= before o="},
                      BadInput{"v=0\no=- x 1 IN IP4 0.0.0.0\n", "invalid session id"},
                      BadInput{"v=0\no=- 1 99999999999999999999 IN IP4 0.0.0.0\n", "invalid session version"},
                      BadInput{"v=0\no=- 1 1 IN IP4\n", "o= wants 6 fields"},
                      BadInput{"v=0\no=- 1 1 IN IP4 0.0.0.0\no=- 1 1 IN IP4 0.0.0.0\n",
                               "line 3 \"o=- 1 1 IN IP4 0.0.0.0\": duplicate o= line"},
                      BadInput{"v=0\nv=0\n", "duplicate v= line"},
                      BadInput{"v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0\n", "t= wants"},
                      BadInput{"v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nr=1 2 3\n", "r= without t="},
                      BadInput{"v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 9 RTP/AVP 0\na=mid:a\n"
                               "m=audio 9 RTP/AVP 0\na=mid:a\n",
                               "line 8 \"a=mid:a\": duplicate mid \"a\""}));

TEST(SessionDescription, LongBadLineIsQuotedShort) {
  // The bad line has 100000 digits. The error quotes the offending line, so without a cut the
  // message would grow with the input; the bound of 400 leaves room for the position and the
  // reason.
  std::string text = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\na=rtpmap:" + std::string(100000, '9') + "\n";
  auto sd = Parse(text);
  ASSERT_FALSE(sd.ok());
  EXPECT_LT(sd.error().message().size(), 400u);
}

}  // namespace
}  // namespace sdp
