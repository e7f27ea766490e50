#pragma once

// Mixed messages from the audio hub: one byte N, N complete RTP headers back
// to back, then one payload that all N share. Each header is one listener's
// packet, addressed by its mix SSRC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audiohub/pkg/udpconnectors/connector.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "rtp/rtp_packet.h"

namespace udpconnectors {

const base::Error& ErrNilMsg();         // "nill msg"
const base::Error& ErrInvalidMixedMsg();  // "invalid msg from audiohub!"
const base::Error& ErrMixedPayloadTooLarge();

// Where the parts of one mixed message lie.
struct MixedMessageLayout {
  size_t count = 0;
  std::array<uint32_t, 256> header_offset{};
  std::array<uint32_t, 256> header_size{};
  size_t payload_offset = 0;
};

// Checks every header of a message against its bounds. Fails with "nill msg"
// for an empty message, "invalid msg from audiohub!" when the headers end
// before N of them were read, or the packet library's error for a header cut
// short.
base::Error ParseMixedMessage(std::span<const uint8_t> message, MixedMessageLayout& layout);

// Fills `out` from one header of a parsed message. The padding bit is kept
// but not applied: the payload is the rest of the message, unshortened.
base::Error ReadMixedHeader(std::span<const uint8_t> message, const MixedMessageLayout& layout, size_t i,
                            rtp::Header& out);

// Parses one message and hands one packet per header to the writer of its
// SSRC on `connector`, inline and in header order, so every listener gets its
// packets in the order the hub sent them. Nothing is delivered unless every
// header parses. The payload is copied once into a pooled buffer that all
// packets of the message share. A header for an SSRC without a writer is
// dropped with a rate-limited warning; the others are still delivered. The
// writers' results are dropped.
base::Error ProcessMsgFromAudiohub(UDPConnector& connector, const logger::Logger& logger,
                                   std::span<const uint8_t> message);

// Packets dropped for an SSRC without a writer, process-wide.
uint64_t UnknownSSRCDrops();

}  // namespace udpconnectors
