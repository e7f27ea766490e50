/*
 * Keeps reception statistics for each remote RTP stream and turns them into RTCP receiver reports
 * at a fixed interval. The RTP reader feeds sequence numbers, timestamps and arrival times into
 * the stream's state, and the RTCP reader adds the times of sender reports. A timer round takes a
 * snapshot of the bound streams and writes one report for each. Rounds need both a bound RTCP
 * writer and a first remote stream. Making a report also closes its counting interval, so each
 * call changes the state.
 */
#include "interceptor/pkg/report/receiver_interceptor.h"

#include <algorithm>
#include <cmath>

#include "interceptor/internal/ntp/ntp.h"
#include "pkg/base/random.h"

namespace report {

using interceptor::Attributes;

namespace {
// The cumulative-lost field is signed 24 bits; keep the count positive on the wire.
constexpr uint32_t kMaxTotalLost = 0x7FFFFF;
}  // namespace

ReceiverOption ReceiverInterval(base::Duration interval) {
  return [interval](ReceiverInterceptor& r) {
    // Checked before it is stored, so a refused interval leaves the earlier one in place.
    if (auto err = interceptor::CheckInterval(interval, "receiver report"); err) return err;
    r.interval_ = interval;
    return base::Error();
  };
}

std::shared_ptr<ReceiverInterceptorFactory> NewReceiverInterceptor(std::vector<ReceiverOption> opts) {
  return std::make_shared<ReceiverInterceptorFactory>(std::move(opts));
}

ReceiverStream::ReceiverStream(uint32_t ssrc, uint32_t receiver_ssrc, uint32_t clock_rate)
    : ssrc_(ssrc), receiver_ssrc_(receiver_ssrc), clock_rate_(clock_rate), packets_(kWords, 0) {}

// Marks arrivals in a ring of bits with one position per sequence number, kWords * 64 in all, and
// tracks the newest number in 16-bit wrapping arithmetic. Late packets fill their bit but do not
// move last_seqnum_.
void ReceiverStream::ProcessRTP(base::TimePoint now, uint16_t seq, uint32_t timestamp) {
  if (!started_) {
    Set(seq);
    last_seqnum_ = seq;
    // One before the first packet, so the first report expects that packet too. For seq 0 this
    // wraps to 65535.
    last_report_seqnum_ = static_cast<uint16_t>(seq - 1);
    started_ = true;
  } else {
    uint16_t diff = static_cast<uint16_t>(seq - last_seqnum_);
    // A number older than the bitmap reaches shares its bit with a newer one,
    // which marking it would wrongly count as received.
    if (diff < 0x8000 || static_cast<uint16_t>(last_seqnum_ - seq) < kWords * 64) Set(seq);
    // A distance below half the number space means newer: from 65535 to 0 it is 1. The number is
    // then smaller than the last one, which counts a cycle.
    if (diff > 0 && diff < 0x8000) {
      if (seq < last_seqnum_) ++seqnum_cycles_;
      // A jump past the whole bitmap clears all of it, as the walk would: a
      // peer that skips far ahead with every packet must not cost a bit a
      // number.
      if (static_cast<uint16_t>(diff - 1) >= kWords * 64) {
        std::fill(packets_.begin(), packets_.end(), 0);
      } else {
        // Skipped numbers may still carry marks from one ring earlier, which would hide their
        // loss. Going from 10 to 13 clears 11 and 12.
        for (uint16_t i = static_cast<uint16_t>(last_seqnum_ + 1); i != seq; ++i) Clear(i);
      }
      last_seqnum_ = seq;
    }
    // RFC 3550 interarrival jitter. The timestamp difference is taken as signed
    // 32 bits, so a timestamp wrap between two packets is a small step, not 2^32.
    double arrival = std::chrono::duration<double>(now - last_rtp_time_time_).count() * clock_rate_;
    double sent = static_cast<double>(static_cast<int32_t>(timestamp - last_rtp_time_rtp_));
    double d = std::fabs(arrival - sent);
    jitter_ += (d - jitter_) / 16;
  }
  last_rtp_time_rtp_ = timestamp;
  last_rtp_time_time_ = now;
}

// Keeps the middle 32 bits of the NTP time together with the local arrival time. The next reports
// send the first back and derive the delay from the second.
void ReceiverStream::ProcessSenderReport(base::TimePoint now, uint64_t ntp_time) {
  last_sender_report_ = ntp::Middle32(ntp_time);
  last_sender_report_time_ = now;
}

// Covers the numbers after the last reported one up to the newest. With no new number since then,
// expected and lost are 0 and the totals are repeated.
rtp::rtcp::ReceiverReport ReceiverStream::GenerateReport(base::TimePoint now) {
  uint16_t expected = static_cast<uint16_t>(last_seqnum_ - last_report_seqnum_);
  uint32_t lost = 0;
  if (last_seqnum_ != last_report_seqnum_) {
    // The newest number is left out of the walk because it has arrived by definition, so lost
    // stays below expected.
    for (uint16_t i = static_cast<uint16_t>(last_report_seqnum_ + 1); i != last_seqnum_; ++i) {
      if (!Get(i)) ++lost;
    }
  }
  total_lost_ = std::min(total_lost_ + lost, kMaxTotalLost);
  lost = std::min(lost, kMaxTotalLost);
  uint8_t fraction = 0;
  // The share of losses in 1/256 steps. After 1, 2, 5 the first report expects 5 and misses 2: 2 *
  // 256 / 5 gives 102. Staying below 256, it fits the byte.
  if (expected != 0) fraction = static_cast<uint8_t>(static_cast<uint32_t>(static_cast<double>(lost) * 256 / expected));
  uint32_t dlsr = 0;
  if (last_sender_report_time_.has_value()) {
    double since = std::chrono::duration<double>(now - *last_sender_report_time_).count();
    // The delay is in units of 1/65536 second, so 1.5 s gives 98304. It stays 0 until a sender
    // report has come in.
    dlsr = static_cast<uint32_t>(static_cast<uint64_t>(since * 65536));
  }
  rtp::rtcp::ReceptionReport block;
  block.ssrc = ssrc_;
  block.fraction_lost = fraction;
  block.total_lost = static_cast<int32_t>(total_lost_);
  // Cycles in the upper half, the number in the lower: 65535 followed by 0 is reported as 65536.
  block.last_sequence_number = uint32_t{seqnum_cycles_} << 16 | last_seqnum_;
  block.jitter = static_cast<uint32_t>(static_cast<uint64_t>(jitter_));
  block.last_sender_report = last_sender_report_;
  block.delay = dlsr;
  // The next report starts from here. A packet that arrives after its interval was reported does
  // not lower total_lost_ again.
  last_report_seqnum_ = last_seqnum_;
  rtp::rtcp::ReceiverReport rr;
  rr.ssrc = receiver_ssrc_;
  rr.reports.push_back(block);
  return rr;
}

ReceiverInterceptor::ReceiverInterceptor(base::Scheduler& scheduler) : scheduler_(scheduler) {}

std::shared_ptr<interceptor::RTCPWriter> ReceiverInterceptor::BindRTCPWriter(
    std::shared_ptr<interceptor::RTCPWriter> writer) {
  // The timer holds only a weak reference, so it does not keep the interceptor alive; a round
  // after its end does nothing.
  std::weak_ptr<ReceiverInterceptor> weak = weak_from_this();
  // No stream, no report: the rounds wait for the first one, on the beat
  // they would have had from now.
  timers_.StartWhenNeeded(interval_, [weak, writer] {
    if (auto self = weak.lock()) self->Tick(*writer);
  });
  return writer;
}

void ReceiverInterceptor::Tick(interceptor::RTCPWriter& writer) {
  // One time for the whole round, so the delays in all its reports refer to the same moment.
  base::TimePoint now = scheduler_.clock().Now();
  streams_.Snapshot(round_);
  for (const auto& s : round_) {
    WriteReport(writer, s->GenerateReport(now), log_);
  }
  round_.clear();
}

std::shared_ptr<interceptor::RTPReader> ReceiverInterceptor::BindRemoteStream(
    const interceptor::StreamInfo& info, std::shared_ptr<interceptor::RTPReader> reader) {
  // The receiver SSRC is drawn at random for each stream, so reports on different streams do not
  // share one sender identity.
  auto stream = std::make_shared<ReceiverStream>(info.SSRC, base::RandomUint32(), info.ClockRate);
  streams_.Put(info.SSRC, stream);
  timers_.Needed();
  class Reader final : public interceptor::RTPReader {
   public:
    Reader(std::shared_ptr<interceptor::RTPReader> below, std::shared_ptr<ReceiverStream> stream,
           const base::Clock& clock)
        : below_(std::move(below)), stream_(std::move(stream)), clock_(clock) {}
    // A failed read is passed on as it is and leaves the statistics alone. A header that cannot be
    // parsed turns the read into an error.
    base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
      auto n = below_->Read(buf, attributes);
      if (!n.ok()) return n;
      auto header = attributes.GetRTPHeader(buf.first(*n));
      if (!header.ok()) return header.error();
      stream_->ProcessRTP(clock_.Now(), (*header)->sequence_number, (*header)->timestamp);
      return n;
    }

   private:
    std::shared_ptr<interceptor::RTPReader> below_;
    std::shared_ptr<ReceiverStream> stream_;
    const base::Clock& clock_;
  };
  return std::make_shared<Reader>(std::move(reader), std::move(stream), scheduler_.clock());
}

void ReceiverInterceptor::UnbindRemoteStream(const interceptor::StreamInfo& info) {
  // Ends the reports for this SSRC. A reader already handed out shares ownership of its stream and
  // can go on reading.
  streams_.Erase(info.SSRC);
}

std::shared_ptr<ReceiverStream> ReceiverInterceptor::FindStream(uint32_t ssrc) {
  return streams_.Find(ssrc);
}

std::shared_ptr<interceptor::RTCPReader> ReceiverInterceptor::BindRTCPReader(
    std::shared_ptr<interceptor::RTCPReader> reader) {
  class Reader final : public interceptor::RTCPReader {
   public:
    Reader(std::shared_ptr<interceptor::RTCPReader> below, std::weak_ptr<ReceiverInterceptor> owner,
           const base::Clock& clock)
        : below_(std::move(below)), owner_(std::move(owner)), clock_(clock) {}
    base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
      auto n = below_->Read(buf, attributes);
      if (!n.ok()) return n;
      auto packets = attributes.GetRTCPPackets(buf.first(*n));
      // Checked before the owner, so malformed RTCP fails the read even when the interceptor is
      // gone.
      if (!packets.ok()) return packets.error();
      auto owner = owner_.lock();
      if (!owner) return n;
      for (const auto& p : *packets) {
        const auto* sr = std::get_if<rtp::rtcp::SenderReport>(&p);
        if (sr == nullptr) continue;
        // Sender reports for an SSRC that is not bound are passed through without effect.
        if (auto stream = owner->FindStream(sr->ssrc)) stream->ProcessSenderReport(clock_.Now(), sr->ntp_time);
      }
      return n;
    }

   private:
    std::shared_ptr<interceptor::RTCPReader> below_;
    std::weak_ptr<ReceiverInterceptor> owner_;
    const base::Clock& clock_;
  };
  return std::make_shared<Reader>(std::move(reader), weak_from_this(), scheduler_.clock());
}

base::Error ReceiverInterceptor::Close() {
  // Only the timed rounds are closed here; bound streams and readers are left as they are.
  timers_.Close();
  return {};
}

}  // namespace report
