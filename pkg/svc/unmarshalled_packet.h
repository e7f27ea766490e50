#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/svc/layer.h"
#include "rtp/rtp_packet.h"
#include "rtp/vp9.h"

namespace svc {

inline constexpr std::string_view kMimeTypeVP8 = "video/VP8";
inline constexpr std::string_view kMimeTypeVP9 = "video/VP9";
inline constexpr std::string_view kMimeTypeH264 = "video/H264";
inline constexpr std::string_view kMimeTypeH265 = "video/H265";
inline constexpr std::string_view kMimeTypeAV1 = "video/AV1";

// A track's video codec, resolved once from its MIME type so that the packet
// path compares no strings.
enum class Codec : uint8_t { Other, VP8, VP9, H264, H265, AV1 };

// Exact, case-sensitive match of the MIME types above; anything else is Other.
Codec CodecFromMimeType(std::string_view mime_type);

// The VP8 payload descriptor (RFC 7741) as the forwarding reads it. A field
// whose presence bit is clear stays zero.
struct VP8 {
  uint8_t FirstByte = 0;
  bool S = false;
  bool I = false;
  bool M = false;
  uint16_t PictureID = 0;
  bool L = false;
  uint8_t TL0PICIDX = 0;
  bool T = false;
  uint8_t TID = 0;
  bool Y = false;
  bool K = false;
  uint8_t KEYIDX = 0;
  int HeaderSize = 0;
  // The packet starts a keyframe: first packet of partition 0 whose VP8
  // payload header has the inverse key-frame bit clear.
  bool IsKeyFrame = false;

  // Fills the record from the start of an RTP payload. Errors: "packet is not
  // large enough", "invalid packet".
  base::Error Unmarshal(std::span<const uint8_t> payload);
};

// A received packet's parsed VP8 or VP9 descriptor; exactly the one matching
// MimeType is present. It refers to the packet's payload bytes, so it lives no
// longer than the packet it was made from.
struct UnmarshalledPacket {
  std::string_view MimeType;  // kMimeTypeVP8 or kMimeTypeVP9
  std::optional<rtp::Vp9Descriptor> VP9Packet;
  // The VP9 payload after its descriptor.
  std::span<const uint8_t> VP9Payload;
  std::optional<VP8> VP8Packet;

  // VP8: (0, TID); VP9: (SID, TID); otherwise (0, 0).
  svc::Layer Layer() const;
  // Whether the packet begins a keyframe. Fails with "unknown packet type" for
  // a record of neither codec.
  base::Result<bool> IsBeginKeyFrame() const;
};

// Parses the descriptor of a VP8 or VP9 packet. Any other MIME type fails with
// "unsupported mimeType %v"; a descriptor that does not parse with its error.
base::Result<UnmarshalledPacket> NewUnmarshalledPacket(const rtp::Packet& packet, std::string_view mime_type);
// The same for a codec already resolved; for a codec other than VP8 and VP9
// it fails with the sentinel ErrUnsupportedCodec() and allocates nothing.
base::Result<UnmarshalledPacket> NewUnmarshalledPacket(std::span<const uint8_t> payload, Codec codec);
const base::Error& ErrUnsupportedCodec();

// What the forwarding path needs of one received packet: the parsed
// descriptor when there is one, the layer to count it in, and whether it may
// start a stream for a subscriber that waits for a keyframe.
struct Inspection {
  std::optional<UnmarshalledPacket> Unmarshalled;
  svc::Layer Layer;
  bool KeyFrame = true;
};

// VP8 and VP9 packets whose descriptor parses give their layer and keyframe
// flag; one whose descriptor does not parse counts in the base layer and is no
// keyframe. Other codecs count in the base layer, with the keyframe flag from
// the H.264, H.265 or AV1 detector and true for any other codec, so that an
// unknown codec is never held back.
Inspection Inspect(const rtp::Packet& packet, Codec codec);

}  // namespace svc
