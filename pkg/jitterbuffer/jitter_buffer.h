#pragma once

// Between reading a published video track and fanning its packets out, each
// encoding of a source passes a jitter buffer: it puts reordered packets back
// in order and holds a gap back for a bounded time. A pass-through takes its
// place when the buffer is switched off in the configuration.
//
// Packets are pushed, not pulled: a buffer hands every packet it lets go to
// the sink given at construction, in order, on the thread that put or
// released it, and never while holding its lock. PutPacket and the release
// timer run on the scheduler's thread (the publisher connection's loop), so
// the sink sees one packet at a time; ChangeIsEnabled and Close may come from
// any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/repeating_task.h"
#include "pkg/base/result.h"
#include "rtp/rtp_packet.h"

namespace jitterbuffer {

// Takes the packet (it may move it away). Set once; calling it allocates
// nothing.
using PacketSink = std::function<void(rtp::Packet& packet)>;

class JitterBuffer {
 public:
  virtual ~JitterBuffer() = default;
  // Called on every buffer of a source whenever the source is enabled or
  // disabled.
  virtual void ChangeIsEnabled(bool enabled) = 0;
  // Ends the buffer for good; later packets are dropped. Runs once.
  virtual void Close() = 0;
  // Never fails: a packet the buffer does not want is dropped and counted.
  virtual base::Error PutPacket(rtp::Packet&& packet) = 0;
  // Packets dropped: while disabled or closed, or emptied out by a change of
  // state.
  virtual uint64_t Discarded() const = 0;
};

// Reorders by sequence number into `sizeInPackets` slots (a packet goes to
// slot seq mod size) and releases the oldest packet by RTP timestamp when it
// follows the last one released, or when the buffered media spans maxDelay.
// Timestamps are compared as serial numbers, so frames stamped before the
// 32-bit wrap leave before those after it.
class BaseJitterBuffer final : public JitterBuffer {
 public:
  struct Options {
    base::Duration maxDelay{0};
    int64_t sizeInPackets = 0;  // 1 to 65535
    uint32_t clockRate = 90000;
    // When set, the packet in a slot that a new packet needs is dropped
    // instead of being handed out first.
    bool ignoreOldPackets = false;
    bool isEnabled = true;
  };

  ~BaseJitterBuffer() override;

  void ChangeIsEnabled(bool enabled) override;
  void Close() override;
  base::Error PutPacket(rtp::Packet&& packet) override;
  uint64_t Discarded() const override { return discarded_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<std::unique_ptr<BaseJitterBuffer>> NewBaseJitterBuffer(const Options&, base::Scheduler&,
                                                                             PacketSink);
  struct Slot {
    rtp::Packet packet;
    bool used = false;
  };
  struct Returned {
    uint16_t seq;
    uint32_t ts;
  };

  BaseJitterBuffer(const Options& options, base::Scheduler& scheduler, PacketSink sink);

  // Takes the oldest packet out when the release rule lets it go; returns the
  // gap to the previous released packet in milliseconds. Lock held.
  std::optional<double> releaseOneUnsafe(rtp::Packet* out);
  // Empties every slot and forgets the last released packet. Lock held.
  void resetUnsafe();
  // One run of the release timer; returns the delay to the next run.
  base::Duration releaseTick();

  base::Scheduler& scheduler_;
  const PacketSink sink_;
  const double maxDelayMS_;
  const double frequency_;
  const bool ignoreOldPackets_;

  // Guards the slots, lastReturnPacket_, isEnabled_ and closed_. Taken last:
  // nothing is called while it is held but the timer's Start/Stop and the
  // buffer pool's release of dropped packets.
  std::mutex mutex_;
  std::vector<Slot> buffer_;
  const uint16_t bufferSize_;
  size_t used_ = 0;
  std::optional<Returned> lastReturnPacket_;
  bool isEnabled_ = false;
  bool closed_ = false;
  base::RepeatingTask releaseTask_;
  std::atomic<uint64_t> discarded_{0};
};

// Fails for a slot count outside 1..65535 or a clock rate of 0; the
// configuration check refuses such values for an enabled buffer beforehand.
base::Result<std::unique_ptr<BaseJitterBuffer>> NewBaseJitterBuffer(const BaseJitterBuffer::Options& options,
                                                                    base::Scheduler& scheduler, PacketSink sink);

// The pass-through: every packet goes straight to the sink, whether the source
// is enabled or not, until Close.
class NoopBuffer final : public JitterBuffer {
 public:
  explicit NoopBuffer(PacketSink sink) : sink_(std::move(sink)) {}

  void ChangeIsEnabled(bool) override {}
  void Close() override { closed_.store(true, std::memory_order_release); }
  base::Error PutPacket(rtp::Packet&& packet) override;
  uint64_t Discarded() const override { return discarded_.load(std::memory_order_relaxed); }

 private:
  const PacketSink sink_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> discarded_{0};
};

}  // namespace jitterbuffer
