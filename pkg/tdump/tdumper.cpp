#include "pkg/tdump/tdumper.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "pkg/tdump/activity.h"

namespace tdump {

void AppendVarint(uint64_t value, Bytes& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Lock order: mu (ID counter, hand-over, closed) before queue_mu (queue and the
// signals of the record-writer thread). The thread takes queue_mu only, so a
// Close that holds mu while it waits does not stop it from draining.
struct TDumper::State {
  logger::Logger log;
  std::unique_ptr<StreamWriter> writer;
  size_t capacity;
  std::chrono::milliseconds drain_timeout;
  Activity activity;  // ends once the sink is closed

  std::mutex mu;
  uint64_t counter = 0;
  bool closed = false;
  // Set by the record writer once the sink broke: the dump has stopped, and
  // later records are refused as by a closed dumper.
  std::atomic<bool> broken{false};

  std::mutex queue_mu;
  std::condition_variable queue_cv;   // a record or the stop signal arrived
  std::condition_variable done_cv;    // the thread has finished
  std::deque<dump::BinaryMessage> queue;
  bool stop = false;
  bool loop_done = false;
  // Set when Close gave up waiting: the thread may still be inside a write, so
  // it closes the sink itself once it finishes, and the two never overlap.
  bool close_by_loop = false;

  base::Error Push(dump::BinaryMessage msg) {
    std::lock_guard lock(queue_mu);
    if (queue.size() >= capacity) return base::Error::New("big lag on writing packets, skip packet");
    queue.push_back(std::move(msg));
    queue_cv.notify_one();
    return {};
  }

  void CloseWriter() {
    if (auto err = writer->Close()) log.Errorw("failed to close writer", "err", err);
    activity.Done();
  }

  void ProcessMessage(const dump::BinaryMessage& msg, std::string& serialized, Bytes& length) {
    if (broken.load(std::memory_order_relaxed)) return;  // what was queued before the stop
    serialized.clear();
    if (!msg.SerializeToString(&serialized)) {
      log.Errorw("failed to process message", "err", base::Error::New("serialize dump record"));
      return;
    }
    length.clear();
    AppendVarint(serialized.size(), length);
    auto n = writer->Write(length);
    if (n.ok()) {
      n = writer->Write(std::span(reinterpret_cast<const uint8_t*>(serialized.data()), serialized.size()));
    }
    if (n.ok()) return;
    if (n.error().Is(ErrSinkBroken())) {
      // One line for the whole dump, not one per record that follows.
      broken.store(true, std::memory_order_relaxed);
      log.Errorw("dump stopped", "err", n.error());
      return;
    }
    log.Errorw("failed to process message", "err", n.error());
  }

  void ReadLoop() {
    std::string serialized;
    Bytes length;
    std::unique_lock lock(queue_mu);
    while (true) {
      queue_cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) break;  // stopped and drained
      dump::BinaryMessage msg = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      ProcessMessage(msg, serialized, length);
      lock.lock();
    }
    loop_done = true;
    bool close_here = close_by_loop;
    done_cv.notify_all();
    lock.unlock();
    if (close_here) CloseWriter();
  }
};

std::unique_ptr<TDumper> TDumper::NewTDumper(const logger::Logger& log, std::unique_ptr<StreamWriter> writer,
                                             const base::Clock& clock, size_t queue_capacity,
                                             std::chrono::milliseconds drain_timeout) {
  auto state = std::make_shared<State>();
  state->log = log.Named("Dumper");
  state->writer = std::move(writer);
  state->capacity = queue_capacity;
  state->drain_timeout = drain_timeout;
  return std::unique_ptr<TDumper>(new TDumper(std::move(state), clock));
}

TDumper::TDumper(std::shared_ptr<State> state, const base::Clock& clock) : state_(std::move(state)), clock_(clock) {
  thread_ = std::thread([s = state_] { s->ReadLoop(); });
}

TDumper::~TDumper() {
  (void)Close();
  bool finished;
  {
    std::lock_guard lock(state_->queue_mu);
    finished = state_->loop_done;
  }
  // A thread stuck in a sink write keeps its own reference to the state and
  // closes the sink when the write returns.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void TDumper::Stamp(dump::BinaryMessage& msg) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count();
  msg.mutable_writedat()->set_seconds(ns / 1'000'000'000);
  msg.mutable_writedat()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
}

base::Result<uint64_t> TDumper::dumpRTPPacket(dump::MediaKind kind, dump::Direction direction, Bytes header,
                                              dump::RtpPacketPaylod payload) {
  std::lock_guard lock(state_->mu);
  // An ID handed out now would name a record that is never written, and a
  // forwarded copy would carry a reference that resolves to nothing.
  if (state_->closed || state_->broken.load(std::memory_order_relaxed)) return ErrDumperClosed();
  dump::BinaryMessage msg;
  Stamp(msg);
  dump::RtpPacket* rtp = msg.mutable_rtppacket();
  uint64_t id = state_->counter++;  // a refused record uses up its ID too
  rtp->set_id(id);
  rtp->set_kind(kind);
  rtp->set_direction(direction);
  rtp->set_header(header.data(), header.size());
  *rtp->mutable_payload() = std::move(payload);
  if (auto err = state_->Push(std::move(msg))) return err;
  return id;
}

base::Result<uint64_t> TDumper::DumpPlainPacket(PlainPacket packet) {
  dump::RtpPacketPaylod payload;
  payload.mutable_rawpayload()->set_data(packet.Payload.data(), packet.Payload.size());
  return dumpRTPPacket(packet.Kind, packet.Direction, std::move(packet.HeaderBytes), std::move(payload));
}

base::Error TDumper::DumpPaddingOnlyPacket(PaddingOnlyPacket packet) {
  dump::RtpPacketPaylod payload;
  payload.mutable_paddingonlypayload()->set_size(packet.Size);
  auto id = dumpRTPPacket(packet.Kind, packet.Direction, std::move(packet.HeaderBytes), std::move(payload));
  return id.ok() ? base::Error() : id.error();
}

base::Error TDumper::DumpForwardedPacket(ForwardedPacket packet) {
  dump::RtpPacketPaylod payload;
  dump::ReferencedPayload* ref = payload.mutable_refpayload();
  ref->set_originalsessionid(packet.OriginalSessionID.data(), packet.OriginalSessionID.size());
  ref->set_originalpacketid(packet.OriginalPacketID);
  auto id = dumpRTPPacket(packet.Kind, dump::DIRECTION_INBOUND, std::move(packet.HeaderBytes), std::move(payload));
  return id.ok() ? base::Error() : id.error();
}

base::Error TDumper::DumpRTCPPacket(dump::Direction direction, std::span<const uint8_t> packet) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || state_->broken.load(std::memory_order_relaxed)) return ErrDumperClosed();
  dump::BinaryMessage msg;
  Stamp(msg);
  msg.mutable_rtcppacket()->set_direction(direction);
  msg.mutable_rtcppacket()->set_payload(packet.data(), packet.size());
  return state_->Push(std::move(msg));
}

base::Error TDumper::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return base::Error::New("stop on closed instance");
  state_->closed = true;
  std::unique_lock qlock(state_->queue_mu);
  state_->stop = true;
  state_->queue_cv.notify_all();
  if (!state_->done_cv.wait_for(qlock, state_->drain_timeout, [&] { return state_->loop_done; })) {
    state_->log.Errorf("failed to drain packet queue for 3s");
    state_->close_by_loop = true;
    return {};
  }
  qlock.unlock();
  state_->CloseWriter();
  return {};
}

}  // namespace tdump
