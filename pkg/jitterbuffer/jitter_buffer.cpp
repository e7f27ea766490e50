/*
 * Holds RTP packets in a ring of slots indexed by sequence number and hands them to a sink,
 * choosing the oldest timestamp first. PutPacket stores a packet and may release one at once;
 * releaseTick, run by a scheduler task, releases others over time. Both use releaseOneUnsafe under
 * mutex_ and call the sink after unlocking. lastReturnPacket_ records what left last, and the next
 * release is judged against it. NoopBuffer passes packets straight through.
 */
#include "pkg/jitterbuffer/jitter_buffer.h"

#include <chrono>
#include <cmath>

namespace jitterbuffer {

namespace {

// Idle pace of the release timer while nothing can be released.
constexpr base::Duration kIdleReleaseInterval = std::chrono::milliseconds(40);
// The largest size that fits the 16-bit bufferSize_. 65536 would be cast to 0, and the modulo in
// PutPacket would divide by zero.
constexpr int64_t kMaxSlots = 65535;

// Signed distance from `from` to `to` on the circle of 32-bit timestamps.
int64_t TimestampDistance(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }
// Works across the wrap: 0xFFFFFFFB against 5 gives a distance of -10, so it is older. This holds
// while the two are less than 2^31 apart.
bool IsOlder(uint32_t a, uint32_t b) { return TimestampDistance(a, b) < 0; }

}  // namespace

base::Result<std::unique_ptr<BaseJitterBuffer>> NewBaseJitterBuffer(const BaseJitterBuffer::Options& options,
                                                                    base::Scheduler& scheduler, PacketSink sink) {
  if (options.sizeInPackets < 1 || options.sizeInPackets > kMaxSlots) {
    return base::Errorf("jitter buffer size must be from 1 to {} packets, actual={}", kMaxSlots,
                        options.sizeInPackets);
  }
  // The rate is the divisor when timestamp spans are turned into milliseconds.
  if (options.clockRate == 0) return base::Error::New("jitter buffer clock rate must not be 0");
  std::unique_ptr<BaseJitterBuffer> jb(new BaseJitterBuffer(options, scheduler, std::move(sink)));
  // The constructor does not start the release task; it starts here, once the object is complete.
  jb->ChangeIsEnabled(options.isEnabled);
  return jb;
}

BaseJitterBuffer::BaseJitterBuffer(const Options& options, base::Scheduler& scheduler, PacketSink sink)
    : scheduler_(scheduler),
      sink_(std::move(sink)),
      maxDelayMS_(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(options.maxDelay).count())),
      frequency_(options.clockRate),
      ignoreOldPackets_(options.ignoreOldPackets),
      buffer_(static_cast<size_t>(options.sizeInPackets)),
      bufferSize_(static_cast<uint16_t>(options.sizeInPackets)) {}

// The release task captures this, so it has to be stopped before the members go away.
BaseJitterBuffer::~BaseJitterBuffer() { Close(); }

// Callers hold mutex_. Packets still stored are counted as discarded and do not reach the sink.
void BaseJitterBuffer::resetUnsafe() {
  for (Slot& slot : buffer_) {
    if (!slot.used) continue;
    slot.used = false;
    slot.packet.buffer.Reset();
    discarded_.fetch_add(1, std::memory_order_relaxed);
  }
  used_ = 0;
  // With no last packet recorded, the next release does not wait for a gap to fill.
  lastReturnPacket_.reset();
}

void BaseJitterBuffer::ChangeIsEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (enabled && !isEnabled_) {
    releaseTask_.Start(scheduler_, base::Duration::zero(), [this] { return releaseTick(); });
  } else if (!enabled && isEnabled_) {
    releaseTask_.Stop();
  }
  isEnabled_ = enabled;
  // Runs even when the state does not change, so a repeated enable also empties the buffer.
  resetUnsafe();
}

void BaseJitterBuffer::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  isEnabled_ = false;
  releaseTask_.Stop();
  resetUnsafe();
}

base::Error BaseJitterBuffer::PutPacket(rtp::Packet&& packet) {
  rtp::Packet evicted;
  rtp::Packet released;
  bool haveEvicted = false;
  bool haveReleased = false;
  {
    std::lock_guard lock(mutex_);
    if (!isEnabled_) {
      discarded_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    const uint16_t seq = packet.header.sequence_number;
    // With 64 slots, sequence numbers 6 and 70 share slot 6. A duplicate also lands on the slot of
    // its first copy.
    Slot& slot = buffer_[seq % bufferSize_];
    if (slot.used) {
      // The slot's packet leaves before its slot is reused, whatever the
      // release rule says, so a buffer too small for the reordering depth
      // still loses nothing.
      if (ignoreOldPackets_) {
        discarded_.fetch_add(1, std::memory_order_relaxed);
      } else {
        evicted = std::move(slot.packet);
        lastReturnPacket_ = Returned{evicted.header.sequence_number, evicted.header.timestamp};
        haveEvicted = true;
      }
      slot.packet.buffer.Reset();
    } else {
      // Counts only newly filled slots; replacing a packet leaves the number in use unchanged.
      ++used_;
    }
    slot.packet = std::move(packet);
    slot.used = true;
    haveReleased = releaseOneUnsafe(&released).has_value();
  }
  // The evicted packet goes first, because it was taken out before the released one was chosen.
  if (haveEvicted) sink_(evicted);
  if (haveReleased) sink_(released);
  return {};
}

// Needs mutex_ held. Returns nothing when the buffer is empty or must wait; otherwise moves one
// packet to *out and returns its timestamp gap to the previous one in milliseconds.
std::optional<double> BaseJitterBuffer::releaseOneUnsafe(rtp::Packet* out) {
  if (used_ == 0) return std::nullopt;
  Slot* candidate = nullptr;
  uint32_t maxTs = 0;
  size_t seen = 0;
  for (Slot& slot : buffer_) {
    if (!slot.used) continue;
    const uint32_t ts = slot.packet.header.timestamp;
    if (candidate == nullptr) {
      candidate = &slot;
      maxTs = ts;
    } else {
      if (IsOlder(ts, candidate->packet.header.timestamp)) candidate = &slot;
      if (IsOlder(maxTs, ts)) maxTs = ts;
    }
    if (++seen == used_) break;
  }
  const uint16_t seq = candidate->packet.header.sequence_number;
  const uint32_t ts = candidate->packet.header.timestamp;
  double gapMS = 0;
  if (lastReturnPacket_) {
    const uint32_t oldest = IsOlder(lastReturnPacket_->ts, ts) ? lastReturnPacket_->ts : ts;
    const double spanMS = static_cast<double>(TimestampDistance(maxTs, oldest)) / frequency_ * 1000;
    const bool follows = seq == static_cast<uint16_t>(lastReturnPacket_->seq + 1);
    // A gap in the numbering holds the packet back until the buffered span reaches the maximum
    // delay. At 90000 Hz, with seq 10 at 0 sent last, seq 12 at 3000 waiting and 9000 the newest,
    // the span is 100 ms: a 200 ms limit waits for seq 11, a 100 ms limit releases. The 16-bit
    // cast above lets 0 follow 65535.
    if (!follows && spanMS < maxDelayMS_) return std::nullopt;
    gapMS = static_cast<double>(TimestampDistance(ts, lastReturnPacket_->ts)) / frequency_ * 1000;
    // A packet older than the last one gives a negative gap, which must not become a negative
    // pause.
    if (gapMS < 0) gapMS = 0;
  }
  *out = std::move(candidate->packet);
  candidate->packet.buffer.Reset();
  candidate->used = false;
  --used_;
  lastReturnPacket_ = Returned{seq, ts};
  return gapMS;
}

base::Duration BaseJitterBuffer::releaseTick() {
  rtp::Packet released;
  // Packets of one frame (gap 0) leave back to back; then the timer waits
  // half the gap to the next frame, or the idle pace when nothing can go.
  for (;;) {
    std::optional<double> gapMS;
    {
      std::lock_guard lock(mutex_);
      // Checked again in each round, since the sink runs unlocked and the buffer may be disabled
      // meanwhile.
      if (!isEnabled_) return base::Duration::zero();
      gapMS = releaseOneUnsafe(&released);
    }
    if (!gapMS) return kIdleReleaseInterval;
    sink_(released);
    // A step of 3000 at 90000 Hz is 33.3 ms, so the pause is 16 ms. Gaps below 2 ms round down to
    // 0 and the loop goes on at once.
    const auto pause = std::chrono::milliseconds(static_cast<int64_t>(std::floor(*gapMS / 2)));
    if (pause.count() > 0) return pause;
  }
}

base::Error NoopBuffer::PutPacket(rtp::Packet&& packet) {
  // After closing, packets are counted as discarded and the caller still gets success.
  if (closed_.load(std::memory_order_acquire)) {
    discarded_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  sink_(packet);
  return {};
}

}  // namespace jitterbuffer
