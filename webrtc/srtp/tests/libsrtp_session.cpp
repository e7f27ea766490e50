/*
 * Implements SrtpSession on libsrtp. The factory initialises the library, validates the config,
 * turns it into a policy and hands the created session to an object that owns it. Each packet
 * method first checks header and sizes, then goes through Apply, which calls the library in place,
 * translates its status and counts refusals.
 */
#include <srtp2/srtp.h>

#include <climits>
#include <mutex>

#include "webrtc/srtp/session_common.h"
#include "webrtc/srtp/tests/libsrtp_session.h"

namespace srtp {
namespace {

// The status is static so that later callers also see the result of the single attempt; a failed
// init is not retried.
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
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return Status::kReplay;
    case srtp_err_status_auth_fail:
      return Status::kAuthFail;
    case srtp_err_status_no_ctx:
      return Status::kStreamLimit;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return Status::kBadParam;
    // Failures without a cause of their own in Status, such as cipher errors or an expired key,
    // end here.
    default:
      return Status::kFail;
  }
}

// Sole owner of the libsrtp session: a copy would free it twice, hence the deleted copy
// operations.
class LibSrtpSession final : public SrtpSession {
 public:
  LibSrtpSession(Profile profile, srtp_t session) : profile_(profile), session_(session) {}
  ~LibSrtpSession() override { srtp_dealloc(session_); }
  LibSrtpSession(const LibSrtpSession&) = delete;
  LibSrtpSession& operator=(const LibSrtpSession&) = delete;

  Profile profile() const override { return profile_; }
  SessionStats stats() const override { return counters_.Snapshot(); }

  Status ProtectRtp(std::span<uint8_t> buffer, size_t& length) override {
    // The header check comes first and also proves length <= buffer.size(). With a 10-byte tag, a
    // 1200-byte packet needs a buffer of at least 1210.
    if (RtpHeaderLength(buffer, length) == 0 || length + RtpTrailerLength(profile_) > buffer.size()) {
      return counters_.Count(Status::kBadParam);
    }
    return Apply(srtp_protect, buffer, length);
  }

  Status ProtectRtcp(std::span<uint8_t> buffer, size_t& length) override {
    if (!RtcpHeaderFits(buffer, length) || length + RtcpTrailerLength(profile_) > buffer.size()) {
      return counters_.Count(Status::kBadParam);
    }
    return Apply(srtp_protect_rtcp, buffer, length);
  }

  Status UnprotectRtp(std::span<uint8_t> buffer, size_t& length) override {
    // The trailer comparison must precede the subtraction, which would wrap for a shorter packet.
    // The header has to fit in front of the tag: with a 10-byte tag, 21 bytes leave 11 and are
    // refused, while 22 can pass.
    if (length > buffer.size() || length < RtpTrailerLength(profile_) ||
        RtpHeaderLength(buffer, length - RtpTrailerLength(profile_)) == 0) {
      return counters_.Count(Status::kBadParam);
    }
    return Apply(srtp_unprotect, buffer, length);
  }

  Status UnprotectRtcp(std::span<uint8_t> buffer, size_t& length) override {
    // Requires the 8 header bytes plus a full trailer: 22 bytes with AES-CM, 28 with GCM.
    if (!RtcpHeaderFits(buffer, length) || length < 8 + RtcpTrailerLength(profile_)) {
      return counters_.Count(Status::kBadParam);
    }
    return Apply(srtp_unprotect_rtcp, buffer, length);
  }

 private:
  using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

  // libsrtp counts in int; protecting adds at most kMaxTrailerLength.
  Status Apply(Transform transform, std::span<uint8_t> buffer, size_t& length) {
    // Callers have checked that length is within the buffer, so this bound also makes the cast
    // below lossless.
    if (buffer.size() > static_cast<size_t>(INT_MAX) - kMaxTrailerLength) return counters_.Count(Status::kBadParam);
    int len = static_cast<int>(length);
    Status status = FromLibrary(transform(session_, buffer.data(), &len));
    // After a refusal the caller's length is unchanged, though the buffer's contents may not be.
    if (status == Status::kOk) length = static_cast<size_t>(len);
    return counters_.Count(status);
  }

  const Profile profile_;
  srtp_t session_;
  StatusCounters counters_;
};

}  // namespace

base::Result<std::unique_ptr<SrtpSession>> NewLibSrtpSession(const SessionConfig& config) {
  if (srtp_err_status_t init = InitLibrary(); init != srtp_err_status_ok) {
    return base::Errorf("srtp: library init failed (status {})", static_cast<int>(init));
  }
  // Must run before the policy is built: libsrtp gets the key as a bare pointer without a size, so
  // a short key would be read past its end.
  if (auto err = ValidateConfig(config); err) return err;

  // Zeroed so that policy fields not set below stay null or 0.
  srtp_policy_t policy{};
  switch (config.profile) {
    case Profile::kAeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      break;
    case Profile::kAeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
      break;
    case Profile::kAes128CmHmacSha1_80:
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      break;
    case Profile::kAes128CmHmacSha1_32:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
      // Only RTP gets the short tag; RTCP keeps 80 bits, matching the 10 bytes RtcpTrailerLength
      // counts.
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      break;
  }
  // A wildcard policy, since SSRCs are not known in advance; libsrtp sets up a stream when a new
  // one appears.
  policy.ssrc.type = config.direction == Direction::kInbound ? ssrc_any_inbound : ssrc_any_outbound;
  // libsrtp copies the key into its own context while creating the session.
  MasterKey key = config.master;
  // The pointer refers to the local copy, which must live until srtp_create returns and wipes
  // itself when this function ends.
  policy.key = const_cast<unsigned char*>(key.bytes().data());
  policy.window_size = config.replay_window;
  // Inbound sessions get 0 whatever the config says.
  policy.allow_repeat_tx = config.direction == Direction::kOutbound && config.allow_repeat_tx ? 1 : 0;
  policy.next = nullptr;

  srtp_t session = nullptr;
  if (srtp_err_status_t status = srtp_create(&session, &policy); status != srtp_err_status_ok) {
    return base::Errorf("srtp: create session failed (status {})", static_cast<int>(status));
  }
  return std::unique_ptr<SrtpSession>(std::make_unique<LibSrtpSession>(config.profile, session));
}

}  // namespace srtp
