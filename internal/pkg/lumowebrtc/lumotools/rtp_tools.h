#pragma once

// Per-packet helpers of the forwarding path. None of them allocates: headers
// keep their fields inline and payloads are shared.

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/result.h"
#include "rtp/rtp_packet.h"

namespace lumotools {

// The traffic dump's reference to a received packet; the only header
// extension that survives forwarding.
inline constexpr uint8_t kDumpReferenceExtensionID = 42;

// A copy of the header (CSRCs, extensions and padding size included) that
// shares the payload and its buffer with the original.
inline rtp::Packet CloneRTP(const rtp::Packet& packet) { return packet.Clone(); }
// The same into a packet the caller keeps (a sender's reusable slot).
inline void CloneRTP(const rtp::Packet& packet, rtp::Packet& out) {
  out.header = packet.header;
  out.payload = packet.payload;
  out.buffer = packet.buffer;
}

// Removes every header extension but the first element 42, which is set again
// on a fresh block (the header picks the form that can carry it).
void EraseRTPExtension(rtp::Header& header);
// The same on a marshalled datagram, in place; returns its new size.
base::Result<size_t> EraseRTPExtension(std::span<uint8_t> datagram, size_t size);

// A packet that carries nothing but padding.
inline bool IsPaddingForSkip(const rtp::Packet& packet) { return rtp::IsPaddingOnly(packet.header, packet.payload); }

}  // namespace lumotools
