/*
 * Sends whole RTP and RTCP packets from an outbound session to an inbound one and checks what
 * passes, what is refused and with which status. KeyFor turns a seed into a master key, so
 * sessions made from the same seed and profile understand each other; Rtp and Rtcp build plain
 * packets, and Buffer gives them room to grow in place. Sessions remember what they have sent or
 * accepted, so the order of calls within a test matters. ReplayWindow is also tested alone against
 * a plain model, and the interop tests put libsrtp2 at one end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "webrtc/srtp/replay_window.h"
#include "webrtc/srtp/srtp_session.h"
#include "webrtc/srtp/tests/libsrtp_session.h"

namespace srtp {

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Status; inside the unnamed namespace below it would not be found.
void PrintTo(Status status, std::ostream* os) { *os << ToString(status); }

namespace {

constexpr Profile kProfiles[] = {Profile::kAeadAes128Gcm, Profile::kAeadAes256Gcm, Profile::kAes128CmHmacSha1_80,
                                  Profile::kAes128CmHmacSha1_32};

// Used as the suffix of test names, where gtest takes only letters, digits and underscores and
// wants each name to be unique.
std::string Name(Profile profile) {
  switch (profile) {
    case Profile::kAeadAes128Gcm:
      return "Gcm128";
    case Profile::kAeadAes256Gcm:
      return "Gcm256";
    case Profile::kAes128CmHmacSha1_80:
      return "CmSha1_80";
    case Profile::kAes128CmHmacSha1_32:
      return "CmSha1_32";
  }
  return "unknown";
}

using Factory = base::Result<std::unique_ptr<SrtpSession>> (*)(const SessionConfig&);

// The bytes follow from the seed alone: seed 1 gives key 1, 2, 3... and salt 7, 8, 9..., seed 9
// gives key 9, 10... and salt 63, 64.... The profile decides the lengths, so a key made for one
// profile may not fit another.
MasterKey KeyFor(Profile profile, uint8_t seed) {
  std::vector<uint8_t> key(MasterKeyLength(profile)), salt(MasterSaltLength(profile));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed * 7 + i);
  MasterKey master;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_TRUE(master.Assign(key, salt));
  return master;
}

// Both ends of a test call this with the same seed to share a master key. The factory parameter
// lets the interop tests swap in libsrtp2. A failed creation is reported here and gives null.
std::unique_ptr<SrtpSession> Session(Profile profile, Direction direction, uint8_t seed = 1,
                                     bool allow_repeat_tx = true, Factory factory = NewSrtpSession) {
  SessionConfig config;
  config.profile = profile;
  config.direction = direction;
  config.master = KeyFor(profile, seed);
  config.allow_repeat_tx = allow_repeat_tx;
  auto session = factory(config);
  // The streamed part is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(session.ok()) << session.error().message();
  return session.ok() ? std::move(session).value() : nullptr;
}

// An RTP packet with one CSRC and a one-byte-header extension, in a buffer with
// room for any trailer.
std::vector<uint8_t> Rtp(uint16_t seq, size_t payload = 200, uint32_t ssrc = 0x11223344) {
  // 0x91 is version 2 with the extension bit set and a CSRC count of 1. The header is 12 + 4 + 4 +
  // 4 = 24 bytes, which is why the tests treat offset 24 as the start of the payload.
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

// Keeps the storage and the packet's current length apart: Protect and Unprotect work in place and
// change length, while bytes keeps its size. Copies are deep, so a copy taken before Unprotect
// still holds the sealed packet. The member order matters: length is initialised from bytes, so
// bytes must be declared first.
struct Buffer {
  explicit Buffer(std::vector<uint8_t> packet) : bytes(std::move(packet)), length(bytes.size()) {
    // Comes after length was taken, so that the spare room is not counted as part of the packet.
    bytes.resize(length + kMaxTrailerLength);
  }
  std::span<uint8_t> span() { return bytes; }
  std::vector<uint8_t> packet() const { return {bytes.begin(), bytes.begin() + length}; }
  std::vector<uint8_t> bytes;
  size_t length;
};

// Each test gets a new pair of sessions with the same master key, so no replay state carries over
// from one test to the next.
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
  // Takes the buffer by value: decryption happens in the copy, and the caller can deliver the same
  // sealed packet again.
  Status UnprotectRtp(Buffer b) { return in_->UnprotectRtp(b.span(), b.length); }
};

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpSessionTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return Name(info.param); });

TEST_P(SrtpSessionTest, RtpAndRtcpRoundTripInPlace) {
  const auto plain = Rtp(1000);
  Buffer b(plain);
  ASSERT_EQ(out_->ProtectRtp(b.span(), b.length), Status::kOk);
  // The plain packet is 24 + 200 = 224 bytes; with a 16-byte GCM tag it becomes 240, with the
  // 4-byte tag of the short SHA-1 profile 228.
  EXPECT_EQ(b.length, plain.size() + RtpTrailerLength(profile()));
  // The header stays readable; the payload does not.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 24, b.bytes.begin()));
  // Compares the payload as a whole, since a single byte may encrypt to itself by chance.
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

// The sender protects all four packets first, and the test then picks the order of arrival. Packet
// 5 comes after 10 but is only 5 behind, so it passes.
TEST_P(SrtpSessionTest, ReplayWindowRefusesRepeatsAndTooOldButAcceptsReordering) {
  Buffer first = ProtectRtp(10);
  Buffer early = ProtectRtp(5);
  Buffer old = ProtectRtp(11);
  Buffer far = ProtectRtp(11 + 1100);  // pushes 11 out of a 1024-packet window
  EXPECT_EQ(UnprotectRtp(first), Status::kOk);
  EXPECT_EQ(UnprotectRtp(first), Status::kReplay);
  EXPECT_EQ(UnprotectRtp(early), Status::kOk);
  EXPECT_EQ(UnprotectRtp(far), Status::kOk);
  // Packet 11 never arrived before, so only its age refuses it: the highest is now 1111, and 1100
  // behind is more than the window holds. Too old and repeated share one status and one counter,
  // hence 2 below.
  EXPECT_EQ(UnprotectRtp(old), Status::kReplay);
  EXPECT_EQ(in_->stats().replayed, 2u);

  Buffer rtcp(Rtcp());
  ASSERT_EQ(out_->ProtectRtcp(rtcp.span(), rtcp.length), Status::kOk);
  // Copied while still sealed, because the first Unprotect decrypts the buffer in place.
  Buffer again = rtcp;
  EXPECT_EQ(in_->UnprotectRtcp(rtcp.span(), rtcp.length), Status::kOk);
  EXPECT_EQ(in_->UnprotectRtcp(again.span(), again.length), Status::kReplay);
}

TEST_P(SrtpSessionTest, TamperedOrForeignPacketsFailAuthentication) {
  Buffer good = ProtectRtp(1);
  // Offset 30 is the seventh payload byte, after the 24-byte header; the last byte belongs to the
  // tag in each profile.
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
  // Changes the sender SSRC from 0x11223344 to 0x11a23344. The SSRC travels in clear, but
  // authentication covers it.
  rtcp.bytes[5] ^= 0x80;
  EXPECT_EQ(in_->UnprotectRtcp(rtcp.span(), rtcp.length), Status::kAuthFail);
  // A failed packet is not recorded: the genuine one still passes afterwards.
  EXPECT_EQ(UnprotectRtp(good), Status::kOk);
}

TEST_P(SrtpSessionTest, ProtectNeedsRoomForTheTrailerAndLeavesTheBufferAlone) {
  const auto plain = Rtp(1);
  std::vector<uint8_t> tight(plain);
  // One byte short of what the sealed packet needs. The span's size tells the session how much
  // room there is, and length how much of it is packet.
  tight.resize(plain.size() + RtpTrailerLength(profile()) - 1);
  size_t length = plain.size();
  EXPECT_EQ(out_->ProtectRtp(tight, length), Status::kBadParam);
  EXPECT_EQ(length, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), tight.begin()));

  std::vector<uint8_t> rtcp = Rtcp();
  rtcp.resize(rtcp.size() + RtcpTrailerLength(profile()) - 1);
  // length still holds the RTP size, so it is set again to the 8 bytes of the plain report.
  length = Rtcp().size();
  EXPECT_EQ(out_->ProtectRtcp(rtcp, length), Status::kBadParam);
}

// Both sessions start from the same key but keep their own send history, so the same sequence
// numbers can be run through each.
TEST_P(SrtpSessionTest, RepeatedSendIsAllowedOnlyWhenConfigured) {
  auto strict = Session(profile(), Direction::kOutbound, 1, /*allow_repeat_tx=*/false);
  for (auto* session : {out_.get(), strict.get()}) {
    Buffer a(Rtp(7)), b(Rtp(7));
    ASSERT_EQ(session->ProtectRtp(a.span(), a.length), Status::kOk);
    // The same index a second time: the only step where the two settings give different results.
    EXPECT_EQ(session->ProtectRtp(b.span(), b.length), session == out_.get() ? Status::kOk : Status::kReplay);
    // Either way, what is older than the window is refused, and a late index
    // inside it that was never sent passes.
    Buffer ahead(Rtp(2000)), old(Rtp(7)), late(Rtp(1500));
    // Moves the highest index to 2000. Packet 7 is then 1993 behind, outside the 1024-packet
    // window, while 1500 is 500 behind and still inside.
    ASSERT_EQ(session->ProtectRtp(ahead.span(), ahead.length), Status::kOk);
    EXPECT_EQ(session->ProtectRtp(old.span(), old.length), Status::kReplay);
    EXPECT_EQ(session->ProtectRtp(late.span(), late.length), Status::kOk);
  }
}

TEST_P(SrtpSessionTest, MalformedInboundPacketsAreRefusedWithoutTouchingMemoryBeyondThem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The broken cases are cut or altered from a packet that was properly sealed, so each differs
  // from a good one in a known way.
  auto rtp = ProtectRtp(3).packet();
  std::vector<uint8_t> csrc_overflow(rtp.begin(), rtp.begin() + 40);
  // 15 CSRCs would need 12 + 60 = 72 bytes of header, and only 40 are there.
  csrc_overflow[0] = 0x8f;  // 15 CSRCs, more than the packet holds
  std::vector<uint8_t> ext_overflow = rtp;
  // Bytes 18 and 19 hold the extension length in words, so 0x0001 becomes 0xff01, or 261124 bytes.
  ext_overflow[18] = 0xff;  // extension length far past the end
  std::vector<uint8_t> bad_version = rtp;
  // 0x91 becomes 0x51: version 1, with the extension bit and CSRC count unchanged, so only the
  // version is wrong.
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
    // The same bytes are tried as RTCP from a new copy. Only a refusal is asked for here, not a
    // particular status.
    std::vector<uint8_t> rtcp = c.bytes;
    length = rtcp.size();
    EXPECT_NE(in_->UnprotectRtcp(rtcp, length), Status::kOk) << c.name;
  }

  // The fixed seed repeats the same junk on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(rng() % 80);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Forces the top two bits to 10, which is version 2. Otherwise about three quarters of the
    // junk would already fail on the version and leave the later parsing untried.
    if (!junk.empty()) junk[0] = static_cast<uint8_t>(0x80 | (junk[0] & 0x3f));
    size_t length = junk.size();
    EXPECT_NE(in_->UnprotectRtp(junk, length), Status::kOk);
    // Set again because the call before took length by reference.
    length = junk.size();
    EXPECT_NE(in_->UnprotectRtcp(junk, length), Status::kOk);
  }
}

TEST(SrtpSessionConfig, RefusesKeysOfTheWrongSizeAndOddWindows) {
  SessionConfig config;
  config.profile = Profile::kAes128CmHmacSha1_80;
  config.master = KeyFor(Profile::kAeadAes128Gcm, 1);  // 28 bytes, CM needs 30
  auto session = NewSrtpSession(config);
  ASSERT_FALSE(session.ok());
  EXPECT_THAT(session.error().message(), ::testing::HasSubstr("30-byte master key"));

  // The key now fits the profile, which leaves the window size as the only reason for a refusal.
  config.master = KeyFor(Profile::kAes128CmHmacSha1_80, 1);
  config.replay_window = 10;
  EXPECT_FALSE(NewSrtpSession(config).ok());
}


// An SRTCP trailer is the tag plus a 4-byte index word: 16 + 4 = 20 for GCM, and 10 + 4 = 14 for
// both SHA-1 profiles.
TEST(SrtpSessionConfig, EveryProfileHasItsSizes) {
  const struct {
    Profile profile;
    size_t key, salt, rtp_trailer, rtcp_trailer;
  } cases[] = {
      {Profile::kAes128CmHmacSha1_80, 16, 14, 10, 14},
      {Profile::kAes128CmHmacSha1_32, 16, 14, 4, 14},  // SRTCP keeps the 80-bit tag
      {Profile::kAeadAes128Gcm, 16, 12, 16, 20},
      {Profile::kAeadAes256Gcm, 32, 12, 16, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.profile));
    EXPECT_EQ(MasterKeyLength(c.profile), c.key);
    EXPECT_EQ(MasterSaltLength(c.profile), c.salt);
    EXPECT_EQ(RtpTrailerLength(c.profile), c.rtp_trailer);
    EXPECT_EQ(RtcpTrailerLength(c.profile), c.rtcp_trailer);
    // Buffer adds kMaxTrailerLength to each packet, so the constant has to cover the longest
    // trailer, 20 bytes.
    EXPECT_LE(c.rtcp_trailer, kMaxTrailerLength);
    // The largest case is AES-256 with 32 + 12 = 44 bytes.
    EXPECT_LE(c.key + c.salt, MasterKey::kMaxSize);
  }
  EXPECT_EQ(kDefaultProfiles.front(), Profile::kAeadAes128Gcm) << "GCM is offered and chosen first";
}

// Test only asks and Accept records, so asking about 37 leaves it new until it is accepted. With
// highest 100 and size 64 the window covers 37 to 100.
TEST(ReplayWindow, RemembersTheWindowBelowTheHighestIndex) {
  ReplayWindow w(64);
  EXPECT_EQ(w.Test(100), ReplayWindow::Check::kNew);
  w.Accept(100);
  EXPECT_EQ(w.Test(100), ReplayWindow::Check::kSeen);
  EXPECT_EQ(w.Test(37), ReplayWindow::Check::kNew);  // 63 behind: the window's last slot
  EXPECT_EQ(w.Test(36), ReplayWindow::Check::kTooOld);
  w.Accept(37);
  EXPECT_EQ(w.Test(37), ReplayWindow::Check::kSeen);

  // A window that is not a power of two keeps its size; a jump past the ring
  // forgets everything, a shorter one clears only the slots passed over.
  ReplayWindow v(100);
  for (uint64_t i = 0; i < 100; ++i) v.Accept(i);
  // The window now covers 51 to 150. 51 was accepted before the jump and must still be known, 50
  // is exactly 100 behind and falls out, and 120 was jumped over and never accepted.
  v.Accept(150);
  EXPECT_EQ(v.Test(51), ReplayWindow::Check::kSeen);
  EXPECT_EQ(v.Test(50), ReplayWindow::Check::kTooOld);
  EXPECT_EQ(v.Test(120), ReplayWindow::Check::kNew);
  v.Accept(150 + 128);
  // The window now covers 179 to 278. In a ring of 128 slots, 179 falls on the slot that 51 used,
  // so a mark left over from before the jump would show up here as seen.
  for (uint64_t i = 179; i < 278; ++i) EXPECT_EQ(v.Test(i), ReplayWindow::Check::kNew) << i;
  // 78 behind the highest: a late index marks its own slot and leaves its neighbour 199 new.
  v.Accept(200);
  EXPECT_EQ(v.Test(200), ReplayWindow::Check::kSeen);
  EXPECT_EQ(v.Test(199), ReplayWindow::Check::kNew);
}

// The ring against a plain model (every accepted index in a set) over long
// random runs: in order, reordered, repeated, small and large jumps, for rings
// inside the object and on the heap, and windows that are not a power of two.
TEST(ReplayWindow, AgreesWithAModelOverRandomRuns) {
  for (size_t size : {size_t{64}, size_t{100}, size_t{1000}, ReplayWindow::kInlineBits, size_t{1500}, size_t{4096}}) {
    SCOPED_TRACE(size);
    ReplayWindow w(size);
    std::set<uint64_t> accepted;
    // States the rule in its simplest form: above the highest is new, size or more behind is too
    // old, and anything between depends on whether it was accepted. The empty check has to come
    // first, since rbegin of an empty set cannot be read, and the order of the first two lines
    // keeps the subtraction from wrapping.
    auto model = [&](uint64_t index) {
      if (accepted.empty() || index > *accepted.rbegin()) return ReplayWindow::Check::kNew;
      if (*accepted.rbegin() - index >= size) return ReplayWindow::Check::kTooOld;
      return accepted.count(index) ? ReplayWindow::Check::kSeen : ReplayWindow::Check::kNew;
    };
    std::mt19937_64 rng(size);
    const uint64_t start = uint64_t{1} << 20;  // room to step back from the first index
    for (int step = 0; step < 20000; ++step) {
      const uint64_t highest = accepted.empty() ? start : *accepted.rbegin();
      uint64_t index;
      // Seven steps in ten move on by one; the other three split evenly between late, jumping and
      // repeated indexes.
      switch (rng() % 10) {
        case 0:  // behind, maybe outside the window
          // Reaches half a window past the edge: for size 64 the step back is 0 to 97, so both
          // kSeen or kNew and kTooOld come up.
          index = highest - rng() % (size + size / 2 + 2);
          break;
        case 1:  // a jump forward within the ring or past it
          // Leaves at least one index out. Usually the jump is 2 to 71; one time in eight it can
          // be nearly five windows, which clears the whole ring.
          index = highest + 2 + rng() % (rng() % 8 == 0 ? 5 * size : 70);
          break;
        case 2:  // repeated
          index = highest;
          break;
        default:  // in order
          index = highest + 1;
      }
      const auto want = model(index);
      ASSERT_EQ(w.Test(index), want) << "step " << step << " index " << index;
      // A sender may repeat what it sent; a receiver accepts only new ones.
      if (want == ReplayWindow::Check::kNew || (want == ReplayWindow::Check::kSeen && rng() % 2 == 0)) {
        w.Accept(index);
        accepted.insert(index);
      }
      // The set is not empty here even at step 0, because the first index is always new and so
      // accepted.
      ASSERT_EQ(w.highest(), *accepted.rbegin());
    }
    // Every index the window still covers agrees at the end, and moving the
    // window keeps it so.
    ReplayWindow moved = std::move(w);
    const uint64_t top = *accepted.rbegin();
    // Runs from just below the window to just above the highest, so all three answers are
    // compared. The min keeps the start from going below zero.
    for (uint64_t i = top - std::min<uint64_t>(top, size + 8); i <= top + 2; ++i) {
      ASSERT_EQ(moved.Test(i), model(i)) << i;
    }
  }
}

// An index is the rollover counter times 65536 plus the sequence number, and the estimate picks
// the cycle that lands nearest the highest index. After 65530, sequence 3 means 65539. After
// 65539, sequence 40000 would be 39997 ahead in the same cycle, more than half a cycle, so it is
// taken as 40000 from the cycle before.
TEST(ReplayWindow, EstimatesTheRolloverCounter) {
  auto at = [](uint64_t highest) {
    ReplayWindow w(64);
    w.Accept(highest);
    return w;
  };
  const uint64_t roc1 = uint64_t{1} << 16;
  const struct {
    const char* name;
    std::optional<uint64_t> highest;
    uint16_t seq;
    std::optional<uint64_t> index;
  } cases[] = {
      {"first packet", std::nullopt, 65000, 65000},
      {"wraps forward", 65530, 3, roc1 + 3},
      {"late before the wrap", roc1 + 3, 65530, 65530},
      {"ahead in the same cycle", roc1 + 3, 20000, roc1 + 20000},
      {"far behind after the wrap", roc1 + 3, 40000, 40000},
      {"no cycle before the first", 10, 40000, 40000},
      {"the counter is exhausted", (uint64_t{0xffffffff} << 16) | 65000, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    // No highest value means a window that has accepted nothing yet.
    ReplayWindow w = c.highest ? at(*c.highest) : ReplayWindow(64);
    EXPECT_EQ(EstimateIndex(w, c.seq), c.index) << c.name;
  }
}

TEST(SrtpSessionStreams, NewSsrcsBeyondTheCapAreRefusedAndCounted) {
  for (Profile profile : kProfiles) {
    SCOPED_TRACE(ToString(profile));
    SessionConfig config{profile, Direction::kOutbound, KeyFor(profile, 3)};
    config.max_streams = 3;
    auto out = NewSrtpSession(config);
    config.direction = Direction::kInbound;
    auto in = NewSrtpSession(config);
    ASSERT_TRUE(out.ok() && in.ok());

    std::vector<Buffer> sent;
    for (uint32_t ssrc = 1; ssrc <= 4; ++ssrc) {
      Buffer b(Rtp(7, 100, ssrc));
      EXPECT_EQ((*out)->ProtectRtp(b.span(), b.length), ssrc <= 3 ? Status::kOk : Status::kStreamLimit) << ssrc;
      // The refused fourth packet is stored too, but only the first three are delivered later.
      sent.push_back(b);
    }
    EXPECT_EQ((*out)->stats().streams, 3u);
    EXPECT_EQ((*out)->stats().stream_limit, 1u);

    // Forged packets of new SSRCs take no place: state comes with a packet that passed.
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) {
      Buffer forged(Rtp(9, 100, 1000 + i));
      // Keeps the 24-byte header so that the packet parses, and fills payload and tag with noise.
      // The 50 different SSRCs are far more than the cap of 3, so kAuthFail each time, and not
      // kStreamLimit, shows that none of them took a place.
      for (size_t at = 24; at < forged.bytes.size(); ++at) forged.bytes[at] = static_cast<uint8_t>(rng());
      forged.length += RtpTrailerLength(profile);
      EXPECT_EQ((*in)->UnprotectRtp(forged.span(), forged.length), Status::kAuthFail);
    }
    EXPECT_EQ((*in)->stats().streams, 0u);
    EXPECT_EQ((*in)->stats().auth_failed, 50u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*in)->UnprotectRtp(sent[i].span(), sent[i].length), Status::kOk);
    EXPECT_EQ((*in)->stats().streams, 3u);
    // A fourth SSRC is refused before any crypto; RTCP shares the streams.
    Buffer rtcp(Rtcp());
    // Makes the SSRC 0x11223399, which this sender has not used; it already holds streams 1 to 3.
    rtcp.bytes[7] = 0x99;
    EXPECT_EQ((*out)->ProtectRtcp(rtcp.span(), rtcp.length), Status::kStreamLimit);
    EXPECT_EQ((*out)->stats().stream_limit, 2u);
  }
}

// Our transform against libsrtp2, both ways: sender and receiver are given by
// the parameters.
struct InteropCase {
  Profile profile;
  bool ours_send;
};

// Both ends use seed 5 and so the same master key; ours_send decides which end is our session and
// which is libsrtp2.
class SrtpInterop : public ::testing::TestWithParam<InteropCase> {
 protected:
  Profile profile() const { return GetParam().profile; }
  std::unique_ptr<SrtpSession> out_ =
      Session(profile(), Direction::kOutbound, 5, true, GetParam().ours_send ? NewSrtpSession : NewLibSrtpSession);
  std::unique_ptr<SrtpSession> in_ =
      Session(profile(), Direction::kInbound, 5, true, GetParam().ours_send ? NewLibSrtpSession : NewSrtpSession);
};

INSTANTIATE_TEST_SUITE_P(BothWays, SrtpInterop,
                         ::testing::ValuesIn([] {
                           // Four profiles in two directions make eight cases.
                           std::vector<InteropCase> cases;
                           for (Profile p : kProfiles) {
                             cases.push_back({p, true});
                             cases.push_back({p, false});
                           }
                           return cases;
                         }()),
                         [](const auto& info) {
                           const char* way = info.param.ours_send ? "_OursToLibsrtp" : "_LibsrtpToOurs";
                           return Name(info.param.profile) + way;
                         });

// Keeps the plain packet beside the sealed one, so that delivery can be compared and the sealed
// bytes replayed later.
struct Sent {
  std::vector<uint8_t> plain;
  Buffer wire;
  bool rtcp;
};

TEST_P(SrtpInterop, WhatOneProtectsTheOtherUnprotectsAcrossRolloversAndReordering) {
  struct Run {
    uint32_t ssrc;
    uint16_t first;
    uint16_t step;
    int count;
    size_t payload;
  };
  // Each step stays below 32768, half a sequence cycle, so the receiver can tell a wrap from a
  // late packet. The 0x1003 run covers 399 * 20000 = 7980000 indexes and ends with the rollover
  // counter at 121.
  const Run runs[] = {
      {0x1001, 65530, 1, 40, 300},     // starts just before the wrap
      {0x1002, 45000, 1, 21000, 20},   // from mid-cycle across 65535 -> 0
      {0x1003, 100, 20000, 400, 60},   // a rollover every few packets: ROC climbs past 100
      // More SSRCs than a session keeps in itself or scans, each first seen
      // below the ones before it, every one with its own rollovers.
      {0x0f00, 65000, 1, 600, 40},
      {0x0e00, 64000, 301, 300, 40},
      {0x0d00, 63000, 601, 300, 40},
      {0x0c00, 62000, 901, 300, 40},
      {0x0b00, 61000, 1201, 300, 40},
      {0x0a00, 60000, 1501, 300, 40},
      {0x0900, 59000, 1801, 300, 40},
      {0x0800, 58000, 2101, 300, 40},
  };
  std::vector<Sent> sent;
  size_t longest = 0;
  for (const auto& r : runs) longest = std::max<size_t>(longest, r.count);
  // Takes one packet from each run in turn, so the streams are in use side by side and the
  // sessions switch SSRC from packet to packet. Shorter runs drop out as they end.
  for (size_t i = 0; i < longest; ++i) {
    for (const auto& r : runs) {
      if (i >= static_cast<size_t>(r.count)) continue;
      // The cast wraps modulo 65536: the run from 65530 sends 0 as its seventh packet.
      auto seq = static_cast<uint16_t>(r.first + i * r.step);
      Sent s{Rtp(seq, r.payload, r.ssrc), Buffer(Rtp(seq, r.payload, r.ssrc)), false};
      ASSERT_EQ(out_->ProtectRtp(s.wire.span(), s.wire.length), Status::kOk) << r.ssrc << " seq " << seq;
      sent.push_back(std::move(s));
      if (i % 100 == 0) {  // a receiver report now and then, from the same SSRC
        auto rtcp = Rtcp();
        rtcp[4] = static_cast<uint8_t>(r.ssrc >> 24), rtcp[5] = static_cast<uint8_t>(r.ssrc >> 16);
        rtcp[6] = static_cast<uint8_t>(r.ssrc >> 8), rtcp[7] = static_cast<uint8_t>(r.ssrc);
        Sent c{rtcp, Buffer(rtcp), true};
        ASSERT_EQ(out_->ProtectRtcp(c.wire.span(), c.wire.length), Status::kOk);
        sent.push_back(std::move(c));
      }
    }
  }
  // Reordered within the window: every 5th packet swaps with the one after it,
  // so that some packets of before a wrap arrive after it.
  std::vector<size_t> order(sent.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Gives 1, 0, 2, 3, 4, 6, 5, 7...; the i + 1 bound keeps the last swap inside the vector.
  for (size_t i = 0; i + 1 < order.size(); i += 5) std::swap(order[i], order[i + 1]);

  size_t delivered = 0;
  for (size_t k : order) {
    // Works on a copy, because the sealed bytes are needed again for the replays below.
    Buffer b = sent[k].wire;
    Status st = sent[k].rtcp ? in_->UnprotectRtcp(b.span(), b.length) : in_->UnprotectRtp(b.span(), b.length);
    ASSERT_EQ(st, Status::kOk) << "packet " << k;
    ASSERT_EQ(b.packet(), sent[k].plain) << "packet " << k;
    ++delivered;
  }
  EXPECT_EQ(delivered, sent.size());

  // Replays of RTP and RTCP, recent or long past, are refused and counted.
  const uint64_t replayed_before = in_->stats().replayed;
  // The three near the end are recent packets of the longest run; 0 is the first RTP packet of
  // 0x1001 and 3 the first RTCP packet of 0x1002.
  for (size_t k : {sent.size() - 1, sent.size() - 2, sent.size() - 40, size_t{0}, size_t{3}}) {
    Buffer b = sent[k].wire;
    Status st = sent[k].rtcp ? in_->UnprotectRtcp(b.span(), b.length) : in_->UnprotectRtp(b.span(), b.length);
    EXPECT_EQ(st, Status::kReplay) << "packet " << k;
  }
  EXPECT_EQ(in_->stats().replayed - replayed_before, 5u);

  // A tampered tag is refused, and refusing it spends nothing: the packet
  // itself still passes afterwards.
  for (bool rtcp : {false, true}) {
    // Both SSRCs are new to the sessions, so the tampered packet is the first the receiver sees of
    // each.
    Buffer b(rtcp ? Rtcp() : Rtp(12345, 100, 0x2002));
    ASSERT_EQ(rtcp ? out_->ProtectRtcp(b.span(), b.length) : out_->ProtectRtp(b.span(), b.length), Status::kOk);
    Buffer bad = b;
    // In SRTCP with GCM the 4-byte index word follows the tag, so the tag's last byte is the fifth
    // from the end. Elsewhere the tag comes last.
    bad.bytes[bad.length - (rtcp && IsAead(profile()) ? 5 : 1)] ^= 0x40;
    EXPECT_EQ(rtcp ? in_->UnprotectRtcp(bad.span(), bad.length) : in_->UnprotectRtp(bad.span(), bad.length),
              Status::kAuthFail);
    EXPECT_EQ(rtcp ? in_->UnprotectRtcp(b.span(), b.length) : in_->UnprotectRtp(b.span(), b.length), Status::kOk);
  }
}

TEST_P(SrtpInterop, TooShortPacketsAreRefusedByBoth) {
  Buffer good(Rtp(1, 0));
  ASSERT_EQ(out_->ProtectRtp(good.span(), good.length), Status::kOk);
  Buffer good_rtcp(Rtcp());
  ASSERT_EQ(out_->ProtectRtcp(good_rtcp.span(), good_rtcp.length), Status::kOk);
  // Cuts from one byte up to the whole trailer, which leaves just the 24-byte header.
  for (size_t cut = 1; cut <= RtpTrailerLength(profile()); ++cut) {
    std::vector<uint8_t> p = good.packet();
    p.resize(p.size() - cut);
    size_t length = p.size();
    EXPECT_NE(in_->UnprotectRtp(p, length), Status::kOk) << "cut " << cut;
  }
  for (size_t cut = 1; cut <= RtcpTrailerLength(profile()); ++cut) {
    std::vector<uint8_t> p = good_rtcp.packet();
    p.resize(p.size() - cut);
    size_t length = p.size();
    EXPECT_NE(in_->UnprotectRtcp(p, length), Status::kOk) << "cut " << cut;
  }
  // Also shows that the shortened copies left no mark in the replay state: the full packet with
  // the same index still passes.
  EXPECT_EQ(in_->UnprotectRtp(good.span(), good.length), Status::kOk) << "an empty payload is fine";
  EXPECT_EQ(in_->UnprotectRtcp(good_rtcp.span(), good_rtcp.length), Status::kOk);
}

}  // namespace
}  // namespace srtp
