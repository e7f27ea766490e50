// The SRTP and SRTCP transform (RFC 3711, AES-GCM per RFC 7714) on OpenSSL.
//
// With a key derivation rate of 0 the session keys do not depend on the packet
// index or the SSRC, so one set of keyed contexts per session serves every
// stream; what each SSRC needs of its own is its packet index and replay
// window. Contexts are made once, when the session is; a packet costs a fresh IV,
// the cipher and the tag, in place in the caller's buffer.

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "webrtc/srtp/replay_window.h"
#include "webrtc/srtp/session_common.h"
#include "webrtc/srtp/srtp_crypto.h"
#include "webrtc/srtp/srtp_session.h"

namespace srtp {
namespace {

constexpr size_t kRtcpHeader = 8;  // first header word and the sender's SSRC
constexpr uint32_t kEncryptedFlag = 0x80000000;
constexpr uint32_t kMaxRtcpIndex = 0x7fffffff;
constexpr size_t kGcmTag = 16;
constexpr size_t kRtcpCmTag = 10;

// The keyed contexts of one of RTP or RTCP.
struct Keys {
  std::optional<crypto::AesCm> cm;    // AES-CM profiles
  std::optional<crypto::AesGcm> gcm;  // AEAD profiles
  std::array<uint8_t, 14> salt{};     // 14 bytes for AES-CM, 12 for GCM
  std::optional<crypto::HmacSha1> mac;

  Keys() = default;
  Keys(Keys&&) = default;
  Keys& operator=(Keys&&) = default;
  ~Keys() { OPENSSL_cleanse(salt.data(), salt.size()); }
};

base::Result<Keys> MakeKeys(Profile profile, std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt,
                            bool rtcp) {
  using crypto::Label;
  const Label enc = rtcp ? Label::kRtcpEncryption : Label::kRtpEncryption;
  const Label auth = rtcp ? Label::kRtcpAuthentication : Label::kRtpAuthentication;
  const Label salt = rtcp ? Label::kRtcpSalt : Label::kRtpSalt;
  const size_t key_size = MasterKeyLength(profile);
  const size_t salt_size = MasterSaltLength(profile);

  std::array<uint8_t, 32> session_key{};
  std::array<uint8_t, crypto::HmacSha1::kSize> auth_key{};
  Keys keys;
  base::Error err;
  if (!crypto::DeriveKey(master_key, master_salt, enc, std::span(session_key).first(key_size)) ||
      !crypto::DeriveKey(master_key, master_salt, salt, std::span(keys.salt).first(salt_size))) {
    err = base::Error::New("srtp: key derivation failed");
  } else if (IsAead(profile)) {
    auto gcm = crypto::AesGcm::New(std::span(session_key).first(key_size));
    if (gcm.ok()) {
      keys.gcm = std::move(*gcm);
    } else {
      err = gcm.error();
    }
  } else if (!crypto::DeriveKey(master_key, master_salt, auth, auth_key)) {
    err = base::Error::New("srtp: key derivation failed");
  } else {
    auto cm = crypto::AesCm::New(std::span(session_key).first(key_size));
    if (cm.ok()) {
      keys.cm = std::move(*cm);
      keys.mac.emplace(auth_key);
    } else {
      err = cm.error();
    }
  }
  OPENSSL_cleanse(session_key.data(), session_key.size());
  OPENSSL_cleanse(auth_key.data(), auth_key.size());
  if (err) return err;
  return keys;
}

// What one SSRC needs of its own. An RTP packet reads the first cache line
// (SSRC, highest index) and the word of its bit.
struct alignas(64) Stream {
  Stream(uint32_t ssrc, size_t window) : ssrc(ssrc), rtp(window), rtcp(window) {}
  uint32_t ssrc;
  uint32_t next_rtcp_index = 0;  // outbound
  ReplayWindow rtp;              // highest index = rollover counter and highest sequence number
  ReplayWindow rtcp;             // inbound
};

class OpenSslSession final : public SrtpSession {
 public:
  OpenSslSession(const SessionConfig& config, Keys rtp, Keys rtcp)
      : rtp_tag_(RtpTrailerLength(config.profile)),
        profile_(config.profile),
        allow_repeat_tx_(config.direction == Direction::kOutbound && config.allow_repeat_tx),
        rtp_(std::move(rtp)),
        window_(config.replay_window),
        max_streams_(config.max_streams),
        rtcp_(std::move(rtcp)) {}

  Profile profile() const override { return profile_; }
  SessionStats stats() const override { return counters_.Snapshot(); }

  Status ProtectRtp(std::span<uint8_t> buffer, size_t& length) override {
    return counters_.Count(DoProtectRtp(buffer, length));
  }
  Status UnprotectRtp(std::span<uint8_t> buffer, size_t& length) override {
    return counters_.Count(DoUnprotectRtp(buffer, length));
  }
  Status ProtectRtcp(std::span<uint8_t> buffer, size_t& length) override {
    return counters_.Count(DoProtectRtcp(buffer, length));
  }
  Status UnprotectRtcp(std::span<uint8_t> buffer, size_t& length) override {
    return counters_.Count(DoUnprotectRtcp(buffer, length));
  }

 private:
  bool aead() const { return rtp_.gcm.has_value(); }

  // The stream of `ssrc`, or nullptr for one not seen yet. The last stream used
  // answers first: packets of one SSRC come in runs. The keys are searched
  // without touching the streams, by a scan while there are few.
  Stream* Find(uint32_t ssrc) {
    if (last_ != nullptr && last_->ssrc == ssrc) return last_;
    auto it = Position(ssrc);
    if (it == slots_.end() || it->ssrc != ssrc) return nullptr;
    last_ = it->stream;
    return last_;
  }
  bool full() const { return slots_.size() >= max_streams_; }

  struct Slot {
    uint32_t ssrc;
    Stream* stream;
  };
  // The first slot whose SSRC is not below `ssrc`.
  std::vector<Slot>::iterator Position(uint32_t ssrc) {
    constexpr size_t kScan = 8;
    if (slots_.size() <= kScan) {
      auto it = slots_.begin();
      while (it != slots_.end() && it->ssrc < ssrc) ++it;
      return it;
    }
    return std::lower_bound(slots_.begin(), slots_.end(), ssrc, [](const Slot& s, uint32_t v) { return s.ssrc < v; });
  }

  // Only once a packet of the SSRC has passed: a forged packet adds nothing.
  // The first streams live in the session itself, one pointer hop less for
  // the usual one or two SSRCs of a connection.
  Stream& Add(uint32_t ssrc) {
    Stream* stream;
    if (local_used_ < local_.size()) {
      stream = &local_[local_used_++].emplace(ssrc, window_);
    } else {
      stream = more_.emplace_back(std::make_unique<Stream>(ssrc, window_)).get();
    }
    slots_.insert(Position(ssrc), Slot{ssrc, stream});
    counters_.SetStreams(slots_.size());
    last_ = stream;
    return *stream;
  }

  // Looks the SSRC up; a new one is refused once the session is full. Until a
  // packet of it passes, `fresh_` stands in for its state.
  Status Lookup(uint32_t ssrc, Stream*& stream) {
    stream = Find(ssrc);
    if (stream == nullptr && full()) return Status::kStreamLimit;
    return Status::kOk;
  }
  Stream& Ensure(Stream* stream, uint32_t ssrc) { return stream != nullptr ? *stream : Add(ssrc); }

  // Where an RTP packet belongs: its stream (nullptr for a new SSRC), its packet
  // index and what the replay window says of it.
  struct Located {
    Stream* stream = nullptr;
    uint32_t ssrc = 0;
    uint64_t index = 0;
    ReplayWindow::Check check = ReplayWindow::Check::kNew;
  };
  Status Locate(const uint8_t* p, Located& at) {
    at.ssrc = Load32(p + 8);
    if (Status st = Lookup(at.ssrc, at.stream); st != Status::kOk) return st;
    const ReplayWindow& window = at.stream != nullptr ? at.stream->rtp : fresh_;
    const std::optional<uint64_t> index = EstimateIndex(window, Load16(p + 2));
    if (!index) return Status::kFail;
    at.index = *index;
    at.check = window.Test(at.index);
    return Status::kOk;
  }

  Status DoProtectRtp(std::span<uint8_t> buffer, size_t& length) {
    const size_t header = RtpHeaderLength(buffer, length);
    if (header == 0 || buffer.size() - length < rtp_tag_) return Status::kBadParam;
    uint8_t* p = buffer.data();
    Located at;
    if (Status st = Locate(p, at); st != Status::kOk) return st;
    if (at.check == ReplayWindow::Check::kTooOld || (at.check == ReplayWindow::Check::kSeen && !allow_repeat_tx_)) {
      return Status::kReplay;
    }
    std::span<uint8_t> payload(p + header, length - header);
    if (aead()) {
      std::span<uint8_t, kGcmTag> tag(p + length, kGcmTag);
      const auto iv = crypto::GcmIv(rtp_.salt, at.ssrc, at.index);
      if (!rtp_.gcm->Seal(iv, {p, header}, {}, payload, tag)) return Status::kFail;
    } else {
      if (!rtp_.cm->Apply(crypto::CmIv(rtp_.salt, at.ssrc, at.index), payload)) return Status::kFail;
      RtpTag(p, length, static_cast<uint32_t>(at.index >> 16), p + length);
    }
    // A sender that may repeat itself refuses only what is older than the
    // window, so which indices it sent need not be kept: one cache line less
    // per packet.
    ReplayWindow& window = Ensure(at.stream, at.ssrc).rtp;
    if (allow_repeat_tx_) {
      window.Advance(at.index);
    } else {
      window.Accept(at.index);
    }
    length += rtp_tag_;
    return Status::kOk;
  }

  Status DoUnprotectRtp(std::span<uint8_t> buffer, size_t& length) {
    if (length > buffer.size() || length < rtp_tag_) return Status::kBadParam;
    const size_t body = length - rtp_tag_;
    const size_t header = RtpHeaderLength(buffer, body);
    if (header == 0) return Status::kBadParam;
    uint8_t* p = buffer.data();
    Located at;
    if (Status st = Locate(p, at); st != Status::kOk) return st;
    if (at.check != ReplayWindow::Check::kNew) return Status::kReplay;
    std::span<uint8_t> payload(p + header, body - header);
    if (aead()) {
      std::span<const uint8_t, kGcmTag> tag(p + body, kGcmTag);
      const auto iv = crypto::GcmIv(rtp_.salt, at.ssrc, at.index);
      if (!rtp_.gcm->Open(iv, {p, header}, {}, payload, tag)) return Status::kAuthFail;
    } else {
      std::array<uint8_t, crypto::HmacSha1::kSize> want;
      RtpTag(p, body, static_cast<uint32_t>(at.index >> 16), want.data());
      if (!crypto::Equal({want.data(), rtp_tag_}, {p + body, rtp_tag_})) return Status::kAuthFail;
      if (!rtp_.cm->Apply(crypto::CmIv(rtp_.salt, at.ssrc, at.index), payload)) return Status::kFail;
    }
    Ensure(at.stream, at.ssrc).rtp.Accept(at.index);
    length = body;
    return Status::kOk;
  }

  Status DoProtectRtcp(std::span<uint8_t> buffer, size_t& length) {
    const size_t trailer = RtcpTrailerLength(profile_);
    if (!RtcpHeaderFits(buffer, length) || buffer.size() - length < trailer) return Status::kBadParam;
    uint8_t* p = buffer.data();
    const uint32_t ssrc = Load32(p + 4);
    Stream* stream;
    if (Status st = Lookup(ssrc, stream); st != Status::kOk) return st;
    const uint32_t index = stream != nullptr ? stream->next_rtcp_index : 0;
    // The index may not wrap under one key: beyond 2^31 packets the keys must change.
    if (index > kMaxRtcpIndex) return Status::kFail;
    std::array<uint8_t, 4> e_index;
    Store32(e_index.data(), kEncryptedFlag | index);
    std::span<uint8_t> body(p + kRtcpHeader, length - kRtcpHeader);
    if (aead()) {
      // Cipher text, tag, then E flag and index (RFC 7714 9.1).
      std::span<uint8_t, kGcmTag> tag(p + length, kGcmTag);
      const auto iv = crypto::GcmIv(rtcp_.salt, ssrc, index);
      if (!rtcp_.gcm->Seal(iv, {p, kRtcpHeader}, e_index, body, tag)) return Status::kFail;
      std::copy(e_index.begin(), e_index.end(), p + length + kGcmTag);
    } else {
      // Cipher text, E flag and index, then the tag over all before it.
      if (!rtcp_.cm->Apply(crypto::CmIv(rtcp_.salt, ssrc, index), body)) return Status::kFail;
      std::copy(e_index.begin(), e_index.end(), p + length);
      std::array<uint8_t, crypto::HmacSha1::kSize> tag;
      rtcp_.mac->Compute({p, length + 4}, {}, tag);
      std::copy(tag.begin(), tag.begin() + kRtcpCmTag, p + length + 4);
    }
    Ensure(stream, ssrc).next_rtcp_index = index + 1;
    length += trailer;
    return Status::kOk;
  }

  Status DoUnprotectRtcp(std::span<uint8_t> buffer, size_t& length) {
    const size_t trailer = RtcpTrailerLength(profile_);
    if (length > buffer.size() || length < kRtcpHeader + trailer || !RtcpHeaderFits(buffer, length)) {
      return Status::kBadParam;
    }
    uint8_t* p = buffer.data();
    const size_t body_end = length - trailer;
    const size_t e_at = aead() ? length - 4 : body_end;
    const uint32_t e_index = Load32(p + e_at);
    const bool encrypted = (e_index & kEncryptedFlag) != 0;
    const uint32_t index = e_index & kMaxRtcpIndex;
    const uint32_t ssrc = Load32(p + 4);
    Stream* stream;
    if (Status st = Lookup(ssrc, stream); st != Status::kOk) return st;
    const ReplayWindow& window = stream != nullptr ? stream->rtcp : fresh_;
    if (window.Test(index) != ReplayWindow::Check::kNew) return Status::kReplay;
    if (aead()) {
      std::span<const uint8_t, kGcmTag> tag(p + body_end, kGcmTag);
      std::span<const uint8_t> e_bytes(p + e_at, 4);
      const auto iv = crypto::GcmIv(rtcp_.salt, ssrc, index);
      // Unencrypted SRTCP authenticates the whole packet as AAD.
      bool ok = encrypted
                    ? rtcp_.gcm->Open(iv, {p, kRtcpHeader}, e_bytes, {p + kRtcpHeader, body_end - kRtcpHeader}, tag)
                    : rtcp_.gcm->Open(iv, {p, body_end}, e_bytes, {}, tag);
      if (!ok) return Status::kAuthFail;
    } else {
      std::array<uint8_t, crypto::HmacSha1::kSize> want;
      rtcp_.mac->Compute({p, body_end + 4}, {}, want);
      if (!crypto::Equal({want.data(), kRtcpCmTag}, {p + body_end + 4, kRtcpCmTag})) return Status::kAuthFail;
      if (encrypted &&
          !rtcp_.cm->Apply(crypto::CmIv(rtcp_.salt, ssrc, index), {p + kRtcpHeader, body_end - kRtcpHeader})) {
        return Status::kFail;
      }
    }
    Ensure(stream, ssrc).rtcp.Accept(index);
    length = body_end;
    return Status::kOk;
  }

  // HMAC-SHA1 over the packet and its rollover counter, cut to the profile's tag.
  void RtpTag(const uint8_t* packet, size_t length, uint32_t roc, uint8_t* out) const {
    std::array<uint8_t, 4> roc_bytes;
    Store32(roc_bytes.data(), roc);
    std::array<uint8_t, crypto::HmacSha1::kSize> mac;
    rtp_.mac->Compute({packet, length}, roc_bytes, mac);
    std::copy(mac.begin(), mac.begin() + rtp_tag_, out);
  }

  // What every RTP packet reads comes first, so that it shares cache lines.
  Stream* last_ = nullptr;
  const size_t rtp_tag_;
  const Profile profile_;
  const bool allow_repeat_tx_;
  Keys rtp_;
  const size_t window_;
  const size_t max_streams_;
  Keys rtcp_;
  // Every stream's SSRC, sorted, with where the stream lives.
  std::vector<Slot> slots_;
  std::array<std::optional<Stream>, 2> local_;
  size_t local_used_ = 0;
  std::vector<std::unique_ptr<Stream>> more_;
  // The state of a stream before its first packet.
  const ReplayWindow fresh_{1};
  StatusCounters counters_;
};

}  // namespace

base::Result<std::unique_ptr<SrtpSession>> NewSrtpSession(const SessionConfig& config) {
  if (auto err = ValidateConfig(config); err) return err;
  auto master = config.master.bytes();
  const size_t key_size = MasterKeyLength(config.profile);
  auto key = master.first(key_size);
  auto salt = master.subspan(key_size);
  auto rtp = MakeKeys(config.profile, key, salt, /*rtcp=*/false);
  if (!rtp.ok()) return rtp.error();
  auto rtcp = MakeKeys(config.profile, key, salt, /*rtcp=*/true);
  if (!rtcp.ok()) return rtcp.error();
  return std::unique_ptr<SrtpSession>(std::make_unique<OpenSslSession>(config, std::move(*rtp), std::move(*rtcp)));
}

}  // namespace srtp
