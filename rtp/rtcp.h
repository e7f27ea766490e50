#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "rtp/bytes.h"
#include "rtp/rtcp_common.h"
#include "rtp/rtcp_twcc.h"

namespace rtp::rtcp {

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  // Cumulative packets lost: a signed 24-bit field on the wire.
  int32_t total_lost = 0;
  uint32_t last_sequence_number = 0;  // extended highest sequence number
  uint32_t jitter = 0;
  uint32_t last_sender_report = 0;
  uint32_t delay = 0;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;

  static base::Result<SenderReport> Unmarshal(const PacketView& p);
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    f(ssrc);
    for (const auto& r : reports) f(r.ssrc);
  }
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profile_extensions;

  static base::Result<ReceiverReport> Unmarshal(const PacketView& p);
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    for (const auto& r : reports) f(r.ssrc);
  }
};

enum SdesType : uint8_t {
  kSdesEnd = 0,
  kSdesCNAME = 1,
  kSdesName = 2,
  kSdesEmail = 3,
  kSdesPhone = 4,
  kSdesLocation = 5,
  kSdesTool = 6,
  kSdesNote = 7,
  kSdesPrivate = 8,
};

struct SourceDescriptionItem {
  uint8_t type = kSdesCNAME;
  std::string text;
};

struct SourceDescriptionChunk {
  uint32_t source = 0;
  std::vector<SourceDescriptionItem> items;
};

struct SourceDescription {
  std::vector<SourceDescriptionChunk> chunks;

  static base::Result<SourceDescription> Unmarshal(const PacketView& p);
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    for (const auto& c : chunks) f(c.source);
  }
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;

  static base::Result<Goodbye> Unmarshal(const PacketView& p);
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    for (uint32_t s : sources) f(s);
  }
};

// One generic NACK entry: a lost packet and a bitmap of the 16 after it.
struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_packets = 0;

  // Calls f(seq) for the packet id, then for each set bit from bit 0 up.
  template <typename F>
  void ForEach(F&& f) const {
    f(packet_id);
    for (int i = 0; i < 16; ++i) {
      if (lost_packets & (1u << i)) f(static_cast<uint16_t>(packet_id + i + 1));
    }
  }
  std::vector<uint16_t> PacketList() const;
};

// Packs sequence numbers into pairs in their order: a number more than 16
// after the open pair's id (modulo 2^16) opens a new pair.
std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> seqs);

struct TransportLayerNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;

  static base::Result<TransportLayerNack> Unmarshal(const PacketView& p);
  size_t MarshalSize() const { return kHeaderLength + 8 + 4 * nacks.size(); }
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    f(media_ssrc);
  }
};

struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;

  static base::Result<PictureLossIndication> Unmarshal(const PacketView& p);
  size_t MarshalSize() const { return kHeaderLength + 8; }
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    f(media_ssrc);
  }
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence_number = 0;
};

struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<FirEntry> fir;

  static base::Result<FullIntraRequest> Unmarshal(const PacketView& p);
  size_t MarshalSize() const { return kHeaderLength + 8 + 8 * fir.size(); }
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    for (const auto& e : fir) f(e.ssrc);
  }
};

// Receiver Estimated Maximum Bitrate, the "REMB" application-layer feedback.
struct ReceiverEstimatedMaximumBitrate {
  uint32_t sender_ssrc = 0;
  // Bits per second. The wire form is an 18-bit mantissa and a 6-bit
  // exponent, so large values lose their low bits; one that does not fit in
  // 64 bits reads as UINT64_MAX.
  uint64_t bitrate = 0;
  std::vector<uint32_t> ssrcs;

  static base::Result<ReceiverEstimatedMaximumBitrate> Unmarshal(const PacketView& p);
  size_t MarshalSize() const { return kHeaderLength + 16 + 4 * ssrcs.size(); }
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    for (uint32_t s : ssrcs) f(s);
  }
};

// Extended report blocks (RFC 3611).
struct ReceiverReferenceTimeReportBlock {
  uint64_t ntp_timestamp = 0;
};
struct DLRRReport {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t dlrr = 0;
};
struct DLRRReportBlock {
  std::vector<DLRRReport> reports;
};
// A block of a type this library does not read, kept so it can be written back.
struct UnknownReportBlock {
  uint8_t type = 0;
  uint8_t type_specific = 0;
  std::vector<uint8_t> body;
};
using ReportBlock = std::variant<ReceiverReferenceTimeReportBlock, DLRRReportBlock, UnknownReportBlock>;

inline constexpr uint8_t kXrBlockRRTR = 4;
inline constexpr uint8_t kXrBlockDLRR = 5;

struct ExtendedReport {
  uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> reports;

  static base::Result<ExtendedReport> Unmarshal(const PacketView& p);
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    f(sender_ssrc);
    for (const auto& r : reports) {
      if (const auto* d = std::get_if<DLRRReportBlock>(&r)) {
        for (const auto& e : d->reports) f(e.ssrc);
      }
    }
  }
};

// RFC 8888 congestion control feedback.
struct CCFeedbackMetricBlock {
  bool received = false;
  uint8_t ecn = 0;                   // 2 bits
  uint16_t arrival_time_offset = 0;  // 13 bits, 1/1024 s before the report timestamp
};
struct CCFeedbackReportBlock {
  uint32_t media_ssrc = 0;
  uint16_t begin_sequence = 0;
  std::vector<CCFeedbackMetricBlock> metric_blocks;
};
inline constexpr size_t kMaxCCFeedbackMetricBlocks = 16384;

struct CCFeedbackReport {
  uint32_t sender_ssrc = 0;
  std::vector<CCFeedbackReportBlock> report_blocks;
  uint32_t report_timestamp = 0;  // middle 32 bits of an NTP timestamp

  static base::Result<CCFeedbackReport> Unmarshal(const PacketView& p);
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    for (const auto& blk : report_blocks) f(blk.media_ssrc);
  }
};

// A packet of a type or feedback format that is not read here (APP, SLI,
// TMMBR, ...), or an application-layer feedback other than REMB. It passes
// through unchanged.
struct RawPacket {
  std::vector<uint8_t> bytes;  // the whole packet with its header

  uint8_t type() const { return bytes.size() > 1 ? bytes[1] : 0; }
  uint8_t count() const { return bytes.empty() ? 0 : bytes[0] & 0x1F; }
  size_t MarshalSize() const { return bytes.size(); }
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    // Feedback names its media source after the sender; other packets start
    // with the SSRC they are about.
    if ((type() == kTypeTransportSpecificFeedback || type() == kTypePayloadSpecificFeedback) && bytes.size() >= 12) {
      f(bytes::Load32(&bytes[8]));
    } else if (bytes.size() >= 8) {
      f(bytes::Load32(&bytes[4]));
    }
  }
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, TransportLayerNack,
                            PictureLossIndication, FullIntraRequest, ReceiverEstimatedMaximumBitrate, ExtendedReport,
                            TransportLayerCC, CCFeedbackReport, RawPacket>;

// Parses one packet into its typed form; unknown kinds become RawPacket.
base::Result<Packet> UnmarshalPacket(const PacketView& view);
// Parses a whole compound.
base::Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> datagram);
// The same into storage that the caller keeps from one compound to the next,
// for the receive path: it returns the first packets of storage, which then
// hold the compound. Storage grows to the longest compound seen and never
// shrinks, and a transport-wide feedback is parsed into a kept one, so a
// connection's steady flow of feedback allocates nothing. After an error the
// contents of storage are unspecified.
base::Result<std::span<const Packet>> UnmarshalInto(std::span<const uint8_t> datagram, std::vector<Packet>& storage);

size_t MarshalSize(const Packet& p);
base::Result<size_t> MarshalTo(const Packet& p, std::span<uint8_t> out);
size_t MarshalSize(std::span<const Packet> compound);
// Writes the packets one after another into out; returns the bytes written.
base::Result<size_t> MarshalCompound(std::span<const Packet> compound, std::span<uint8_t> out);
// The same into a new vector, for code off the packet path.
base::Result<std::vector<uint8_t>> Marshal(std::span<const Packet> compound);

// The SSRCs a packet is about (the media sources of feedback, the sources of
// reports), for dispatching a compound to streams. ForEachDestinationSSRC
// calls f(ssrc) for each in the same order, without making a list.
template <typename F>
void ForEachDestinationSSRC(const Packet& p, F&& f) {
  std::visit([&](const auto& x) { x.ForEachDestinationSSRC(f); }, p);
}
std::vector<uint32_t> DestinationSSRC(const Packet& p);
// Whether ssrc is among the SSRCs p is about.
bool IsAbout(const Packet& p, uint32_t ssrc);

}  // namespace rtp::rtcp
