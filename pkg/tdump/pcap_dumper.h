#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "pkg/base/clock.h"
#include "pkg/tdump/activity.h"
#include "pkg/tdump/dumper.h"
#include "pkg/tdump/sink.h"

namespace tdump {

// Classic pcap framing: microsecond timestamps, version 2.4, Ethernet links.
inline constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
inline constexpr size_t kPcapFileHeaderSize = 24;
inline constexpr size_t kPcapRecordHeaderSize = 16;
inline constexpr size_t kMinEthernetFrame = 60;

// The 24-byte file header.
std::array<uint8_t, kPcapFileHeaderSize> PcapFileHeader();

// The synthetic Ethernet/IPv4/UDP frame around a UDP payload, between the SFU
// side and the participant side as the direction says. Padded with zeros to 60
// bytes; lengths and checksums filled in.
base::Error MakePcapFrame(dump::Direction direction, std::span<const uint8_t> udp_payload, Bytes& frame);

// PcapDumper writes a session's packets as a pcap capture of synthetic frames.
// Each record is built and written on the calling thread.
class PcapDumper final : public Dumper {
 public:
  // Writes the file header, unless the sink continues a file that has one.
  static base::Result<std::unique_ptr<PcapDumper>> NewPcapDumper(
      std::unique_ptr<StreamWriter> writer, const base::Clock& clock = base::SystemClock::Instance());

  base::Error Close() override;
  base::Error DumpForwardedPacket(ForwardedPacket packet) override;
  base::Error DumpPaddingOnlyPacket(PaddingOnlyPacket packet) override;
  base::Result<uint64_t> DumpPlainPacket(PlainPacket packet) override;
  base::Error DumpRTCPPacket(dump::Direction direction, std::span<const uint8_t> packet) override;
  bool IsSupportForwardedPackets() const override { return false; }

 private:
  PcapDumper(std::unique_ptr<StreamWriter> writer, const base::Clock& clock)
      : writer_(std::move(writer)), clock_(clock) {}
  base::Error writeRTPPacket(const Bytes& header, std::span<const uint8_t> payload, dump::Direction direction);
  base::Error writePcapPacket(const Bytes& frame);
  // The error of a failed write; a broken sink stops the dump (mu_ held).
  base::Error failedWrite(const base::Error& err);

  std::mutex mu_;  // keeps each record header with its frame, and guards broken_
  std::unique_ptr<StreamWriter> writer_;
  const base::Clock& clock_;
  Activity activity_;
  bool broken_ = false;  // the sink broke: nothing more is written
};

}  // namespace tdump
