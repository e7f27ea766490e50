/*
 * Checks packet headers and session configs before a session acts on them. The header checks take
 * the packet's length apart from its span, because the span may be a whole buffer with trailer
 * room after the packet.
 */
#include "webrtc/srtp/session_common.h"

namespace srtp {

size_t RtpHeaderLength(std::span<const uint8_t> packet, size_t length) {
  if (length < 12 || length > packet.size()) return 0;
  const uint8_t* p = packet.data();
  if ((p[0] >> 6) != 2) return 0;
  size_t header = 12 + 4 * static_cast<size_t>(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (length < header + 4) return 0;
    // The extension length counts 32-bit words after its own 4-byte header: without CSRCs, a value
    // of 2 gives 12 + 4 + 8 = 24.
    header += 4 + 4 * static_cast<size_t>(Load16(p + header + 2));
  }
  return header <= length ? header : 0;
}

bool RtcpHeaderFits(std::span<const uint8_t> packet, size_t length) {
  return length >= 8 && length <= packet.size() && (packet[0] >> 6) == 2;
}

base::Error ValidateConfig(const SessionConfig& config) {
  size_t want = MasterKeyLength(config.profile) + MasterSaltLength(config.profile);
  // Both lengths are 0 only for a value outside the enum.
  if (want == 0) return base::Errorf("srtp: unknown profile {}", static_cast<int>(config.profile));
  if (config.master.size() != want) {
    return base::Errorf("srtp: {} needs a {}-byte master key and salt, got {}", ToString(config.profile), want,
                        config.master.size());
  }
  if (config.replay_window < 64 || config.replay_window > kMaxReplayWindow) {
    return base::Errorf("srtp: replay window {} outside 64..{}", config.replay_window, kMaxReplayWindow);
  }
  if (config.max_streams == 0) return base::Error::New("srtp: max_streams must be at least 1");
  return {};
}

}  // namespace srtp
