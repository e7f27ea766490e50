/*
 * Passes outgoing RTP packets on to the writer registered for their SSRC, either at once or paced
 * through a fixed ring. In the paced case Write copies a packet into the ring and returns, and a
 * repeating Tick later takes packets from the front and hands them to their writers as far as the
 * elapsed time and target rate allow. The queue, the writers and the target rate each have their
 * own lock, and no two of these three are held together. Close refuses new packets first, then
 * stops the task, waits for a running tick and empties the queue.
 */
#include "interceptor/pkg/gcc/pacer.h"

#include <algorithm>

#include "interceptor/pkg/gcc/delay_based.h"

namespace gcc {

base::Error ErrUnknownSSRC() {
  static const base::Error e = base::Error::New("unknown ssrc");
  return e;
}
base::Error ErrPayloadTooLarge() {
  static const base::Error e = base::Errorf("payload larger than {} bytes", LeakyBucketPacer::kBufferSize);
  return e;
}
base::Error ErrPacerClosed() {
  static const base::Error e = base::Error::New("pacer closed");
  return e;
}
base::Error ErrPacerQueueFull() {
  static const base::Error e = base::Error::New("pacer queue full");
  return e;
}

// ---- NoOpPacer ----

std::shared_ptr<NoOpPacer> NewNoOpPacer() { return std::make_shared<NoOpPacer>(); }

// A route is keyed by SSRC and kind together, so adding the same stream again replaces its writer,
// while a media and an RTX route may share an SSRC. Write takes the first match, which makes the
// order of routes_ decide between them.
void NoOpPacer::Put(uint32_t ssrc, bool retransmission, std::shared_ptr<interceptor::RTPWriter> writer) {
  for (auto& r : routes_) {
    if (r.ssrc == ssrc && r.retransmission == retransmission) {
      r.writer = std::move(writer);
      return;
    }
  }
  routes_.push_back({ssrc, retransmission, std::move(writer)});
  // A media stream wins over an RTX stream that uses the same SSRC.
  std::stable_partition(routes_.begin(), routes_.end(), [](const Route& r) { return !r.retransmission; });
}

void NoOpPacer::AddStream(uint32_t ssrc, uint32_t rtxSSRC, std::shared_ptr<interceptor::RTPWriter> writer,
                          std::shared_ptr<interceptor::RTPWriter> rtxWriter) {
  Put(ssrc, false, std::move(writer));
  // An RTX SSRC of 0 means the stream has no retransmission stream, and rtxWriter is then ignored.
  if (rtxSSRC != 0) Put(rtxSSRC, true, std::move(rtxWriter));
}

base::Result<size_t> NoOpPacer::Write(rtp::Header& header, std::span<const uint8_t> payload,
                                      interceptor::Attributes& attributes) {
  for (const auto& r : routes_) {
    if (r.ssrc == header.ssrc) return r.writer->Write(header, payload, attributes);
  }
  return base::Error::WithCause(fmt::format("{}: {}", ErrUnknownSSRC().message(), header.ssrc), ErrUnknownSSRC());
}

// ---- LeakyBucketPacer ----

LeakyBucketPacer::LeakyBucketPacer(base::Scheduler& scheduler, int64_t initialBitrate)
    : scheduler_(scheduler), targetBitrate_(initialBitrate), ring_(kMaxQueueLength) {}

LeakyBucketPacer::~LeakyBucketPacer() { (void)Close(); }

std::shared_ptr<LeakyBucketPacer> NewLeakyBucketPacer(base::Scheduler& scheduler, int64_t initialBitrate) {
  // Start calls weak_from_this, which yields an empty pointer until a shared_ptr owns the pacer,
  // so it cannot run from the constructor.
  auto p = std::make_shared<LeakyBucketPacer>(scheduler, initialBitrate);
  p->Start();
  return p;
}

void LeakyBucketPacer::Start() {
  lastSend_ = scheduler_.clock().Now();
  // The task is a member of the pacer: a strong pointer in its callback would let the pacer keep
  // itself alive. The locked pointer holds it for the length of one tick.
  std::weak_ptr<LeakyBucketPacer> weak = weak_from_this();
  task_.Start(scheduler_, pacingInterval_, [weak]() -> base::Duration {
    auto self = weak.lock();
    if (!self) return base::Duration::zero();
    return self->Tick();
  });
}

void LeakyBucketPacer::AddStream(uint32_t ssrc, uint32_t rtxSSRC, std::shared_ptr<interceptor::RTPWriter> writer,
                                 std::shared_ptr<interceptor::RTPWriter> rtxWriter) {
  std::unique_lock lock(writerLock_);
  ssrcToWriter_[ssrc] = std::move(writer);
  if (rtxSSRC != 0) ssrcRetransmissionToWriter_[rtxSSRC] = std::move(rtxWriter);
}

void LeakyBucketPacer::SetTargetBitrate(int64_t bitrate) {
  std::lock_guard lock(targetBitrateLock_);
  // A rate of 1000000 is stored as 1500000, which lets the queue drain faster than the estimate
  // alone would.
  targetBitrate_ = TruncToInt64(static_cast<double>(bitrate) * f_);
}

int64_t LeakyBucketPacer::getTargetBitrate() const {
  std::lock_guard lock(targetBitrateLock_);
  return targetBitrate_;
}

size_t LeakyBucketPacer::queueLength() const {
  std::lock_guard lock(qLock_);
  return qLen_;
}

void LeakyBucketPacer::CountDrop() {
  // Called with qLock_ held. A sender outrunning its budget drops every
  // packet for a while: report the sum now and then, not each one.
  dropped_.fetch_add(1, std::memory_order_relaxed);
  ++unreportedDrops_;
  const base::TimePoint now = scheduler_.clock().Now();
  // The first drop is logged at once. If 300 more follow within the interval they are only
  // counted, and the next drop after it reports 301.
  if (lastDropLog_ && now - *lastDropLog_ < kDropLogInterval) return;
  log_.Warnf("queue full ({} packets), dropped {} packets, {} in total", kMaxQueueLength, unreportedDrops_,
             dropped_.load(std::memory_order_relaxed));
  unreportedDrops_ = 0;
  lastDropLog_ = now;
}

base::Result<size_t> LeakyBucketPacer::Write(rtp::Header& header, std::span<const uint8_t> payload,
                                             interceptor::Attributes& attributes) {
  if (payload.size() > kBufferSize) return ErrPayloadTooLarge();
  // closed_ is tested under the lock that Close sets it under, so a packet is either queued before
  // Close, which then discards it, or refused.
  std::lock_guard lock(qLock_);
  // After Close nobody would ever send it.
  if (closed_.load(std::memory_order_acquire)) return ErrPacerClosed();
  if (qLen_ == ring_.size()) {
    CountDrop();
    return ErrPacerQueueFull();
  }
  // The first free slot lies qLen_ places after the head, wrapping at the end: head 510 with 3
  // queued gives 513 % 512 = 1.
  item& it = ring_[(qHead_ + qLen_) % ring_.size()];
  ++qLen_;
  it.header = header;
  std::copy(payload.begin(), payload.end(), it.payload.begin());
  it.size = payload.size();
  it.rtxSSRC = attributes.rtx_ssrc;
  // This is the size of the queued packet, not of a sent one: an error from the later write is
  // logged by Tick and does not reach this caller.
  return header.MarshalSize() + payload.size();
}

base::Duration LeakyBucketPacer::Tick() {
  std::lock_guard run(runLock_);
  if (closed_.load(std::memory_order_acquire)) return base::Duration::zero();
  tickThread_.store(std::this_thread::get_id());
  const base::TimePoint now = scheduler_.clock().Now();
  const double elapsedMs = static_cast<double>(Millis(now - lastSend_));
  // Milliseconds times bits per second over 8000 gives bytes: 5 ms at 8000000 bit/s allow 5000. If
  // the result truncates to 0, lastSend_ stays put, so the time adds up until a byte is due.
  int64_t budget = TruncToInt64(elapsedMs * static_cast<double>(getTargetBitrate()) / 8000.0);
  std::unique_lock q(qLock_);
  while (qLen_ > 0 && budget > 0) {
    // The front slot stays counted in qLen_ until it is written, so Write
    // cannot reuse it while the lock is released.
    item& next = ring_[qHead_];
    // The writer runs without the queue lock, so it may call Write or Close on this pacer without
    // blocking on itself, and senders need not wait for it.
    q.unlock();
    std::shared_ptr<interceptor::RTPWriter> writer;
    {
      // The lock covers the lookup alone; the copied shared_ptr keeps the writer alive if
      // AddStream replaces it during the write. Media streams are searched before RTX ones.
      std::shared_lock lock(writerLock_);
      if (auto w = ssrcToWriter_.find(next.header.ssrc); w != ssrcToWriter_.end()) {
        writer = w->second;
      } else if (auto r = ssrcRetransmissionToWriter_.find(next.header.ssrc);
                 r != ssrcRetransmissionToWriter_.end()) {
        writer = r->second;
      }
    }
    // Both failures repeat for every packet of a stream while they last: one
    // line per interval each.
    if (!writer) {
      if (noWriterLog_.Allow(now)) log_.Warnf("no writer found for ssrc: {}", next.header.ssrc);
    } else {
      interceptor::Attributes attributes;
      attributes.rtx_ssrc = next.rtxSSRC;
      auto n = writer->Write(next.header, std::span<const uint8_t>(next.payload.data(), next.size), attributes);
      if (!n.ok() && writeErrorLog_.Allow(now)) log_.Errorf("failed to write packet: {}", n.error());
      lastSend_ = now;
      // A failed write uses no budget, but its packet still leaves the queue below and is not
      // tried again.
      budget -= n.ok() ? static_cast<int64_t>(*n) : 0;
    }
    q.lock();
    // A Close from inside the write has emptied the queue already.
    if (closed_.load(std::memory_order_acquire)) break;
    // Past the check above the queue still holds the packet just handled, so qLen_ is at least 1
    // and cannot wrap below zero.
    qHead_ = (qHead_ + 1) % ring_.size();
    --qLen_;
  }
  q.unlock();
  // Without this reset, a later Close on this same thread would take itself for a call from inside
  // a tick and skip the wait.
  tickThread_.store(std::thread::id{});
  return pacingInterval_;
}

base::Error LeakyBucketPacer::Close() {
  {
    std::lock_guard q(qLock_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  }
  task_.Stop();
  // Wait for a tick running on another thread; a tick that closes its own
  // pacer (a writer calling back) must not wait for itself.
  if (tickThread_.load() != std::this_thread::get_id()) {
    // Taken and released at once, just to wait. The running tick sees closed_ after its current
    // packet and stops there.
    std::lock_guard run(runLock_);
  }
  std::lock_guard q(qLock_);
  qHead_ = 0;
  qLen_ = 0;
  return {};
}

}  // namespace gcc
