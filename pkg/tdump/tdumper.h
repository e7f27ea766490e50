#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/tdump/dumper.h"
#include "pkg/tdump/sink.h"

namespace tdump {

// Appends the unsigned LEB128 varint of value to out.
void AppendVarint(uint64_t value, Bytes& out);

// TDumper stores a session's traffic as length-delimited dump records. The media
// threads build a record and hand it over without waiting; one record-writer
// thread serialises the queued records and appends each, behind its length, to
// the sink.
class TDumper final : public Dumper {
 public:
  static constexpr size_t kQueueCapacity = 2048;
  static constexpr std::chrono::milliseconds kDrainTimeout{3000};

  static std::unique_ptr<TDumper> NewTDumper(const logger::Logger& log, std::unique_ptr<StreamWriter> writer,
                                             const base::Clock& clock = base::SystemClock::Instance(),
                                             size_t queue_capacity = kQueueCapacity,
                                             std::chrono::milliseconds drain_timeout = kDrainTimeout);
  ~TDumper() override;

  base::Error Close() override;
  base::Error DumpForwardedPacket(ForwardedPacket packet) override;
  base::Error DumpPaddingOnlyPacket(PaddingOnlyPacket packet) override;
  base::Result<uint64_t> DumpPlainPacket(PlainPacket packet) override;
  base::Error DumpRTCPPacket(dump::Direction direction, std::span<const uint8_t> packet) override;
  bool IsSupportForwardedPackets() const override { return true; }

  struct State;

 private:
  TDumper(std::shared_ptr<State> state, const base::Clock& clock);
  base::Result<uint64_t> dumpRTPPacket(dump::MediaKind kind, dump::Direction direction, Bytes header,
                                       dump::RtpPacketPaylod payload);
  void Stamp(dump::BinaryMessage& msg) const;

  std::shared_ptr<State> state_;  // shared with the record-writer thread
  const base::Clock& clock_;
  std::thread thread_;
};

}  // namespace tdump
