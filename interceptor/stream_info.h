#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace interceptor {

// The URI under which streams negotiate transport-wide sequence numbers.
inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct RTPHeaderExtension {
  std::string URI;
  int ID = 0;
};

struct RTCPFeedback {
  // As in the session description: "nack", "transport-cc", "ccm", ...
  std::string Type;
  // "pli", "fir", ...; empty when there is none.
  std::string Parameter;
};

// StreamInfo describes one RTP stream as negotiated; stages key their per-stream
// state by SSRC. Zero SSRCs and payload types mean "not negotiated".
struct StreamInfo {
  std::string ID;
  uint32_t SSRC = 0;
  uint32_t SSRCRetransmission = 0;
  uint32_t SSRCForwardErrorCorrection = 0;
  uint8_t PayloadType = 0;
  uint8_t PayloadTypeRetransmission = 0;
  uint8_t PayloadTypeForwardErrorCorrection = 0;
  std::vector<::interceptor::RTPHeaderExtension> RTPHeaderExtensions;
  std::string MimeType;
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
  std::vector<::interceptor::RTCPFeedback> RTCPFeedback;
};

// The ID under which a stream negotiated an extension, as 8 bits; 0 when absent.
inline uint8_t HeaderExtensionID(const StreamInfo& info, std::string_view uri) {
  for (const auto& ext : info.RTPHeaderExtensions) {
    if (ext.URI == uri) return static_cast<uint8_t>(ext.ID);
  }
  return 0;
}

}  // namespace interceptor
