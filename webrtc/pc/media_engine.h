#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor/stream_info.h"
#include "pkg/base/error.h"
#include "webrtc/sdp/attributes.h"
#include "webrtc/sdp/codec_map.h"

namespace webrtc {

enum class MediaKind { kAudio, kVideo };
std::string_view ToString(MediaKind kind);
// "audio"/"video" of an m-line; nothing for other media.
std::optional<MediaKind> MediaKindFromSdp(std::string_view media);

inline constexpr std::string_view kMidURI = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kRtpStreamIdURI = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kRepairedRtpStreamIdURI = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kAudioLevelURI = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view kAbsSendTimeURI = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

// What a codec is, independent of the payload type it is carried under.
struct RTPCodecCapability {
  std::string MimeType;  // "video/VP8", "audio/opus", "video/rtx"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
  std::vector<interceptor::RTCPFeedback> RTCPFeedback;
};

struct RTPCodecParameters {
  RTPCodecCapability Capability;
  uint8_t PayloadType = 0;
};

// The part of a MIME type after the slash ("VP8" of "video/VP8").
std::string_view CodecName(std::string_view mime_type);
bool IsRtxMime(std::string_view mime_type);

// The feedback that every video codec is registered with.
std::vector<interceptor::RTCPFeedback> DefaultVideoFeedback();

// A registered header extension; an empty direction list allows every
// direction, and a send-receive section takes an extension allowed for either
// of its halves.
struct HeaderExtension {
  std::string URI;
  MediaKind Kind = MediaKind::kAudio;
  std::vector<sdp::Direction> AllowedDirections;
  bool Allows(sdp::Direction direction) const;
};

// MediaEngine is the set of codecs and header extensions a peer connection may
// negotiate. It is filled before the connection is made and then only read, so
// several connections may share one.
class MediaEngine {
 public:
  // Fails when the MIME type's kind differs from kind or the payload type is out
  // of range. A codec registered again under its payload type replaces the old.
  base::Error RegisterCodec(RTPCodecParameters codec, MediaKind kind);
  // A later registration of the same URI and kind replaces its directions.
  base::Error RegisterHeaderExtension(std::string_view uri, MediaKind kind,
                                      std::vector<sdp::Direction> allowed_directions = {});
  // mid and rtp-stream-id for both kinds, repaired-rtp-stream-id for video.
  base::Error RegisterSimulcastExtensions();
  // Every audio and video codec the stack knows, with RTX for video, at the
  // payload types browsers use.
  base::Error RegisterDefaultCodecs();
  // Adds feedback to every codec of kind registered so far, once each; RTX
  // codecs carry none. Codecs registered later keep the feedback they bring.
  base::Error RegisterFeedback(interceptor::RTCPFeedback feedback, MediaKind kind);

  const std::vector<RTPCodecParameters>& Codecs(MediaKind kind) const {
    return kind == MediaKind::kAudio ? audio_ : video_;
  }
  const std::vector<HeaderExtension>& HeaderExtensions() const { return extensions_; }

  // The registered codec that an offered one may be answered with; RTX is
  // matched through the codec its apt names, which must itself match.
  const RTPCodecParameters* MatchCodec(MediaKind kind, const sdp::Codec& offered, const sdp::CodecMap& offer) const;
  const HeaderExtension* FindHeaderExtension(std::string_view uri, MediaKind kind) const;

 private:
  std::vector<RTPCodecParameters> audio_;
  std::vector<RTPCodecParameters> video_;
  std::vector<HeaderExtension> extensions_;
};

// A negotiated codec as the stack reports it to senders, receivers and tracks.
RTPCodecParameters FromSdpCodec(MediaKind kind, const sdp::Codec& codec);
// A codec's a=rtcp-fb lines as the chain's stream description takes them.
std::vector<interceptor::RTCPFeedback> ToFeedback(const std::vector<sdp::RtcpFeedback>& feedback);

}  // namespace webrtc
