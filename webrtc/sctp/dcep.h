#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace sctp {

// SCTP payload protocol identifiers of WebRTC data channels (RFC 8831 8).
// The empty forms carry one ignored byte, since SCTP cannot send an empty message.
enum class Ppid : uint32_t {
  kDcep = 50,
  kString = 51,
  kBinary = 53,
  kStringEmpty = 56,
  kBinaryEmpty = 57,
};

// Channel types of DATA_CHANNEL_OPEN (RFC 8832 5.1); the high bit means unordered.
enum class ChannelType : uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};

constexpr uint8_t kDcepMessageAck = 0x02;
constexpr uint8_t kDcepMessageOpen = 0x03;
constexpr size_t kDcepOpenHeaderSize = 12;

// How a channel delivers its messages. At most one of the two limits is set.
struct Reliability {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  // Milliseconds.
  std::optional<uint16_t> max_packet_life_time;

  bool operator==(const Reliability&) const = default;
};

struct DcepOpen {
  Reliability reliability;
  uint16_t priority = 0;
  std::string label;
  std::string protocol;
};

std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open);
inline std::vector<uint8_t> EncodeDcepAck() { return {kDcepMessageAck}; }

// Parses a DATA_CHANNEL_OPEN; anything a peer sends is checked against its own
// length fields. The reliability parameter is 32 bits on the wire but channel
// options are 16 bits, so larger values are clamped.
base::Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> message);

}  // namespace sctp
