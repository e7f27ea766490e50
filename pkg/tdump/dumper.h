#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dump/message.pb.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "configs/dump_kinds.h"

namespace tdump {

using Bytes = std::vector<uint8_t>;
using SessionUUID = std::array<uint8_t, 16>;

// The record format's value for a configured kind.
dump::MediaKind ToProtoKind(MediaKind kind);

// Packet records handed to a dumper. They own their bytes, so the dumper may keep
// them after the call returns.
struct PlainPacket {
  Bytes HeaderBytes;
  Bytes Payload;  // everything behind the header, padding included
  dump::MediaKind Kind = dump::MEDIA_KIND_UNKNOWN;
  dump::Direction Direction = dump::DIRECTION_UNKNOWN;
};

struct PaddingOnlyPacket {
  Bytes HeaderBytes;
  uint8_t Size = 0;  // the padding length, equal to the whole payload length
  dump::MediaKind Kind = dump::MEDIA_KIND_UNKNOWN;
  dump::Direction Direction = dump::DIRECTION_UNKNOWN;
};

// A packet the SFU sends whose payload is stored in another session's dump.
struct ForwardedPacket {
  Bytes HeaderBytes;
  dump::MediaKind Kind = dump::MEDIA_KIND_UNKNOWN;
  SessionUUID OriginalSessionID{};
  uint64_t OriginalPacketID = 0;
};

// Returned by the dump operations of a closed dumper: nothing more reaches its
// sink, so no record (and no packet ID) is handed out.
const base::Error& ErrDumperClosed();

// Dumper stores the records of one session. The dump operations are called from
// many media threads at once and never wait for the sink's I/O longer than the
// implementation says.
class Dumper {
 public:
  virtual ~Dumper() = default;
  // Stops the dumper and closes its sink.
  virtual base::Error Close() = 0;
  virtual base::Error DumpForwardedPacket(ForwardedPacket packet) = 0;
  virtual base::Error DumpPaddingOnlyPacket(PaddingOnlyPacket packet) = 0;
  // Returns the ID the record was stored under; 0 means no ID.
  virtual base::Result<uint64_t> DumpPlainPacket(PlainPacket packet) = 0;
  virtual base::Error DumpRTCPPacket(dump::Direction direction, std::span<const uint8_t> packet) = 0;
  virtual bool IsSupportForwardedPackets() const = 0;
};

}  // namespace tdump
