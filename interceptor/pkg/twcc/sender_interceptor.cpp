/*
 * Measures when stamped packets arrive and reports them to the remote side at a fixed interval.
 * Each bound stream's reader passes the number it finds to OnArrival, which records it and starts
 * the timer on the first arrival; Tick then turns the records into messages and writes them out.
 * The recorder, the writer and the timer flag are shared between readers and timer under mu_.
 * BindRTCPWriter has to run before arrivals count, since it creates the recorder.
 */
#include "interceptor/pkg/twcc/sender_interceptor.h"

#include "pkg/base/random.h"

namespace twcc {

using interceptor::Attributes;

const base::Error& ErrInterceptorClosed() {
  static const base::Error e = base::Error::New("interceptor is closed");
  return e;
}

const base::Error& ErrBufferTooSmall() {
  static const base::Error e = base::Error::New("buffer too small");
  return e;
}

// The interval is read once, when the first recorded arrival starts the timer, so the option has
// to be applied before that.
Option SendInterval(base::Duration interval) {
  return [interval](SenderInterceptor& s) {
    if (auto err = interceptor::CheckInterval(interval, "feedback"); err) return err;
    s.interval_ = interval;
    return base::Error();
  };
}

std::shared_ptr<SenderInterceptorFactory> NewSenderInterceptor(std::vector<Option> opts) {
  return std::make_shared<SenderInterceptorFactory>(std::move(opts));
}

SenderInterceptor::SenderInterceptor(base::Scheduler& scheduler)
    : scheduler_(scheduler), start_time_(scheduler.clock().Now()) {}

std::shared_ptr<interceptor::RTCPWriter> SenderInterceptor::BindRTCPWriter(
    std::shared_ptr<interceptor::RTCPWriter> writer) {
  std::lock_guard lock(mu_);
  // Binding again replaces the recorder, which discards unreported arrivals and restarts the
  // feedback count at 0 under a new random sender SSRC.
  recorder_.emplace(base::RandomUint32());
  if (!timers_.closed()) writer_ = writer;
  return writer;
}

std::shared_ptr<interceptor::RTPReader> SenderInterceptor::BindRemoteStream(
    const interceptor::StreamInfo& info, std::shared_ptr<interceptor::RTPReader> reader) {
  uint8_t id = interceptor::HeaderExtensionID(info, interceptor::kTransportCCURI);
  if (id == 0) return reader;
  class Reader final : public interceptor::RTPReader {
   public:
    Reader(std::shared_ptr<interceptor::RTPReader> below, std::weak_ptr<SenderInterceptor> owner, uint8_t id,
           uint32_t ssrc)
        : below_(std::move(below)), owner_(std::move(owner)), id_(id), ssrc_(ssrc) {}
    base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
      auto n = below_->Read(buf, attributes);
      if (!n.ok()) return n;
      auto header = attributes.GetRTPHeader(buf.first(*n));
      if (!header.ok()) return header.error();
      auto ext = (*header)->GetExtension(id_);
      // Packets without the extension return before the owner is consulted, so they can still be
      // read after Close.
      if (!ext.has_value()) return n;
      if (ext->size() < 2) return ErrBufferTooSmall();
      // The number is big-endian: bytes 1 and 2 give 1 * 256 + 2 = 258. Bytes after the first two
      // are ignored.
      uint16_t seq = static_cast<uint16_t>((*ext)[0] << 8 | (*ext)[1]);
      auto owner = owner_.lock();
      if (!owner) return ErrInterceptorClosed();
      if (auto err = owner->OnArrival(ssrc_, seq); err) return err;
      return n;
    }

   private:
    std::shared_ptr<interceptor::RTPReader> below_;
    std::weak_ptr<SenderInterceptor> owner_;
    const uint8_t id_;
    const uint32_t ssrc_;
  };
  // The weak pointer keeps a reader from holding the interceptor alive. It is set only if a
  // shared_ptr owns the interceptor; otherwise every stamped packet would fail as closed.
  return std::make_shared<Reader>(std::move(reader), weak_from_this(), id, info.SSRC);
}

base::Error SenderInterceptor::OnArrival(uint32_t ssrc, uint16_t sequence_number) {
  // Stamped before the lock, so waiting for it does not delay the arrival time.
  int64_t arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(scheduler_.clock().Now() - start_time_).count();
  if (timers_.closed()) return ErrInterceptorClosed();
  std::lock_guard lock(mu_);
  if (!recorder_.has_value() || !writer_) return {};
  recorder_->Record(ssrc, sequence_number, arrival_us);
  if (!ticking_) {
    ticking_ = true;
    // A strong reference here would let the timer's callback keep the interceptor alive.
    std::weak_ptr<SenderInterceptor> weak = weak_from_this();
    timers_.Start(interval_, [weak] {
      if (auto self = weak.lock()) self->Tick();
    });
  }
  return {};
}

void SenderInterceptor::Tick() {
  std::vector<rtp::rtcp::TransportLayerCC> feedback;
  std::shared_ptr<interceptor::RTCPWriter> writer;
  {
    // The lock covers only the build and the copy of the writer pointer, so readers in OnArrival
    // do not wait for a slow write.
    std::lock_guard lock(mu_);
    if (!recorder_.has_value()) return;
    feedback = recorder_->BuildFeedbackPacket();
    writer = writer_;
  }
  if (feedback.empty() || !writer) return;
  // A busy tick yields several messages; together they would outgrow one
  // datagram and the whole compound would be refused below. So they go out in
  // as many compounds as it takes, each within one message's room.
  std::vector<rtp::rtcp::Packet> compound;
  size_t compound_size = 0;
  auto flush = [&] {
    if (compound.empty()) return;
    Attributes attributes;
    auto n = writer->Write(compound, attributes);
    // A failed write is logged and its batch dropped, and the remaining batches are still tried.
    // The recorder has already moved past those arrivals, so the next tick does not retry them.
    if (!n.ok()) log_.Errorf("{}", n.error().message());
    compound.clear();
    compound_size = 0;
  };
  for (auto& message : feedback) {
    // Measured before the move below, which leaves the message without dependable contents.
    const size_t size = message.MarshalSize();
    if (compound_size + size > rtp::rtcp::kTwccDefaultMaxSize) flush();
    compound.emplace_back(std::move(message));
    compound_size += size;
  }
  // The loop flushes only when the next message would not fit, so the last batch is still waiting
  // here.
  flush();
}

// Closing the timers is also what marks the interceptor closed: OnArrival and BindRTCPWriter both
// ask timers_ for that state.
base::Error SenderInterceptor::Close() {
  timers_.Close();
  return {};
}

}  // namespace twcc
