#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/result.h"

namespace rtp::rtcp {

enum PacketType : uint8_t {
  kTypeSenderReport = 200,
  kTypeReceiverReport = 201,
  kTypeSourceDescription = 202,
  kTypeGoodbye = 203,
  kTypeApplicationDefined = 204,
  kTypeTransportSpecificFeedback = 205,
  kTypePayloadSpecificFeedback = 206,
  kTypeExtendedReport = 207,
};

// Feedback message types (the count field of RTPFB and PSFB packets).
inline constexpr uint8_t kFormatNack = 1;
inline constexpr uint8_t kFormatCCFB = 11;
inline constexpr uint8_t kFormatTWCC = 15;
inline constexpr uint8_t kFormatPLI = 1;
inline constexpr uint8_t kFormatFIR = 4;
inline constexpr uint8_t kFormatREMB = 15;

inline constexpr size_t kHeaderLength = 4;

struct CommonHeader {
  bool padding = false;
  uint8_t count = 0;  // report count, source count or feedback message type
  uint8_t type = 0;
  uint16_t length = 0;  // in 32-bit words minus one
};

// One packet of a compound, as it is on the wire.
struct PacketView {
  CommonHeader header;
  std::span<const uint8_t> bytes;  // the whole packet, padding included
  std::span<const uint8_t> body;   // after the 4-byte header, padding excluded
};

// Walks the packets of a compound without copying. Parse checks that the
// lengths chain exactly to the end of the datagram (a reduced-size compound
// of one feedback packet is fine).
class CompoundView {
 public:
  static base::Result<CompoundView> Parse(std::span<const uint8_t> datagram);

  class Iterator {
   public:
    const PacketView& operator*() const { return cur_; }
    const PacketView* operator->() const { return &cur_; }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return off_ == o.off_; }
    bool operator!=(const Iterator& o) const { return off_ != o.off_; }

   private:
    friend class CompoundView;
    Iterator(std::span<const uint8_t> d, size_t off);
    std::span<const uint8_t> data_;
    size_t off_;
    PacketView cur_;
  };
  Iterator begin() const { return Iterator(data_, 0); }
  Iterator end() const { return Iterator(data_, data_.size()); }
  size_t size() const { return count_; }

 private:
  std::span<const uint8_t> data_;
  size_t count_ = 0;
};

// Parses one packet's header and checks its length and padding.
base::Result<PacketView> ParsePacketView(std::span<const uint8_t> bytes);

// Writes a common header into out (at least 4 bytes); `size` is the whole
// packet size in bytes, a multiple of 4.
void WriteHeader(uint8_t* out, bool padding, uint8_t count, uint8_t type, size_t size);

}  // namespace rtp::rtcp
