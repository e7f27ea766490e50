/*
 * Converts the DCEP open message between its struct and its wire form: a 12-byte header in
 * big-endian order, then the label and the protocol without terminators. Encoding and parsing
 * share the type constants and mirror each other's field offsets, so a layout change must be made
 * in both. The parser checks the size before it reads a field, because the Get helpers do no
 * bounds checks of their own.
 */
#include "webrtc/sctp/dcep.h"

#include <algorithm>

namespace sctp {
namespace {

// Combined with one of the types below: 0x81 is limited retransmits, unordered.
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kTypeReliable = 0x00;
constexpr uint8_t kTypeRexmit = 0x01;
constexpr uint8_t kTypeTimed = 0x02;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// The bytes 0x01 0x00 give 256. The caller must ensure that at + 1 is inside the span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) << 16 | Get16(b, at + 2);
}

}  // namespace

std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open) {
  const Reliability& r = open.reliability;
  uint8_t type = kTypeReliable;
  uint32_t parameter = 0;
  // If both limits are set, the retransmit limit wins and the lifetime is not sent. With neither,
  // the parameter stays 0.
  if (r.max_retransmits) {
    type = kTypeRexmit;
    parameter = *r.max_retransmits;
  } else if (r.max_packet_life_time) {
    type = kTypeTimed;
    parameter = *r.max_packet_life_time;
  }
  if (!r.ordered) type |= kUnorderedBit;

  std::vector<uint8_t> out;
  out.reserve(kDcepOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kDcepMessageOpen);
  out.push_back(type);
  Put16(out, open.priority);
  Put32(out, parameter);
  Put16(out, static_cast<uint16_t>(open.label.size()));
  Put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

base::Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> m) {
  if (m.size() < kDcepOpenHeaderSize) {
    return base::Errorf("dcep: open message of {} bytes, shorter than its {}-byte header", m.size(),
                        kDcepOpenHeaderSize);
  }
  if (m[0] != kDcepMessageOpen) return base::Errorf("dcep: message type {:#04x} is not an open", m[0]);

  const uint8_t type = m[1];
  DcepOpen open;
  open.priority = Get16(m, 2);
  const uint32_t parameter = Get32(m, 4);
  // Clamping keeps a large limit large: 65536 becomes 65535, where a plain cast would turn it into
  // 0.
  const uint16_t clamped = static_cast<uint16_t>(std::min<uint32_t>(parameter, UINT16_MAX));
  open.reliability.ordered = (type & kUnorderedBit) == 0;
  // The ordering bit is masked off so that each case covers both the ordered and the unordered
  // form.
  switch (type & ~kUnorderedBit) {
    case kTypeReliable:
      // The parameter of a reliable channel is ignored, whatever its value.
      break;
    case kTypeRexmit:
      open.reliability.max_retransmits = clamped;
      break;
    case kTypeTimed:
      open.reliability.max_packet_life_time = clamped;
      break;
    default:
      return base::Errorf("dcep: unknown channel type {:#04x}", type);
  }

  const size_t label_length = Get16(m, 8);
  const size_t protocol_length = Get16(m, 10);
  // Two 16-bit lengths plus the header reach at most 131082, so the sum cannot wrap in size_t.
  const size_t want = kDcepOpenHeaderSize + label_length + protocol_length;
  // The match must be exact, so trailing bytes are refused as well as missing ones. A 2-byte label
  // with an empty protocol needs 14 bytes.
  if (want != m.size()) {
    return base::Errorf("dcep: open message of {} bytes, but label ({}) and protocol ({}) need {}", m.size(),
                        label_length, protocol_length, want);
  }
  // The lengths were checked against the message size above, so both copies stay inside it.
  // Explicit lengths also preserve zero bytes in the text.
  const char* text = reinterpret_cast<const char*>(m.data()) + kDcepOpenHeaderSize;
  open.label.assign(text, label_length);
  open.protocol.assign(text + label_length, protocol_length);
  return open;
}

}  // namespace sctp
