#pragma once

// Synthetic RTP packets for the video forwarding tests: VP8 and VP9 payload
// descriptors, H.264, H.265 and AV1 payloads from hex, padding-only packets.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rtp/rtp_packet.h"
#include "rtp/tests/hex.h"

namespace svc::testing {

using Bytes = std::vector<uint8_t>;

using rtp::testing::Hex;

// A VP8 payload: descriptor (RFC 7741), then a payload header whose inverse
// key-frame bit says `keyframe`, then filler.
struct Vp8 {
  bool s = true;
  uint8_t pid = 0;
  std::optional<uint16_t> picture_id;  // 15-bit form above 127
  std::optional<uint8_t> tl0;
  std::optional<uint8_t> tid;
  bool y = false;
  bool keyframe = false;
  size_t filler = 8;

  Vp8& Tid(uint8_t t) { return tid = t, *this; }
  Vp8& Sync() { return y = true, *this; }
  Vp8& Key() { return keyframe = true, *this; }
  Vp8& NoStart() { return s = false, *this; }

  Bytes Payload() const {
    Bytes b;
    const bool x = picture_id || tl0 || tid;
    b.push_back(static_cast<uint8_t>((x ? 0x80 : 0) | (s ? 0x10 : 0) | (pid & 0x07)));
    if (x) {
      b.push_back(static_cast<uint8_t>((picture_id ? 0x80 : 0) | (tl0 ? 0x40 : 0) | (tid || tl0 ? 0x20 : 0)));
      if (picture_id) {
        if (*picture_id > 0x7F) {
          b.push_back(static_cast<uint8_t>(0x80 | (*picture_id >> 8)));
          b.push_back(static_cast<uint8_t>(*picture_id));
        } else {
          b.push_back(static_cast<uint8_t>(*picture_id));
        }
      }
      if (tl0) b.push_back(*tl0);
      if (tid || tl0) b.push_back(static_cast<uint8_t>((tid.value_or(0) << 6) | (y ? 0x20 : 0)));
    }
    b.push_back(keyframe ? 0x00 : 0x01);
    b.insert(b.end(), filler, 0xAB);
    return b;
  }
};

// A VP9 payload in non-flexible mode (RFC 9628): descriptor with layer
// indices when sid or tid is given, then the first byte of the uncompressed
// header (a keyframe or an inter frame, profile 0), then filler.
struct Vp9 {
  bool p = true;  // inter-picture predicted
  bool b = true;  // start of a layer frame
  bool e = true;  // end of a layer frame
  bool u = false; // switching up point
  std::optional<uint8_t> sid;
  std::optional<uint8_t> tid;
  bool keyframe = false;
  size_t filler = 8;

  Vp9& Layer(uint8_t s, uint8_t t) { return sid = s, tid = t, *this; }
  // Flags as letters: "PBEU" sets all four, "" clears them.
  Vp9& Flags(std::string_view f) {
    auto has = [f](char c) { return f.find(c) != std::string_view::npos; };
    p = has('P'), b = has('B'), e = has('E'), u = has('U');
    return *this;
  }
  Vp9& Key() { return keyframe = true, p = false, *this; }

  Bytes Payload() const {
    Bytes out;
    const bool l = sid || tid;
    out.push_back(static_cast<uint8_t>((p ? 0x40 : 0) | (l ? 0x20 : 0) | (b ? 0x08 : 0) | (e ? 0x04 : 0)));
    if (l) {
      out.push_back(static_cast<uint8_t>((tid.value_or(0) << 5) | (u ? 0x10 : 0) | (sid.value_or(0) << 1)));
      out.push_back(0);  // TL0PICIDX
    }
    out.push_back(keyframe ? 0x80 : 0x84);  // frame marker, frame type key or inter
    out.insert(out.end(), filler, 0xCD);
    return out;
  }
};

struct Rtp {
  uint16_t seq = 1;
  uint32_t ts = 3000;
  uint32_t ssrc = 0x11223344;
  bool marker = false;
  uint8_t payload_type = 96;
  uint8_t padding = 0;  // padding bytes after the payload, count byte included

  // A parsed packet in a pooled buffer, as the receive path hands it on.
  rtp::Packet Packet(std::span<const uint8_t> payload) const {
    Bytes d = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type), static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), static_cast<uint8_t>(ssrc >> 24),
               static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    if (padding > 0) d[0] |= 0x20;
    d.insert(d.end(), payload.begin(), payload.end());
    if (padding > 0) {
      d.insert(d.end(), padding - 1u, 0);
      d.push_back(padding);
    }
    auto p = rtp::Packet::ParseCopy(d);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : rtp::Packet{};
  }
};

// A packet that carries only padding, as probes and padding senders send.
inline rtp::Packet PaddingOnly(uint16_t seq, uint8_t padding = 200) {
  Rtp r;
  r.seq = seq;
  r.padding = padding;
  return r.Packet({});
}

}  // namespace svc::testing
