#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "interceptor/interceptor.h"
#include "interceptor/logging.h"
#include "pkg/base/clock.h"
#include "pkg/base/repeating_task.h"

namespace gcc {

base::Error ErrUnknownSSRC();        // "unknown ssrc"
base::Error ErrPayloadTooLarge();    // a payload larger than the pacer's buffers
base::Error ErrPacerClosed();        // "pacer closed"
base::Error ErrPacerQueueFull();     // "pacer queue full"

// Pacer sits between the outgoing RTP streams of one peer connection and the
// estimator's per-stream writers; it is itself the streams' writer.
class Pacer : public interceptor::RTPWriter {
 public:
  virtual void AddStream(uint32_t ssrc, uint32_t rtxSSRC, std::shared_ptr<interceptor::RTPWriter> writer,
                         std::shared_ptr<interceptor::RTPWriter> rtxWriter) = 0;
  virtual base::Error Close() = 0;
  virtual void SetTargetBitrate(int64_t bitrate) = 0;
};

// NoOpPacer writes every packet at once, on the caller's thread, through the
// writer registered for its SSRC. Like the chain it sits in, it is confined to
// its connection's loop: streams are added and packets written there, so the
// per-packet path takes no lock.
class NoOpPacer final : public Pacer {
 public:
  void AddStream(uint32_t ssrc, uint32_t rtxSSRC, std::shared_ptr<interceptor::RTPWriter> writer,
                 std::shared_ptr<interceptor::RTPWriter> rtxWriter) override;
  base::Error Close() override { return {}; }
  void SetTargetBitrate(int64_t) override {}
  base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload,
                             interceptor::Attributes& attributes) override;

 private:
  // A connection sends a few streams: a scan of one small array finds the
  // writer faster than a hash lookup. Media streams come before any RTX one
  // of the same SSRC.
  struct Route {
    uint32_t ssrc;
    bool retransmission;
    std::shared_ptr<interceptor::RTPWriter> writer;
  };
  void Put(uint32_t ssrc, bool retransmission, std::shared_ptr<interceptor::RTPWriter> writer);
  std::vector<Route> routes_;
};

std::shared_ptr<NoOpPacer> NewNoOpPacer();

// LeakyBucketPacer queues packets and sends them every 5 ms on the scheduler,
// within a byte budget of 1.5 times the estimator's target rate. Payloads are
// copied into the slots of a ring of kMaxQueueLength entries of 1460 bytes,
// allocated once; a larger payload is refused, and a packet that finds the
// ring full is dropped and counted (droppedPackets) rather than queued.
class LeakyBucketPacer final : public Pacer, public std::enable_shared_from_this<LeakyBucketPacer> {
 public:
  static constexpr size_t kBufferSize = 1460;
  static constexpr base::Duration kPacingInterval = std::chrono::milliseconds(5);
  static constexpr double kFactor = 1.5;
  // 512 full-size packets: about 60 ms at the highest rate the estimator
  // allows (1.5 x 50 Mbit/s), far longer at the rates it usually paces.
  static constexpr size_t kMaxQueueLength = 512;
  // At most one warning about drops, and one about packets a tick could not
  // send, per this interval.
  static constexpr base::Duration kDropLogInterval = std::chrono::seconds(1);

  LeakyBucketPacer(base::Scheduler& scheduler, int64_t initialBitrate);
  ~LeakyBucketPacer() override;

  void AddStream(uint32_t ssrc, uint32_t rtxSSRC, std::shared_ptr<interceptor::RTPWriter> writer,
                 std::shared_ptr<interceptor::RTPWriter> rtxWriter) override;
  // Stops the pacing task and waits for a tick in progress; runs once, later
  // calls return no error and do nothing. Packets still queued are dropped.
  base::Error Close() override;
  void SetTargetBitrate(int64_t bitrate) override;
  base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload,
                             interceptor::Attributes& attributes) override;

  int64_t getTargetBitrate() const;
  size_t queueLength() const;
  // Packets refused because the queue was full, since construction.
  uint64_t droppedPackets() const { return dropped_.load(std::memory_order_relaxed); }
  // Starts the pacing task; NewLeakyBucketPacer does it.
  void Start();

 private:
  struct item {
    rtp::Header header;
    std::array<uint8_t, kBufferSize> payload;
    size_t size = 0;
    std::optional<uint32_t> rtxSSRC;
  };
  base::Duration Tick();
  void CountDrop();

  base::Scheduler& scheduler_;
  interceptor::LeveledLogger log_{"pacer"};
  const double f_ = kFactor;
  mutable std::mutex targetBitrateLock_;
  int64_t targetBitrate_;
  const base::Duration pacingInterval_ = kPacingInterval;
  mutable std::mutex qLock_;
  // The queue: qLen_ slots from qHead_ on, wrapping. The front slot stays
  // counted while a tick writes it, so Write never reuses it under the tick.
  std::vector<item> ring_;
  size_t qHead_ = 0;
  size_t qLen_ = 0;
  std::atomic<uint64_t> dropped_{0};
  // Drops not yet reported, and when the last report went out; under qLock_.
  uint64_t unreportedDrops_ = 0;
  std::optional<base::TimePoint> lastDropLog_;
  interceptor::LogLimiter noWriterLog_{kDropLogInterval};
  interceptor::LogLimiter writeErrorLog_{kDropLogInterval};
  std::shared_mutex writerLock_;
  std::unordered_map<uint32_t, std::shared_ptr<interceptor::RTPWriter>> ssrcToWriter_;
  std::unordered_map<uint32_t, std::shared_ptr<interceptor::RTPWriter>> ssrcRetransmissionToWriter_;
  base::TimePoint lastSend_{};
  // Held for a whole tick; Close takes it to wait for a tick in progress.
  std::mutex runLock_;
  std::atomic<std::thread::id> tickThread_{};
  std::atomic<bool> closed_{false};
  base::RepeatingTask task_;
};

std::shared_ptr<LeakyBucketPacer> NewLeakyBucketPacer(base::Scheduler& scheduler, int64_t initialBitrate);

}  // namespace gcc
