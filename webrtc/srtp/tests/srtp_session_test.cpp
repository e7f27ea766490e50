#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "webrtc/srtp/srtp_session.h"

namespace srtp {

void PrintTo(Status status, std::ostream* os) { *os << ToString(status); }

namespace {

constexpr Profile kProfiles[] = {Profile::kAeadAes128Gcm, Profile::kAes128CmHmacSha1_80};

MasterKey KeyFor(Profile profile, uint8_t seed) {
  std::vector<uint8_t> key(MasterKeyLength(profile)), salt(MasterSaltLength(profile));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed * 7 + i);
  MasterKey master;
  EXPECT_TRUE(master.Assign(key, salt));
  return master;
}

std::unique_ptr<SrtpSession> Session(Profile profile, Direction direction, uint8_t seed = 1,
                                     bool allow_repeat_tx = true) {
  SessionConfig config;
  config.profile = profile;
  config.direction = direction;
  config.master = KeyFor(profile, seed);
  config.allow_repeat_tx = allow_repeat_tx;
  auto session = NewLibSrtpSession(config);
  EXPECT_TRUE(session.ok()) << session.error().message();
  return session.ok() ? std::move(session).value() : nullptr;
}

// An RTP packet with one CSRC and a one-byte-header extension, in a buffer with
// room for any trailer.
std::vector<uint8_t> Rtp(uint16_t seq, size_t payload = 200, uint32_t ssrc = 0x11223344) {
  std::vector<uint8_t> p = {0x91, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0x10, 0,
                            uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc),
                            0xca, 0xfe, 0xba, 0xbe,        // CSRC
                            0xbe, 0xde, 0x00, 0x01,        // extension, one word
                            0x10, 0x42, 0x00, 0x00};
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

// A receiver report with no blocks.
std::vector<uint8_t> Rtcp() { return {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44}; }

struct Buffer {
  explicit Buffer(std::vector<uint8_t> packet) : bytes(std::move(packet)), length(bytes.size()) {
    bytes.resize(length + kMaxTrailerLength);
  }
  std::span<uint8_t> span() { return bytes; }
  std::vector<uint8_t> packet() const { return {bytes.begin(), bytes.begin() + length}; }
  std::vector<uint8_t> bytes;
  size_t length;
};

class SrtpSessionTest : public ::testing::TestWithParam<Profile> {
 protected:
  Profile profile() const { return GetParam(); }
  std::unique_ptr<SrtpSession> out_ = Session(GetParam(), Direction::kOutbound);
  std::unique_ptr<SrtpSession> in_ = Session(GetParam(), Direction::kInbound);

  Buffer ProtectRtp(uint16_t seq) {
    Buffer b(Rtp(seq));
    EXPECT_EQ(out_->ProtectRtp(b.span(), b.length), Status::kOk);
    return b;
  }
  Status UnprotectRtp(Buffer b) { return in_->UnprotectRtp(b.span(), b.length); }
};

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpSessionTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param == Profile::kAeadAes128Gcm ? "Gcm" : "CmSha1"); });

TEST_P(SrtpSessionTest, RtpAndRtcpRoundTripInPlace) {
  const auto plain = Rtp(1000);
  Buffer b(plain);
  ASSERT_EQ(out_->ProtectRtp(b.span(), b.length), Status::kOk);
  EXPECT_EQ(b.length, plain.size() + RtpTrailerLength(profile()));
  // The header stays readable; the payload does not.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 24, b.bytes.begin()));
  EXPECT_FALSE(std::equal(plain.begin() + 24, plain.end(), b.bytes.begin() + 24));
  ASSERT_EQ(in_->UnprotectRtp(b.span(), b.length), Status::kOk);
  EXPECT_EQ(b.packet(), plain);

  const auto plain_rtcp = Rtcp();
  Buffer c(plain_rtcp);
  ASSERT_EQ(out_->ProtectRtcp(c.span(), c.length), Status::kOk);
  EXPECT_EQ(c.length, plain_rtcp.size() + RtcpTrailerLength(profile()));
  ASSERT_EQ(in_->UnprotectRtcp(c.span(), c.length), Status::kOk);
  EXPECT_EQ(c.packet(), plain_rtcp);
}

TEST_P(SrtpSessionTest, ReplayWindowRefusesRepeatsAndTooOldButAcceptsReordering) {
  Buffer first = ProtectRtp(10);
  Buffer early = ProtectRtp(5);
  Buffer old = ProtectRtp(11);
  Buffer far = ProtectRtp(11 + 1100);  // pushes 11 out of a 1024-packet window
  EXPECT_EQ(UnprotectRtp(first), Status::kOk);
  EXPECT_EQ(UnprotectRtp(first), Status::kReplay);
  EXPECT_EQ(UnprotectRtp(early), Status::kOk);
  EXPECT_EQ(UnprotectRtp(far), Status::kOk);
  EXPECT_EQ(UnprotectRtp(old), Status::kReplay);

  Buffer rtcp(Rtcp());
  ASSERT_EQ(out_->ProtectRtcp(rtcp.span(), rtcp.length), Status::kOk);
  Buffer again = rtcp;
  EXPECT_EQ(in_->UnprotectRtcp(rtcp.span(), rtcp.length), Status::kOk);
  EXPECT_EQ(in_->UnprotectRtcp(again.span(), again.length), Status::kReplay);
}

TEST_P(SrtpSessionTest, TamperedOrForeignPacketsFailAuthentication) {
  Buffer good = ProtectRtp(1);
  for (size_t at : {size_t{30}, good.length - 1}) {  // payload, tag
    Buffer bad = good;
    bad.bytes[at] ^= 0x01;
    EXPECT_EQ(UnprotectRtp(bad), Status::kAuthFail) << "flipped byte " << at;
  }
  auto stranger = Session(profile(), Direction::kOutbound, /*seed=*/9);
  Buffer foreign(Rtp(2));
  ASSERT_EQ(stranger->ProtectRtp(foreign.span(), foreign.length), Status::kOk);
  EXPECT_EQ(UnprotectRtp(foreign), Status::kAuthFail);

  Buffer rtcp(Rtcp());
  ASSERT_EQ(out_->ProtectRtcp(rtcp.span(), rtcp.length), Status::kOk);
  rtcp.bytes[5] ^= 0x80;
  EXPECT_EQ(in_->UnprotectRtcp(rtcp.span(), rtcp.length), Status::kAuthFail);
  // A failed packet is not recorded: the genuine one still passes afterwards.
  EXPECT_EQ(UnprotectRtp(good), Status::kOk);
}

TEST_P(SrtpSessionTest, ProtectNeedsRoomForTheTrailerAndLeavesTheBufferAlone) {
  const auto plain = Rtp(1);
  std::vector<uint8_t> tight(plain);
  tight.resize(plain.size() + RtpTrailerLength(profile()) - 1);
  size_t length = plain.size();
  EXPECT_EQ(out_->ProtectRtp(tight, length), Status::kBadParam);
  EXPECT_EQ(length, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), tight.begin()));

  std::vector<uint8_t> rtcp = Rtcp();
  rtcp.resize(rtcp.size() + RtcpTrailerLength(profile()) - 1);
  length = Rtcp().size();
  EXPECT_EQ(out_->ProtectRtcp(rtcp, length), Status::kBadParam);
}

TEST_P(SrtpSessionTest, RepeatedSendIsAllowedOnlyWhenConfigured) {
  auto strict = Session(profile(), Direction::kOutbound, 1, /*allow_repeat_tx=*/false);
  for (auto* session : {out_.get(), strict.get()}) {
    Buffer a(Rtp(7)), b(Rtp(7));
    ASSERT_EQ(session->ProtectRtp(a.span(), a.length), Status::kOk);
    EXPECT_EQ(session->ProtectRtp(b.span(), b.length), session == out_.get() ? Status::kOk : Status::kReplay);
  }
}

TEST_P(SrtpSessionTest, MalformedInboundPacketsAreRefusedWithoutTouchingMemoryBeyondThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto rtp = ProtectRtp(3).packet();
  std::vector<uint8_t> csrc_overflow(rtp.begin(), rtp.begin() + 40);
  csrc_overflow[0] = 0x8f;  // 15 CSRCs, more than the packet holds
  std::vector<uint8_t> ext_overflow = rtp;
  ext_overflow[18] = 0xff;  // extension length far past the end
  std::vector<uint8_t> bad_version = rtp;
  bad_version[0] = 0x51;
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a header", {0x80, 96, 0, 1, 0, 0, 0, 0}},
      {"header without tag", std::vector<uint8_t>(rtp.begin(), rtp.begin() + 24)},
      {"csrc count past the end", csrc_overflow},
      {"extension past the end", ext_overflow},
      {"not version 2", bad_version},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy lets ASan catch any read past the packet.
    std::vector<uint8_t> copy = c.bytes;
    size_t length = copy.size();
    EXPECT_EQ(in_->UnprotectRtp(copy, length), Status::kBadParam) << c.name;
    std::vector<uint8_t> rtcp = c.bytes;
    length = rtcp.size();
    EXPECT_NE(in_->UnprotectRtcp(rtcp, length), Status::kOk) << c.name;
  }

  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(rng() % 80);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    if (!junk.empty()) junk[0] = static_cast<uint8_t>(0x80 | (junk[0] & 0x3f));
    size_t length = junk.size();
    EXPECT_NE(in_->UnprotectRtp(junk, length), Status::kOk);
    length = junk.size();
    EXPECT_NE(in_->UnprotectRtcp(junk, length), Status::kOk);
  }
}

TEST(SrtpSessionConfig, RefusesKeysOfTheWrongSizeAndOddWindows) {
  SessionConfig config;
  config.profile = Profile::kAes128CmHmacSha1_80;
  config.master = KeyFor(Profile::kAeadAes128Gcm, 1);  // 28 bytes, CM needs 30
  auto session = NewLibSrtpSession(config);
  ASSERT_FALSE(session.ok());
  EXPECT_THAT(session.error().message(), ::testing::HasSubstr("30-byte master key"));

  config.master = KeyFor(Profile::kAes128CmHmacSha1_80, 1);
  config.replay_window = 10;
  EXPECT_FALSE(NewLibSrtpSession(config).ok());
}

}  // namespace
}  // namespace srtp
