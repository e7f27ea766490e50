// Untrusted SRTP and SRTCP: unprotecting must never read or write outside the
// datagram, and whatever protecting accepts, unprotecting gives back as it was.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/srtp/srtp_session.h"

namespace {

constexpr srtp::Profile kProfiles[] = {srtp::Profile::kAeadAes128Gcm, srtp::Profile::kAeadAes256Gcm,
                                       srtp::Profile::kAes128CmHmacSha1_80, srtp::Profile::kAes128CmHmacSha1_32};

std::unique_ptr<srtp::SrtpSession> Make(srtp::Profile profile, srtp::Direction direction) {
  std::array<uint8_t, srtp::MasterKey::kMaxSize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  srtp::SessionConfig config;
  config.profile = profile;
  config.direction = direction;
  config.max_streams = 8;
  const size_t k = srtp::MasterKeyLength(profile);
  config.master.Assign(std::span(key).first(k), std::span(key).subspan(k, srtp::MasterSaltLength(profile)));
  auto session = srtp::NewSrtpSession(config);
  if (!session.ok()) __builtin_trap();
  return std::move(session).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const srtp::Profile profile = kProfiles[data[0] % 4];
  const bool rtcp = (data[0] & 4) != 0;
  std::span<const uint8_t> packet(data + 1, size - 1);

  // Long-lived inbound sessions, so that streams and windows carry state across inputs.
  static std::array<std::unique_ptr<srtp::SrtpSession>, 4> inbound;
  auto& in = inbound[data[0] % 4];
  if (!in) in = Make(profile, srtp::Direction::kInbound);
  std::vector<uint8_t> exact(packet.begin(), packet.end());  // no slack for ASan to hide in
  size_t length = exact.size();
  (void)(rtcp ? in->UnprotectRtcp(exact, length) : in->UnprotectRtp(exact, length));
  if (length > exact.size()) __builtin_trap();

  // Round trip through fresh sessions.
  auto out = Make(profile, srtp::Direction::kOutbound);
  auto back = Make(profile, srtp::Direction::kInbound);
  std::vector<uint8_t> buffer(packet.begin(), packet.end());
  buffer.resize(packet.size() + srtp::kMaxTrailerLength);
  length = packet.size();
  if ((rtcp ? out->ProtectRtcp(buffer, length) : out->ProtectRtp(buffer, length)) != srtp::Status::kOk) return 0;
  if ((rtcp ? back->UnprotectRtcp(buffer, length) : back->UnprotectRtp(buffer, length)) != srtp::Status::kOk ||
      length != packet.size() || !std::equal(packet.begin(), packet.end(), buffer.begin())) {
    __builtin_trap();
  }
  return 0;
}
