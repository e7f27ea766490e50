/*
 * Counts the RTP packets that bound local streams write and turns the counts into RTCP sender
 * reports on a timer. A packet goes through the writer made in BindLocalStream, which updates the
 * stream stored inside it and then passes the packet down; the first packet also tells the timers
 * that rounds are needed. Each round copies the stream map, asks every stream for a report and
 * writes those that exist to the RTCP writer given to BindRTCPWriter.
 */
#include "interceptor/pkg/report/sender_interceptor.h"

#include "interceptor/internal/ntp/ntp.h"
#include "pkg/base/turn_time.h"

namespace report {

using interceptor::Attributes;

SenderOption SenderInterval(base::Duration interval) {
  return [interval](SenderInterceptor& s) {
    if (auto err = interceptor::CheckInterval(interval, "sender report"); err) return err;
    s.interval_ = interval;
    return base::Error();
  };
}

std::shared_ptr<SenderInterceptorFactory> NewSenderInterceptor(std::vector<SenderOption> opts) {
  return std::make_shared<SenderInterceptorFactory>(std::move(opts));
}

void SenderStream::ProcessRTP(base::TimePoint now, uint16_t seq, uint32_t timestamp, size_t payload_size) {
  // Taken modulo 2^16, so the step from 65535 to 0 is 1 and counts as newer. A repeat gives 0 and
  // an older packet 0x8000 or more; neither moves the pairing, but both are counted below.
  uint16_t diff = static_cast<uint16_t>(seq - last_rtp_sn_);
  if (!sent_ || (diff > 0 && diff < 0x8000)) {
    last_rtp_sn_ = seq;
    last_rtp_time_rtp_ = timestamp;
    last_rtp_time_time_ = now;
  }
  sent_ = true;
  ++packet_count_;
  octet_count_ += static_cast<uint32_t>(payload_size);
}

std::optional<rtp::rtcp::SenderReport> SenderStream::GenerateReport(base::TimePoint now, base::WallTime wall) {
  if (!sent_) return std::nullopt;
  double elapsed = std::chrono::duration<double>(now - last_rtp_time_time_).count();
  rtp::rtcp::SenderReport sr;
  sr.ssrc = ssrc_;
  sr.ntp_time = ntp::ToNTP(wall);
  // Carries the newest packet's timestamp forward to now: 0.6 s at 90000 Hz adds 54000. The sum is
  // unsigned and wraps as RTP timestamps do.
  sr.rtp_time = last_rtp_time_rtp_ + static_cast<uint32_t>(static_cast<int64_t>(elapsed * clock_rate_));
  sr.packet_count = packet_count_;
  sr.octet_count = octet_count_;
  return sr;
}

SenderInterceptor::SenderInterceptor(base::Scheduler& scheduler) : scheduler_(scheduler) {}

std::shared_ptr<interceptor::RTCPWriter> SenderInterceptor::BindRTCPWriter(
    std::shared_ptr<interceptor::RTCPWriter> writer) {
  // Held weakly because the timers belong to the interceptor: a strong pointer in their callback
  // would keep it alive through its own member.
  std::weak_ptr<SenderInterceptor> weak = weak_from_this();
  // Nothing sent, no report (a participant's mix while nobody speaks): the
  // rounds wait for a stream's first packet, on the beat they would have
  // had from now.
  timers_.StartWhenNeeded(interval_, [weak, writer] {
    if (auto self = weak.lock()) self->Tick(*writer);
  });
  return writer;
}

void SenderInterceptor::Tick(interceptor::RTCPWriter& writer) {
  base::TimePoint now = scheduler_.clock().Now();
  base::WallTime wall = scheduler_.clock().WallNow();
  streams_.Snapshot(round_);
  for (const auto& s : round_) {
    auto sr = s->GenerateReport(now, wall);
    if (!sr.has_value()) continue;
    WriteReport(writer, std::move(*sr), log_);
  }
  // Lets go of the streams but keeps the capacity, so an unbound stream is not held until the next
  // round.
  round_.clear();
}

std::shared_ptr<interceptor::RTPWriter> SenderInterceptor::BindLocalStream(
    const interceptor::StreamInfo& info, std::shared_ptr<interceptor::RTPWriter> writer) {
  // The stream lives inside its writer, so a packet touches one object here;
  // the packets are stamped with the loop's turn time, read once per turn.
  class Writer final : public interceptor::RTPWriter {
   public:
    Writer(std::shared_ptr<interceptor::RTPWriter> below, const interceptor::StreamInfo& info,
           const base::Clock& clock, std::weak_ptr<SenderInterceptor> owner)
        : stream(info.SSRC, info.ClockRate), below_(std::move(below)), clock_(clock), owner_(std::move(owner)) {}
    base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload,
                               Attributes& attributes) override {
      const bool first = !stream.sent();
      stream.ProcessRTP(base::TurnNow(clock_), header.sequence_number, header.timestamp, payload.size());
      if (first) {
        // A stream has something to report only once it has sent.
        if (auto owner = owner_.lock()) owner->timers_.Needed();
      }
      return below_->Write(header, payload, attributes);
    }

    SenderStream stream;

   private:
    std::shared_ptr<interceptor::RTPWriter> below_;
    const base::Clock& clock_;
    const std::weak_ptr<SenderInterceptor> owner_;
  };
  auto w = std::make_shared<Writer>(std::move(writer), info, scheduler_.clock(), weak_from_this());
  // An aliasing pointer: it points at the stream but owns the whole writer, so the writer lives at
  // least until its map entry is erased or replaced.
  streams_.Put(info.SSRC, std::shared_ptr<SenderStream>(w, &w->stream));
  return w;
}

void SenderInterceptor::UnbindLocalStream(const interceptor::StreamInfo& info) {
  streams_.Erase(info.SSRC);
}

base::Error SenderInterceptor::Close() {
  timers_.Close();
  return {};
}

}  // namespace report
