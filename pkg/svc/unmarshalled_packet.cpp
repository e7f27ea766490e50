/*
 * Turns a received payload into the layer and keyframe facts that forwarding decides on. Inspect
 * is the widest entry point: for VP8 and VP9 it parses the descriptor through
 * NewUnmarshalledPacket and asks the record for its layer and keyframe flag, and for H.264, H.265
 * and AV1 it calls a detector on the whole payload. The functions keep no state between packets,
 * apart from the shared error objects.
 */
#include "pkg/svc/unmarshalled_packet.h"

#include "pkg/svc/keyframe.h"
#include "rtp/errors.h"
#include "rtp/vp8.h"

namespace svc {
namespace {

const base::Error& ErrUnknownPacketType() {
  static const base::Error e = base::Error::New("unknown packet type");
  return e;
}

// The first byte of a VP9 frame's uncompressed header: frame marker 0b10,
// then the profile bits; for profile 3 a reserved bit follows. A keyframe
// neither shows an existing frame nor has frame type 1.
bool IsVp9KeyFrameHeader(uint8_t b) {
  if ((b & 0xC0) != 0x80) return false;
  const bool profile3 = (b & 0x30) == 0x30;
  // Without the reserved bit the two flags are bits 3 and 2, so 0x80 is a keyframe and 0x84 is
  // not. In profile 3 they move down to bits 2 and 1, so 0xB0 is a keyframe and 0xB2 is not.
  return profile3 ? (b & 0x06) == 0 : (b & 0x0C) == 0;
}

}  // namespace

const base::Error& ErrUnsupportedCodec() {
  static const base::Error e = base::Error::New("unsupported codec");
  return e;
}

Codec CodecFromMimeType(std::string_view m) {
  if (m == kMimeTypeVP8) return Codec::VP8;
  if (m == kMimeTypeVP9) return Codec::VP9;
  if (m == kMimeTypeH264) return Codec::H264;
  if (m == kMimeTypeH265) return Codec::H265;
  if (m == kMimeTypeAV1) return Codec::AV1;
  return Codec::Other;
}

base::Error VP8::Unmarshal(std::span<const uint8_t> payload) {
  auto d = rtp::Vp8Descriptor::Parse(payload);
  // Returning here leaves the record with its earlier values, as nothing has been assigned yet.
  if (!d.ok()) return d.error();
  *this = VP8{};
  FirstByte = payload[0];
  S = d->s;
  I = d->i;
  M = d->m;
  PictureID = d->picture_id;
  L = d->l;
  TL0PICIDX = d->tl0_pic_idx;
  T = d->t;
  TID = d->tid;
  Y = d->y;
  K = d->k;
  KEYIDX = d->key_idx;
  HeaderSize = static_cast<int>(d->header_size);
  IsKeyFrame = d->is_keyframe;
  return {};
}

svc::Layer UnmarshalledPacket::Layer() const {
  if (MimeType == kMimeTypeVP8 && VP8Packet) return {0, VP8Packet->TID};
  if (MimeType == kMimeTypeVP9 && VP9Packet) return {VP9Packet->sid, VP9Packet->tid};
  return {};
}

base::Result<bool> UnmarshalledPacket::IsBeginKeyFrame() const {
  if (MimeType == kMimeTypeVP8) return VP8Packet && VP8Packet->IsKeyFrame;
  if (MimeType == kMimeTypeVP9) {
    // Only the packet that starts a layer frame holds the uncompressed header. In a later packet
    // the first byte is frame data and could look like a keyframe by chance.
    if (!VP9Packet || !VP9Packet->b || VP9Payload.empty()) return false;
    return IsVp9KeyFrameHeader(VP9Payload[0]);
  }
  return ErrUnknownPacketType();
}

base::Result<UnmarshalledPacket> NewUnmarshalledPacket(std::span<const uint8_t> payload, Codec codec) {
  UnmarshalledPacket u;
  switch (codec) {
    case Codec::VP8: {
      VP8 v;
      if (auto err = v.Unmarshal(payload)) return err;
      u.MimeType = kMimeTypeVP8;
      u.VP8Packet = v;
      return u;
    }
    case Codec::VP9: {
      auto d = rtp::Vp9Descriptor::Parse(payload);
      if (!d.ok()) return d.error();
      u.MimeType = kMimeTypeVP9;
      u.VP9Payload = payload.subspan(d->header_size);
      u.VP9Packet = *d;
      return u;
    }
    default:
      return ErrUnsupportedCodec();
  }
}

base::Result<UnmarshalledPacket> NewUnmarshalledPacket(const rtp::Packet& packet, std::string_view mime_type) {
  const Codec codec = CodecFromMimeType(mime_type);
  // Checked before the call so that the error names the MIME type, which the sentinel of the other
  // overload does not.
  if (codec != Codec::VP8 && codec != Codec::VP9) return base::Errorf("unsupported mimeType {}", mime_type);
  return NewUnmarshalledPacket(packet.payload, codec);
}

Inspection Inspect(const rtp::Packet& packet, Codec codec) {
  Inspection in;
  if (codec == Codec::VP8 || codec == Codec::VP9) {
    auto u = NewUnmarshalledPacket(packet.payload, codec);
    if (u.ok()) {
      in.Layer = u->Layer();
      auto key = u->IsBeginKeyFrame();
      in.KeyFrame = !key.ok() || *key;
      // The record is moved last, after its layer and keyframe flag have been read.
      in.Unmarshalled = std::move(*u);
    } else {
      // A descriptor that does not parse cannot start a picture; letting it
      // end a keyframe wait would resume a subscriber on garbage.
      in.KeyFrame = false;
    }
    return in;
  }
  // For a codec that matches none of these tests KeyFrame keeps its default of true.
  if (codec == Codec::H264) in.KeyFrame = IsH264KeyFrame(packet.payload);
  if (codec == Codec::H265) in.KeyFrame = IsH265KeyFrame(packet.payload);
  if (codec == Codec::AV1) in.KeyFrame = IsAV1KeyFrame(packet.payload);
  return in;
}

}  // namespace svc
