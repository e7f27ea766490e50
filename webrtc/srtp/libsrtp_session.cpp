/*
 * Runs SRTP sessions on libsrtp. The factory starts the library, checks the key length and window,
 * builds one policy for RTP and RTCP, and hands the created context to a session object that owns
 * it. Each protect or unprotect call first checks the header and the lengths, then goes through
 * one shared step that runs the libsrtp function in place and turns its status into the session's
 * own.
 */
#include <srtp2/srtp.h>

#include <climits>
#include <mutex>

#include "webrtc/srtp/srtp_session.h"

namespace srtp {
namespace {

// srtp_init runs once per process, even when threads create sessions at the same time. Its status
// is kept, so a failed start is reported to later callers too and not retried.
srtp_err_status_t InitLibrary() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  return status;
}

Status FromLibrary(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_ok:
      return Status::kOk;
    // A repeated index and one too old for the window look the same to the caller.
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return Status::kReplay;
    case srtp_err_status_auth_fail:
      return Status::kAuthFail;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return Status::kBadParam;
    default:
      return Status::kFail;
  }
}

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// libsrtp trusts the header it is given, so a peer's CSRC count or extension
// length must be checked against the bytes that are really there.
bool RtpHeaderFits(std::span<const uint8_t> packet, size_t length) {
  if (length < 12 || length > packet.size()) return false;
  const uint8_t* p = packet.data();
  if ((p[0] >> 6) != 2) return false;
  // A first byte of 0x92 means two CSRCs and an extension, so header is 20. Bytes up to 24 must be
  // there before the extension length at offset 22 is read; a value of 3 words makes header 36.
  size_t header = 12 + 4 * static_cast<size_t>(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (length < header + 4) return false;
    header += 4 + 4 * static_cast<size_t>(Load16(p + header + 2));
  }
  return header <= length;
}

bool RtcpHeaderFits(std::span<const uint8_t> packet, size_t length) {
  return length >= 8 && length <= packet.size() && (packet[0] >> 6) == 2;
}

class LibSrtpSession final : public SrtpSession {
 public:
  LibSrtpSession(Profile profile, srtp_t session) : profile_(profile), session_(session) {}
  ~LibSrtpSession() override { srtp_dealloc(session_); }
  // A copy would free the same libsrtp context twice.
  LibSrtpSession(const LibSrtpSession&) = delete;
  LibSrtpSession& operator=(const LibSrtpSession&) = delete;

  Profile profile() const override { return profile_; }

  Status ProtectRtp(std::span<uint8_t> buffer, size_t& length) override {
    // The header check comes first and holds length to the buffer. The trailer is written behind
    // the packet, so 100 bytes with a 10-byte trailer need a buffer of 110.
    if (!RtpHeaderFits(buffer, length) || length + RtpTrailerLength(profile_) > buffer.size()) return Status::kBadParam;
    return Apply(srtp_protect, buffer, length);
  }

  Status ProtectRtcp(std::span<uint8_t> buffer, size_t& length) override {
    if (!RtcpHeaderFits(buffer, length) || length + RtcpTrailerLength(profile_) > buffer.size()) return Status::kBadParam;
    return Apply(srtp_protect_rtcp, buffer, length);
  }

  Status UnprotectRtp(std::span<uint8_t> buffer, size_t& length) override {
    if (!RtpHeaderFits(buffer, length) || length < 12 + RtpTrailerLength(profile_)) return Status::kBadParam;
    return Apply(srtp_unprotect, buffer, length);
  }

  Status UnprotectRtcp(std::span<uint8_t> buffer, size_t& length) override {
    if (!RtcpHeaderFits(buffer, length) || length < 8 + RtcpTrailerLength(profile_)) return Status::kBadParam;
    return Apply(srtp_unprotect_rtcp, buffer, length);
  }

 private:
  using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

  // libsrtp counts in int; protecting adds at most kMaxTrailerLength.
  Status Apply(Transform transform, std::span<uint8_t> buffer, size_t& length) {
    // Callers have already held length to the buffer size, so this bound keeps the cast below
    // lossless and leaves room for the trailer.
    if (buffer.size() > static_cast<size_t>(INT_MAX) - kMaxTrailerLength) return Status::kBadParam;
    int len = static_cast<int>(length);
    Status status = FromLibrary(transform(session_, buffer.data(), &len));
    // On failure the caller's length stays as it was.
    if (status == Status::kOk) length = static_cast<size_t>(len);
    return status;
  }

  const Profile profile_;
  srtp_t session_;
};

}  // namespace

base::Result<std::unique_ptr<SrtpSession>> NewLibSrtpSession(const SessionConfig& config) {
  if (srtp_err_status_t init = InitLibrary(); init != srtp_err_status_ok) {
    return base::Errorf("srtp: library init failed (status {})", static_cast<int>(init));
  }
  // libsrtp gets a bare pointer without a length, so a short key would be read past its end.
  // AES-128-GCM needs 16 + 12 = 28 bytes.
  size_t want = MasterKeyLength(config.profile) + MasterSaltLength(config.profile);
  if (config.master.size() != want) {
    return base::Errorf("srtp: {} needs a {}-byte master key and salt, got {}", ToString(config.profile), want,
                        config.master.size());
  }
  if (config.replay_window < 64 || config.replay_window > 0x8000) {
    return base::Errorf("srtp: replay window {} outside 64..32768", config.replay_window);
  }

  srtp_policy_t policy{};
  switch (config.profile) {
    case Profile::kAeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      break;
    case Profile::kAes128CmHmacSha1_80:
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      break;
  }
  // A wildcard policy lets one session serve SSRCs that are not known beforehand.
  policy.ssrc.type = config.direction == Direction::kInbound ? ssrc_any_inbound : ssrc_any_outbound;
  // libsrtp copies the key into its own context while creating the session.
  MasterKey key = config.master;
  policy.key = const_cast<unsigned char*>(key.bytes().data());
  policy.window_size = config.replay_window;
  policy.allow_repeat_tx = config.direction == Direction::kOutbound && config.allow_repeat_tx ? 1 : 0;
  policy.next = nullptr;

  srtp_t session = nullptr;
  if (srtp_err_status_t status = srtp_create(&session, &policy); status != srtp_err_status_ok) {
    return base::Errorf("srtp: create session failed (status {})", static_cast<int>(status));
  }
  return std::unique_ptr<SrtpSession>(std::make_unique<LibSrtpSession>(config.profile, session));
}

}  // namespace srtp
