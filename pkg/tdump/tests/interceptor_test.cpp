/*
 * Runs the recording stage of a session against real files in a temporary directory and checks
 * both what it passes on and what it stores. Make builds a stage and binds its four taps to fake
 * readers and writers; a test then feeds datagrams in, sends packets out, closes the stage and
 * reads the dump back. The close has to come before the file is read, because records may still be
 * queued or buffered until then. Sessions made in one test share the directory, clock and log, and
 * differ by session ID.
 */
#include "pkg/tdump/interceptor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "interceptor/tests/test_util.h"
#include "pkg/tdump/tests/decode.h"

namespace tdump {
namespace {

namespace fs = std::filesystem;
using interceptor::Attributes;
using interceptor::test::FeedReader;
using interceptor::test::MakeHeader;
using interceptor::test::Marshal;
using interceptor::test::RecordingRTCPWriter;
using interceptor::test::RecordingRTPWriter;
using testing::DecodeDump;

// Make announces the first three to the stage as video, audio and screen sharing; kUnknown is left
// out, to show what happens to a stream nobody announced.
constexpr uint32_t kVideo = 0x1111, kAudio = 0x2222, kScreen = 0x3333, kUnknown = 0x4444;
constexpr const char* kPubID = "6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5b";
constexpr const char* kSubID = "0a0b0c0d-1111-2222-3333-444455556666";
constexpr const char* kServer = "node-1";
constexpr const char* kPath = "event-1/2024-05-01T13-45-07";

// A missing file reads as empty, and DecodeDump accepts empty input as well framed, so a dump that
// was never written shows up in the record count and not in the ok flag.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Counts up from seed and wraps at 256, so Pattern(300, 4) reaches 0 again at index 252. Different
// seeds keep the payloads of one test apart.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

struct Session {
  // Filled by the factory's callback while the stage is made. It stays null when the stage runs
  // without a dump, which is how tests tell the two cases apart.
  std::shared_ptr<Interceptor> dumper;
  std::shared_ptr<interceptor::Interceptor> stage;
  std::shared_ptr<FeedReader> feed = std::make_shared<FeedReader>();
  std::shared_ptr<FeedReader> rtcp_feed = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingRTPWriter> wire = std::make_shared<RecordingRTPWriter>();
  std::shared_ptr<RecordingRTCPWriter> rtcp_wire = std::make_shared<RecordingRTCPWriter>();
  std::shared_ptr<interceptor::RTPReader> reader;
  std::shared_ptr<interceptor::RTPWriter> writer;
  std::shared_ptr<interceptor::RTCPReader> rtcp_reader;
  std::shared_ptr<interceptor::RTCPWriter> rtcp_writer;

  // Reads one datagram as the stack does, into a buffer of buf_size bytes.
  Bytes Read(const Bytes& datagram, size_t buf_size = 1500) {
    feed->Push(datagram);
    Bytes buf(buf_size);
    Attributes a;
    auto n = reader->Read(buf, a);
    // A failed read becomes an empty result, which differs from every datagram the tests feed.
    if (!n.ok()) return {};
    buf.resize(*n);
    return buf;
  }
};

class DumpInterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tdump_interceptor_" + std::to_string(::getpid()));
    // Dump files are opened for appending, so files left by an earlier run with the same process
    // ID would put old records before the new ones. The directory itself isn't made here, which
    // lets a test check that nothing created it.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Session Make(const char* session_id, DumpMode mode, std::vector<InterceptorOption> extra = {},
               std::string path = kPath) {
    Session s;
    // The callback writes into this local s, so it has to run before Make returns; the null check
    // further down relies on it having run inside NewInterceptor.
    std::vector<InterceptorOption> opts = {WithSetInterceptorCallback([&s](auto i) { s.dumper = i; })};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto f = NewInterceptorFactory(logger::Logger::ForTest(logs_), session_id, kServer, "", path, nullptr,
                                   WriteMode::kFile, mode, std::move(opts));
    EXPECT_TRUE(f.ok());
    (*f)->set_dumps_root((dir_ / "dumps").string());
    // The dump root has to be set before this call, since making the stage opens the file;
    // otherwise the dump would land outside the temporary directory.
    auto stage = (*f)->NewInterceptor("", clock_);
    EXPECT_TRUE(stage.ok());
    s.stage = *stage;
    interceptor::StreamInfo info;
    s.reader = s.stage->BindRemoteStream(info, s.feed);
    s.writer = s.stage->BindLocalStream(info, s.wire);
    s.rtcp_reader = s.stage->BindRTCPReader(s.rtcp_feed);
    s.rtcp_writer = s.stage->BindRTCPWriter(s.rtcp_wire);
    if (s.dumper) {
      uint32_t video[] = {kVideo}, audio[] = {kAudio}, screen[] = {kScreen};
      s.dumper->AddVideoSSRCs(video);
      s.dumper->AddAudioSSRCs(audio);
      s.dumper->AddScreenSharingSSRCs(screen);
    }
    return s;
  }

  // The file name joins server, session and mode, as in "node-1_<session>.pcap". The directory is
  // built from kPath, so this doesn't find the dump of a session made with another path.
  fs::path DumpFile(const char* session_id, DumpMode mode) {
    return dir_ / "dumps" / kPath / (std::string(kServer) + "_" + session_id + "." + std::string(DumpModeName(mode)));
  }

  // Call it only after the stage is closed, or the last records may be absent.
  std::vector<dump::BinaryMessage> Records(const char* session_id) {
    bool ok = false;
    auto recs = DecodeDump(ReadFile(DumpFile(session_id, DumpMode::kTdump)), &ok);
    EXPECT_TRUE(ok);
    return recs;
  }

  base::ManualClock clock_;
  std::ostringstream logs_;
  fs::path dir_;
};

TEST(UUIDTest, Forms) {
  auto want = ParseUUID("6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5b");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(UUIDString(*want), "6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5b");
  // Braces, a "urn:uuid:" prefix in either case, and digits without dashes all parse to the same
  // bytes, so one session can't get two file names by its spelling.
  for (const char* ok : {"{6F1A6C3E-2B4D-4C4E-9A0B-0C1D2E3F4A5B}", "URN:uuid:6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5b",
                         "6f1a6c3e2b4d4c4e9a0b0c1d2e3f4a5b"}) {
    auto got = ParseUUID(ok);
    ASSERT_TRUE(got.ok()) << ok;
    EXPECT_EQ(*got, *want) << ok;
  }
  // In turn: empty, one digit short, an underscore in place of a dash, a letter that is no hex
  // digit, and a path. The last matters because the session ID becomes part of the file name.
  for (const char* bad : {"", "6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5", "6f1a6c3e_2b4d-4c4e-9a0b-0c1d2e3f4a5b",
                          "6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5g", "../../../../../../../../../x"}) {
    EXPECT_FALSE(ParseUUID(bad).ok()) << bad;
  }
  EXPECT_EQ(MakeObjectName("e1/2024-05-01T13-45-07/", "n", *want, DumpMode::kPcap),
            "e1/2024-05-01T13-45-07/n_6f1a6c3e-2b4d-4c4e-9a0b-0c1d2e3f4a5b.pcap");
}

TEST_F(DumpInterceptorTest, FactoryChecks) {
  logger::Logger log;
  auto bad = NewInterceptorFactory(log, "nope", kServer, "", kPath, nullptr, WriteMode::kFile, DumpMode::kTdump, {});
  // Only the prefix is compared below; the rest of the message comes from the UUID parser.
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("parse session id as uuid: ")) << bad.error().message();
  EXPECT_EQ(NewInterceptorFactory(log, kPubID, kServer, "b", kPath, nullptr, WriteMode::kS3, DumpMode::kTdump, {})
                .error().message(),
            "nil s3 client");
  // This client is there to get past the nil check, so that the empty bucket name is what gets
  // refused.
  auto client = s3::Client::New(s3::Options{"127.0.0.1:1", "a", "b"});
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(NewInterceptorFactory(log, kPubID, kServer, "", kPath, *client, WriteMode::kS3, DumpMode::kTdump, {})
                .error().message(),
            "empty bucketName");
}

TEST_F(DumpInterceptorTest, UnsafeEventIDRunsWithoutDump) {
  // One path climbs out at the start, one holds a space, one has a "." segment, and one climbs out
  // after an ordinary first segment. Make still expects a working stage for each: a bad event ID
  // costs the dump, not the session.
  for (std::string path : {"../../etc/2024-05-01T13-45-07", "ev 1/2024", "./x", "a/../../b"}) {
    // Emptied for each path, so a message logged for an earlier one can't satisfy the search.
    logs_.str("");
    Session s = Make(kPubID, DumpMode::kTdump, {}, path);
    EXPECT_EQ(s.dumper, nullptr) << path;
    EXPECT_NE(logs_.str().find("failed to create dumper interceptor, return NoOp: make stream writer: unsafe dump path"),
              std::string::npos)
        << logs_.str();
  }
  // The paths are refused before any directory is made, even the dump root's parent.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DumpInterceptorTest, ForwardedPacketsAreStoredAsReferencesThatResolve) {
  Session pub = Make(kPubID, DumpMode::kTdump);
  Session sub = Make(kSubID, DumpMode::kTdump);
  ASSERT_NE(pub.dumper, nullptr);

  // The two differ once the stage adds or replaces element 42: the subscriber's session is fed the
  // first, while the publisher's records are compared with the second.
  struct Sent {
    Bytes wire;      // as the publisher's stage passes it on
    Bytes received;  // as it came in
  };
  std::vector<Sent> forwarded;
  // Record 0: a video packet; ID 0 carries no reference.
  Bytes p0 = Marshal(MakeHeader(1, kVideo), Pattern(100, 1));
  forwarded.push_back({pub.Read(p0), p0});
  EXPECT_EQ(forwarded[0].wire, p0);
  // Record 1: a video packet with one-byte extensions and padding.
  rtp::Header h1 = MakeHeader(2, kVideo);
  uint8_t ext3[] = {9, 9, 9};
  ASSERT_FALSE(h1.SetExtension(3, ext3));
  ASSERT_FALSE(h1.SetExtension(5, ext3));
  h1.padding = true;
  Bytes payload1 = Pattern(200, 7);
  // The last padding byte counts the whole padding, itself included, so 3 stands for these three
  // bytes and the payload part is 203 bytes long.
  payload1.insert(payload1.end(), {0, 0, 3});
  Bytes p1 = Marshal(h1, payload1);
  Bytes out1 = pub.Read(p1);
  // Grown by the two-byte element 42 (2 + 22 bytes), one byte more per existing
  // element, rounded to words; the payload and padding are untouched.
  rtp::Header parsed;
  auto hl = parsed.Unmarshal(out1);
  ASSERT_TRUE(hl.ok());
  EXPECT_EQ(parsed.extension_profile, rtp::kTwoByteProfile);
  // 12 bytes of fixed header, 4 for the extension profile and length, and 32 of elements. Elements
  // 3 and 5 take 2 + 3 = 5 bytes each in the two-byte form, which leaves at most 22 for element
  // 42.
  EXPECT_EQ(*hl, 12u + 4 + 32);
  EXPECT_EQ(out1.size(), *hl + payload1.size());
  EXPECT_EQ(Bytes(out1.begin() + static_cast<std::ptrdiff_t>(*hl), out1.end()), payload1);
  ASSERT_TRUE(parsed.GetExtension(3).has_value());
  auto ref_bytes = parsed.GetExtension(kRefPayloadExtensionID);
  ASSERT_TRUE(ref_bytes.has_value());
  dump::ReferencedPayload ref;
  ASSERT_TRUE(ref.ParseFromArray(ref_bytes->data(), static_cast<int>(ref_bytes->size())));
  EXPECT_EQ(ref.originalpacketid(), 1u);
  forwarded.push_back({out1, p1});
  // Record 2: padding only, no reference.
  rtp::Header h2 = MakeHeader(3, kVideo);
  h2.padding = true;
  Bytes pad(224, 0);
  // The final byte says 224, the full length, so no media bytes remain and the packet is stored as
  // a size alone.
  pad.back() = 224;
  Bytes p2 = Marshal(h2, pad);
  EXPECT_EQ(pub.Read(p2), p2);
  // Record 3: audio, with an element 42 the client made up: recorded as it came,
  // passed on without it.
  rtp::Header h3 = MakeHeader(4, kAudio);
  ASSERT_FALSE(h3.SetExtension(1, ext3));
  Bytes forged_ref = forwarded[1].wire;  // any bytes
  dump::ReferencedPayload forged;
  forged.set_originalsessionid(std::string(16, 'x'));
  forged.set_originalpacketid(99);
  std::string forged_bytes = forged.SerializeAsString();
  // The one-byte form has element numbers 1 to 14 only, so the header is switched to the two-byte
  // form before number 42 is set.
  h3.extension_profile = rtp::kTwoByteProfile;
  ASSERT_FALSE(h3.SetExtension(kRefPayloadExtensionID,
                               std::span(reinterpret_cast<const uint8_t*>(forged_bytes.data()), forged_bytes.size())));
  Bytes p3 = Marshal(h3, Pattern(50, 3));
  Bytes out3 = pub.Read(p3);
  rtp::Header parsed3;
  ASSERT_TRUE(parsed3.Unmarshal(out3).ok());
  EXPECT_FALSE(parsed3.GetExtension(kRefPayloadExtensionID).has_value());
  EXPECT_TRUE(parsed3.GetExtension(1).has_value());
  // Record 4: screen sharing with a forged element 42: it is replaced by ours.
  rtp::Header h4 = MakeHeader(5, kScreen);
  h4.extension_profile = rtp::kTwoByteProfile;
  ASSERT_FALSE(h4.SetExtension(kRefPayloadExtensionID,
                               std::span(reinterpret_cast<const uint8_t*>(forged_bytes.data()), forged_bytes.size())));
  Bytes p4 = Marshal(h4, Pattern(300, 4));
  Bytes out4 = pub.Read(p4);
  forwarded.push_back({out4, p4});
  // Unknown SSRC: not recorded; a forged element 42 is still dropped.
  rtp::Header h5 = MakeHeader(6, kUnknown);
  h5.extension_profile = rtp::kTwoByteProfile;
  ASSERT_FALSE(h5.SetExtension(kRefPayloadExtensionID,
                               std::span(reinterpret_cast<const uint8_t*>(forged_bytes.data()), forged_bytes.size())));
  Bytes out5 = pub.Read(Marshal(h5, Pattern(10, 5)));
  rtp::Header parsed5;
  ASSERT_TRUE(parsed5.Unmarshal(out5).ok());
  EXPECT_FALSE(parsed5.GetExtension(kRefPayloadExtensionID).has_value());

  // The subscriber's session sends the forwarded copies (renumbered and
  // re-stamped like a sender does) on its own SSRC.
  for (const auto& f : forwarded) {
    rtp::Header h;
    auto n = h.Unmarshal(f.wire);
    ASSERT_TRUE(n.ok());
    // The copies all leave on an SSRC announced as video, so the screen sharing packet too is
    // recorded as video in the subscriber's dump.
    h.ssrc = kVideo;
    h.sequence_number += 1000;
    Attributes a;
    // Unmarshal returns the header's length, so this is the rest of the packet with its padding,
    // the same bytes the publisher's record holds as raw payload.
    auto payload = std::span<const uint8_t>(f.wire).subspan(*n);
    ASSERT_TRUE(sub.writer->Write(h, payload, a).ok());
  }
  ASSERT_EQ(sub.wire->written.size(), forwarded.size());
  for (const auto& w : sub.wire->written) EXPECT_FALSE(w.header.GetExtension(kRefPayloadExtensionID).has_value());

  // Closing drains the queued records and flushes the file; both sessions have to be closed before
  // either dump is read.
  EXPECT_FALSE(pub.stage->Close());
  EXPECT_FALSE(sub.stage->Close());

  auto pub_recs = Records(kPubID);
  ASSERT_EQ(pub_recs.size(), 5u);
  std::map<uint64_t, const dump::RtpPacket*> by_id;
  for (size_t i = 0; i < pub_recs.size(); ++i) {
    const auto& r = pub_recs[i].rtppacket();
    // IDs run from 0 without a gap, as the packet on the unknown SSRC took none. What the stage
    // reads from the participant is stored as outbound.
    EXPECT_EQ(r.id(), i);
    EXPECT_EQ(r.direction(), dump::DIRECTION_OUTBOUND);
    by_id[r.id()] = &r;
  }
  EXPECT_EQ(pub_recs[0].rtppacket().kind(), dump::MEDIA_KIND_VIDEO);
  EXPECT_EQ(pub_recs[2].rtppacket().payload().paddingonlypayload().size(), 224u);
  EXPECT_EQ(pub_recs[3].rtppacket().kind(), dump::MEDIA_KIND_AUDIO);
  EXPECT_EQ(pub_recs[4].rtppacket().kind(), dump::MEDIA_KIND_SCREEN_SHARING);
  // Each received record holds the packet exactly as it came in.
  const Bytes* received[] = {&p0, &p1, &p2, &p3, &p4};
  for (size_t i = 0; i < 5; ++i) {
    const auto& r = pub_recs[i].rtppacket();
    std::string whole = r.header();
    if (r.payload().has_rawpayload()) whole += r.payload().rawpayload().data();
    // A padding-only record keeps just its size, so the bytes are rebuilt as 223 zeros and the
    // closing count 0xe0, which is 224.
    if (r.payload().has_paddingonlypayload()) whole += std::string(r.payload().paddingonlypayload().size() - 1, '\0') + "\xe0";
    EXPECT_EQ(whole, std::string(received[i]->begin(), received[i]->end())) << i;
  }

  auto sub_recs = Records(kSubID);
  // Only records 0, 1 and 4 of the publisher were forwarded, and this session numbers its own
  // records from 0 again.
  ASSERT_EQ(sub_recs.size(), 3u);
  auto pub_uuid = ParseUUID(kPubID);
  for (size_t i = 0; i < sub_recs.size(); ++i) {
    const auto& r = sub_recs[i].rtppacket();
    EXPECT_EQ(r.id(), i);
    EXPECT_EQ(r.direction(), dump::DIRECTION_INBOUND);
    EXPECT_EQ(r.kind(), dump::MEDIA_KIND_VIDEO);
    // The header as sent, without element 42.
    Bytes sent_header = Marshal(sub.wire->written[i].header);
    EXPECT_EQ(r.header(), std::string(sent_header.begin(), sent_header.end())) << i;
    if (i == 0) {
      // The first record had ID 0, so its copy went without reference.
      ASSERT_TRUE(r.payload().has_rawpayload());
      continue;
    }
    ASSERT_TRUE(r.payload().has_refpayload()) << i;
    const auto& ref = r.payload().refpayload();
    EXPECT_EQ(ref.originalsessionid(), std::string(pub_uuid->begin(), pub_uuid->end()));
    // The forged packet ID 99 would fail here, as the publisher has only IDs 0 to 4. Following the
    // reference has to give the very payload that was sent, since the subscriber's dump doesn't
    // hold it.
    ASSERT_TRUE(by_id.contains(ref.originalpacketid()));
    const dump::RtpPacket* orig = by_id[ref.originalpacketid()];
    EXPECT_EQ(orig->direction(), dump::DIRECTION_OUTBOUND);
    EXPECT_EQ(orig->payload().rawpayload().data(),
              std::string(sub.wire->written[i].payload.begin(), sub.wire->written[i].payload.end()));
  }
}

TEST_F(DumpInterceptorTest, EdgeCasesOfTheTaps) {
  Session s = Make(kPubID, DumpMode::kTdump, {WithDumpKinds({MediaKind::kVideo})});
  ASSERT_NE(s.dumper, nullptr);
  ASSERT_TRUE(s.Read(Marshal(MakeHeader(1, kVideo), Pattern(10, 1))).size() > 0);  // ID 0
  // A grown packet that would not fit the reader's buffer goes on unchanged.
  Bytes big = Marshal(MakeHeader(2, kVideo), Pattern(100, 2));
  // The packet is 112 bytes and the buffer 120. A reference holds a 16-byte session ID alone, so 8
  // spare bytes can't take it; the packet is recorded under ID 1 but leaves without a reference.
  EXPECT_EQ(s.Read(big, big.size() + 8), big);
  // Not recorded: audio and screen sharing (kinds hold only video).
  Bytes audio = Marshal(MakeHeader(3, kAudio), Pattern(10, 3));
  EXPECT_EQ(s.Read(audio), audio);

  // Sent: a reference that does not parse, one with a short session ID, and a
  // packet on an SSRC that was never announced (keeps its element).
  Attributes a;
  rtp::Header bad = MakeHeader(10, kVideo);
  // Three bytes with the high bit set are a varint that never ends, so protobuf can't parse them.
  uint8_t junk[] = {0xff, 0xff, 0xff};
  ASSERT_FALSE(bad.SetExtension(kRefPayloadExtensionID, junk));
  ASSERT_TRUE(s.writer->Write(bad, Pattern(5, 1), a).ok());
  dump::ReferencedPayload short_ref;
  // This one parses, but 5 bytes are no 16-byte session ID. The packet's own payload is then
  // stored in place of the reference.
  short_ref.set_originalsessionid("short");
  short_ref.set_originalpacketid(4);
  std::string sr = short_ref.SerializeAsString();
  rtp::Header shortid = MakeHeader(11, kVideo);
  ASSERT_FALSE(shortid.SetExtension(kRefPayloadExtensionID, std::span(reinterpret_cast<const uint8_t*>(sr.data()), sr.size())));
  ASSERT_TRUE(s.writer->Write(shortid, Pattern(6, 1), a).ok());
  rtp::Header unknown = MakeHeader(12, kUnknown);
  ASSERT_FALSE(unknown.SetExtension(kRefPayloadExtensionID, junk));
  ASSERT_TRUE(s.writer->Write(unknown, Pattern(7, 1), a).ok());
  ASSERT_EQ(s.wire->written.size(), 3u);
  // A useless element is still taken off before the packet goes out, but a packet on an
  // unannounced SSRC isn't touched at all.
  EXPECT_FALSE(s.wire->written[0].header.GetExtension(kRefPayloadExtensionID).has_value());
  EXPECT_FALSE(s.wire->written[1].header.GetExtension(kRefPayloadExtensionID).has_value());
  EXPECT_TRUE(s.wire->written[2].header.GetExtension(kRefPayloadExtensionID).has_value());
  EXPECT_NE(logs_.str().find("failed to unmarshal ref payload from extension"), std::string::npos);
  EXPECT_NE(logs_.str().find("failed to marshal header"), std::string::npos);

  // RTCP whatever its SSRCs: a compound of three reports gives three records.
  std::vector<rtp::rtcp::Packet> compound;
  // A receiver report without report blocks is 8 bytes, 4 of header and 4 of SSRC, so the datagram
  // holds 24 bytes that the dump splits into three records of 8.
  for (uint32_t i = 0; i < 3; ++i) {
    rtp::rtcp::ReceiverReport rr;
    rr.ssrc = kUnknown + i;
    compound.push_back(rr);
  }
  auto bytes = rtp::rtcp::Marshal(compound);
  ASSERT_TRUE(bytes.ok());
  s.rtcp_feed->Push(*bytes);
  Bytes buf(1500);
  Attributes ra;
  auto n = s.rtcp_reader->Read(buf, ra);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, bytes->size());
  Attributes wa;
  ASSERT_TRUE(s.rtcp_writer->Write(std::span(compound).first(1), wa).ok());
  EXPECT_EQ(s.rtcp_wire->written.size(), 1u);

  EXPECT_FALSE(s.stage->Close());
  auto recs = Records(kPubID);
  // Two received video packets, two sent ones with unusable references, and four RTCP packets:
  // three read and one written. The audio packet and the one sent on the unknown SSRC leave no
  // record.
  ASSERT_EQ(recs.size(), 2u + 2 + 4);
  EXPECT_EQ(recs[1].rtppacket().id(), 1u);  // recorded though passed on unchanged
  EXPECT_TRUE(recs[2].rtppacket().payload().has_rawpayload());
  EXPECT_TRUE(recs[3].rtppacket().payload().has_rawpayload());
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(recs[i].rtcppacket().direction(), dump::DIRECTION_OUTBOUND);
    EXPECT_EQ(recs[i].rtcppacket().payload().size(), 8u);
  }
  EXPECT_EQ(recs[7].rtcppacket().direction(), dump::DIRECTION_INBOUND);
}

// A session's dump may be closed before its connection: from then on the
// stage records nothing and hands out no packet ID, so no forwarded copy
// carries a reference to a record that never reaches the dump.
TEST_F(DumpInterceptorTest, ClosedStageRecordsNothingAndWritesNoReference) {
  Session s = Make(kPubID, DumpMode::kTdump);
  ASSERT_NE(s.dumper, nullptr);
  ASSERT_FALSE(s.Read(Marshal(MakeHeader(1, kVideo), Pattern(10, 1))).empty());  // ID 0
  // The reference seen here shows that the stage was handing them out before the close, so its
  // absence afterwards is due to the close.
  Bytes second = s.Read(Marshal(MakeHeader(2, kVideo), Pattern(10, 2)));          // ID 1, referenced
  rtp::Header grown;
  ASSERT_TRUE(grown.Unmarshal(second).ok());
  EXPECT_TRUE(grown.GetExtension(kRefPayloadExtensionID).has_value());
  EXPECT_FALSE(s.stage->Close());

  const Bytes late = Marshal(MakeHeader(3, kVideo), Pattern(10, 3));
  EXPECT_EQ(s.Read(late), late) << "no reference after the close";
  Attributes a;
  rtp::Header sent = MakeHeader(4, kVideo);
  ASSERT_TRUE(s.writer->Write(sent, Pattern(5, 4), a).ok());
  std::vector<rtp::rtcp::Packet> rr{rtp::rtcp::ReceiverReport{}};
  ASSERT_TRUE(s.rtcp_writer->Write(rr, a).ok());
  // Media and RTCP still reach the wire after the close; only the recording has ended.
  EXPECT_EQ(s.wire->written.size(), 1u);
  EXPECT_EQ(s.rtcp_wire->written.size(), 1u);
  EXPECT_EQ(Records(kPubID).size(), 2u);
  // Packets after a close are an expected case, so they mustn't fill the log with one failure
  // each.
  EXPECT_EQ(logs_.str().find("failed to dump"), std::string::npos) << logs_.str();
}

TEST_F(DumpInterceptorTest, PcapModeCarriesNoReferences) {
  Session s = Make(kPubID, DumpMode::kPcap);
  ASSERT_NE(s.dumper, nullptr);
  Bytes p = Marshal(MakeHeader(1, kVideo), Pattern(100, 1));
  // Read three times because the first packet of a dump gets no reference in the other mode
  // either; the second and third would grow there.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Read(p), p);
  rtp::Header h = MakeHeader(2, kVideo);
  dump::ReferencedPayload ref;
  ref.set_originalsessionid(std::string(16, 'a'));
  ref.set_originalpacketid(5);
  std::string rb = ref.SerializeAsString();
  ASSERT_FALSE(h.SetExtension(kRefPayloadExtensionID, std::span(reinterpret_cast<const uint8_t*>(rb.data()), rb.size())));
  Attributes a;
  ASSERT_TRUE(s.writer->Write(h, Pattern(100, 1), a).ok());
  EXPECT_FALSE(s.stage->Close());
  Bytes file = ReadFile(DumpFile(kPubID, DumpMode::kPcap));
  // Header, three received frames and the sent one in full.
  EXPECT_EQ(file.size(), 24u + 3 * (16 + 42 + 112) + (16 + 42 + 112 + 4));
}

}  // namespace
}  // namespace tdump
