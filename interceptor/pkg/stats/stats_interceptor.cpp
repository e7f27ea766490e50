/*
 * Gathers statistics per SSRC from the RTP and RTCP passing through. The bound readers and writers
 * hand packets to a Recorder, which updates its working copy in stats_ and publishes changed
 * records with Store; Get finds a recorder by SSRC and reads what was published with Load. RTP
 * goes to the one recorder its stream was bound with, while an RTCP compound is shown to every
 * recorder, and each picks out what concerns it. Round-trip times come from matching the NTP times
 * sent from here with those the peer echoes.
 */
#include "interceptor/pkg/stats/stats_interceptor.h"

#include <algorithm>
#include <cmath>

#include "interceptor/internal/ntp/ntp.h"

namespace stats {

using interceptor::Attributes;

namespace {

// The kinds of received RTCP that a recorder takes figures from.
bool RecordedIncoming(const rtp::rtcp::Packet& p) {
  return std::holds_alternative<rtp::rtcp::TransportLayerNack>(p) ||
         std::holds_alternative<rtp::rtcp::FullIntraRequest>(p) ||
         std::holds_alternative<rtp::rtcp::PictureLossIndication>(p) ||
         std::holds_alternative<rtp::rtcp::SenderReport>(p) || std::holds_alternative<rtp::rtcp::ReceiverReport>(p) ||
         std::holds_alternative<rtp::rtcp::ExtendedReport>(p);
}

base::Duration FromDelay(uint32_t delay) {
  // 1/65536 s units, truncated to whole nanoseconds.
  return base::Duration(static_cast<int64_t>(static_cast<double>(delay) / 65536.0 * 1e9));
}

}  // namespace

Recorder::Recorder(uint32_t ssrc, double clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}

// The four records are loaded one by one, so they need not all date from the same packet when
// recording goes on meanwhile.
Stats Recorder::GetStats() {
  Stats s;
  s.InboundRTPStreamStats = inbound_.Load();
  s.OutboundRTPStreamStats = outbound_.Load();
  s.RemoteInboundRTPStreamStats = remote_inbound_.Load();
  s.RemoteOutboundRTPStreamStats = remote_outbound_.Load();
  return s;
}

void Recorder::QueueIncomingRTP(base::TimePoint arrival, base::WallTime wall, const rtp::Header& header, size_t size) {
  // The flag only gates the counting and guards no other data, so relaxed order is enough.
  if (!running_.load(std::memory_order_relaxed)) return;
  const size_t header_size = header.MarshalSize();
  // Without the test, a size smaller than the header would wrap the unsigned subtraction to a huge
  // payload.
  const size_t payload_size = size > header_size ? size - header_size : 0;
  if (header.ssrc != ssrc_) return;
  auto& in = stats_.InboundRTPStreamStats;
  // Widened to 64 bits across wraps, so that order and distance are plain integer arithmetic: 0
  // after 65535 is one higher, not 65535 lower.
  int64_t seq = inbound_sequence_number_.Unwrap(header.sequence_number);
  if (!inbound_sequence_number_initialized_) {
    inbound_sequence_number_initialized_ = true;
    inbound_first_sequence_number_ = seq;
    inbound_highest_sequence_number_ = seq;
  } else if (seq > inbound_highest_sequence_number_) {
    inbound_highest_sequence_number_ = seq;
  }
  ++in.PacketsReceived;
  // Expected minus received. After 1, 2 and 5 the span is 5 with 3 received, so 2 are lost; if 3
  // then arrives late, the figure drops to 1. Duplicates count as received and can take it below
  // zero, hence the signed arithmetic.
  in.PacketsLost = (inbound_highest_sequence_number_ - inbound_first_sequence_number_ + 1) -
                   static_cast<int64_t>(in.PacketsReceived);

  // The arrival time in RTP clock ticks, so that the timestamp can be subtracted from it. Where
  // the clock starts does not matter, because only the difference between two transits is used.
  const auto arrival_units = static_cast<int64_t>(
      std::chrono::duration<double>(arrival.time_since_epoch()).count() * clock_rate_);
  const int64_t transit = arrival_units - header.timestamp;
  // Jitter compares two packets, so the first one only leaves its transit for the next.
  if (inbound_last_arrival_initialized_) {
    // Taken modulo 2^32 as a signed number, so that a timestamp wrap is a small
    // step rather than a jump of 2^32.
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(transit) - static_cast<uint32_t>(inbound_last_transit_));
    // Moves a sixteenth of the way towards the new deviation: from 0, a deviation of 1800 gives
    // 112.5, and a steady packet after it brings that down to about 105.5.
    in.Jitter += (std::fabs(static_cast<double>(d)) - in.Jitter) / 16;
  }
  inbound_last_transit_ = transit;
  inbound_last_arrival_initialized_ = true;

  in.LastPacketReceivedTimestamp = wall;
  in.HeaderBytesReceived += header_size;
  in.BytesReceived += header_size + payload_size;
  inbound_.Store(in);
}

void Recorder::QueueOutgoingRTP(const rtp::Header& header, size_t payload_size) {
  if (!running_.load(std::memory_order_relaxed)) return;
  if (header.ssrc != ssrc_) return;
  const size_t header_size = header.MarshalSize();
  auto& out = stats_.OutboundRTPStreamStats;
  ++out.PacketsSent;
  out.BytesSent += header_size + payload_size;
  out.HeaderBytesSent += header_size;
  outbound_.Store(out);
  // The first number sent is the base from which IncomingReceptionReport turns the peer's highest
  // number into a count of packets received. It is set once and kept for the recorder's life.
  if (!remote_inbound_first_sequence_number_initialized_) {
    remote_inbound_first_sequence_number_initialized_ = true;
    remote_inbound_first_sequence_number_ = header.sequence_number;
  }
}

void Recorder::QueueIncomingRTCP(base::WallTime now, interceptor::RTCPPackets packets) {
  if (!running_.load(std::memory_order_relaxed)) return;
  auto recorded = [this](const rtp::rtcp::Packet& p) { return RecordedIncoming(p) && rtp::rtcp::IsAbout(p, ssrc_); };
  // Most compounds are transport-wide feedback alone, which no figure takes:
  // they pass without a copy of any record.
  if (std::none_of(packets.begin(), packets.end(), recorded)) return;
  for (const auto& p : packets) {
    if (!recorded(p)) continue;
    // Feedback that comes in is about the stream sent from here, so requests count on the outbound
    // record.
    auto& out = stats_.OutboundRTPStreamStats;
    if (std::holds_alternative<rtp::rtcp::TransportLayerNack>(p)) {
      ++out.NACKCount;
    } else if (std::holds_alternative<rtp::rtcp::FullIntraRequest>(p)) {
      ++out.FIRCount;
    } else if (std::holds_alternative<rtp::rtcp::PictureLossIndication>(p)) {
      ++out.PLICount;
    } else if (const auto* sr = std::get_if<rtp::rtcp::SenderReport>(&p)) {
      // The peer's counts are running totals and replace the old ones; only the number of reports
      // is counted up here.
      auto& ro = stats_.RemoteOutboundRTPStreamStats;
      ro.PacketsSent = sr->packet_count;
      ro.BytesSent = sr->octet_count;
      ro.RemoteTimeStamp = ntp::ToTime(sr->ntp_time);
      ++ro.ReportsSent;
    } else if (const auto* rr = std::get_if<rtp::rtcp::ReceiverReport>(&p)) {
      IncomingReceiverReport(now, *rr);
    } else if (const auto* xr = std::get_if<rtp::rtcp::ExtendedReport>(&p)) {
      IncomingExtendedReport(now, *xr);
    }
  }
  // Published once after the whole compound, so that a reader of one record sees all of the
  // compound's changes to it together.
  outbound_.Store(stats_.OutboundRTPStreamStats);
  remote_inbound_.Store(stats_.RemoteInboundRTPStreamStats);
  remote_outbound_.Store(stats_.RemoteOutboundRTPStreamStats);
}

void Recorder::IncomingReceiverReport(base::WallTime now, const rtp::rtcp::ReceiverReport& rr) {
  // One report can carry blocks for several streams, so passing IsAbout as a whole is not enough
  // and each block's SSRC is checked.
  for (const auto& block : rr.reports) {
    if (block.ssrc == ssrc_) IncomingReceptionReport(now, block);
  }
}

void Recorder::IncomingReceptionReport(base::WallTime now, const rtp::rtcp::ReceptionReport& block) {
  auto& ri = stats_.RemoteInboundRTPStreamStats;
  // Before anything was sent there is no base to count from, and PacketsReceived keeps its value.
  // Otherwise, with 100 sent first, 109 the highest and 2 lost, 109 - 2 - 100 + 1 = 8 were
  // received.
  if (remote_inbound_first_sequence_number_initialized_) {
    // The lost count is signed; a peer that reports more duplicates than losses,
    // or garbage, must not turn the derived count into a huge unsigned number.
    int64_t received = static_cast<int64_t>(block.last_sequence_number) - block.total_lost -
                       remote_inbound_first_sequence_number_ + 1;
    ri.PacketsReceived = received > 0 ? static_cast<uint64_t>(received) : 0;
  }
  ri.PacketsLost = block.total_lost;
  // The block gives jitter in clock ticks, kept here in seconds: 1800 at 90000 Hz is 0.02. A clock
  // rate of zero gives 0 instead of a division by zero.
  ri.Jitter = clock_rate_ > 0 ? block.jitter / clock_rate_ : 0;
  // Both fields are zero until the peer has received a sender report, and then there is no round
  // trip to measure.
  if (block.delay != 0 && block.last_sender_report != 0) {
    for (size_t i = 0; i < last_sender_reports_.size(); ++i) {
      const uint64_t sent = last_sender_reports_.Newest(i);
      // The peer echoes only the middle 32 bits of the NTP time, so the full time is looked up
      // among the reports sent. If it is no longer kept there, the round-trip figures stay as they
      // were.
      if (ntp::Middle32(sent) != block.last_sender_report) continue;
      // The time since sending, less the time the peer held the report: sent at 10.0 s, held for
      // 0.5 s and answered at 10.6 s makes 0.1 s.
      base::Duration rtt = now - FromDelay(block.delay) - ntp::ToTime(sent);
      ri.RoundTripTime = rtt;
      ri.TotalRoundTripTime += rtt;
      ++ri.RoundTripTimeMeasurements;
      // One block makes one measurement, even if two kept times share their middle bits.
      break;
    }
  }
  // The wire value counts in 1/256, so 64 is 0.25.
  ri.FractionLost = static_cast<double>(block.fraction_lost) / 256.0;
}

// The counterpart for a side that receives: the peer's DLRR entries echo the reference times that
// QueueOutgoingRTCP kept, which gives a round trip without a sender report from here. Other kinds
// of block are passed over.
void Recorder::IncomingExtendedReport(base::WallTime now, const rtp::rtcp::ExtendedReport& xr) {
  auto& ro = stats_.RemoteOutboundRTPStreamStats;
  for (const auto& block : xr.reports) {
    const auto* dlrr = std::get_if<rtp::rtcp::DLRRReportBlock>(&block);
    if (dlrr == nullptr) continue;
    for (const auto& entry : dlrr->reports) {
      if (entry.last_rr == 0 || entry.dlrr == 0) continue;
      for (size_t i = 0; i < last_receiver_reference_times_.size(); ++i) {
        const uint64_t sent = last_receiver_reference_times_.Newest(i);
        if (ntp::Middle32(sent) != entry.last_rr) continue;
        base::Duration rtt = now - FromDelay(entry.dlrr) - ntp::ToTime(sent);
        ro.RoundTripTime = rtt;
        ro.TotalRoundTripTime += rtt;
        ++ro.RoundTripTimeMeasurements;
      }
    }
  }
}

void Recorder::QueueOutgoingRTCP(interceptor::RTCPPackets packets) {
  if (!running_.load(std::memory_order_relaxed)) return;
  bool counted_any = false;
  for (const auto& p : packets) {
    if (const auto* xr = std::get_if<rtp::rtcp::ExtendedReport>(&p)) {
      for (const auto& block : xr->reports) {
        if (const auto* rrtr = std::get_if<rtp::rtcp::ReceiverReferenceTimeReportBlock>(&block)) {
          // A reference time speaks for the receiving side and names no media stream, so it is
          // kept without the IsAbout test.
          last_receiver_reference_times_.Add(rrtr->ntp_timestamp);
        }
      }
      continue;
    }
    const bool counted = std::holds_alternative<rtp::rtcp::TransportLayerNack>(p) ||
                         std::holds_alternative<rtp::rtcp::FullIntraRequest>(p) ||
                         std::holds_alternative<rtp::rtcp::PictureLossIndication>(p) ||
                         std::holds_alternative<rtp::rtcp::SenderReport>(p);
    if (!counted || !rtp::rtcp::IsAbout(p, ssrc_)) continue;
    // Requests that go out are about the stream being received, so they count on the inbound
    // record.
    auto& in = stats_.InboundRTPStreamStats;
    if (std::holds_alternative<rtp::rtcp::TransportLayerNack>(p)) {
      ++in.NACKCount;
      counted_any = true;
    } else if (std::holds_alternative<rtp::rtcp::FullIntraRequest>(p)) {
      ++in.FIRCount;
      counted_any = true;
    } else if (std::holds_alternative<rtp::rtcp::PictureLossIndication>(p)) {
      ++in.PLICount;
      counted_any = true;
    } else if (const auto* sr = std::get_if<rtp::rtcp::SenderReport>(&p)) {
      // Kept so that a later reception block can be matched to it. No published figure changes, so
      // counted_any stays as it is.
      last_sender_reports_.Add(sr->ntp_time);
    }
  }
  if (counted_any) inbound_.Store(stats_.InboundRTPStreamStats);
}

std::shared_ptr<InterceptorFactory> NewInterceptor(std::vector<Option> opts) {
  return std::make_shared<InterceptorFactory>(std::move(opts));
}

base::Result<std::shared_ptr<interceptor::Interceptor>> InterceptorFactory::NewInterceptor(
    std::string_view id, base::Scheduler& scheduler) {
  auto i = std::make_shared<Interceptor>(scheduler);
  for (const auto& opt : opts_) {
    // The first option that fails ends the build, before the callback below could hand out a
    // partly configured interceptor.
    if (auto err = opt(*i); err) return err;
  }
  if (add_peer_connection_) add_peer_connection_(std::string(id), i);
  return std::shared_ptr<interceptor::Interceptor>(i);
}

std::optional<Stats> Interceptor::Get(uint32_t ssrc) {
  std::lock_guard lock(lock_);
  auto it = recorders_.find(ssrc);
  if (it == recorders_.end()) return std::nullopt;
  return it->second->GetStats();
}

std::shared_ptr<Recorder> Interceptor::GetRecorder(uint32_t ssrc, double clock_rate) {
  std::lock_guard lock(lock_);
  // For a new SSRC this inserts a null pointer, which is the sign to create the recorder. A later
  // bind of the same SSRC, in either direction, shares that recorder and its figures, and the
  // clock rate of the first bind stays.
  auto& r = recorders_[ssrc];
  if (!r) {
    r = std::make_shared<Recorder>(ssrc, clock_rate);
    // A second list of the same recorders, which RecordRTCP walks without taking lock_. Streams
    // must therefore not be bound while RTCP is being recorded on another thread.
    loop_recorders_.push_back(r);
  }
  return r;
}

std::shared_ptr<interceptor::RTPWriter> Interceptor::BindLocalStream(const interceptor::StreamInfo& info,
                                                                     std::shared_ptr<interceptor::RTPWriter> writer) {
  class Writer final : public interceptor::RTPWriter {
   public:
    Writer(std::shared_ptr<interceptor::RTPWriter> below, std::shared_ptr<Recorder> recorder)
        : below_(std::move(below)), recorder_(std::move(recorder)) {}
    base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload,
                               Attributes& attributes) override {
      // Recorded before the packet is passed down, so a write that fails below still counts as
      // sent.
      recorder_->QueueOutgoingRTP(header, payload.size());
      return below_->Write(header, payload, attributes);
    }

   private:
    std::shared_ptr<interceptor::RTPWriter> below_;
    std::shared_ptr<Recorder> recorder_;
  };
  return std::make_shared<Writer>(std::move(writer), GetRecorder(info.SSRC, info.ClockRate));
}

std::shared_ptr<interceptor::RTPReader> Interceptor::BindRemoteStream(const interceptor::StreamInfo& info,
                                                                      std::shared_ptr<interceptor::RTPReader> reader) {
  class Reader final : public interceptor::RTPReader {
   public:
    Reader(std::shared_ptr<interceptor::RTPReader> below, std::shared_ptr<Recorder> recorder, const base::Clock& clock)
        : below_(std::move(below)), recorder_(std::move(recorder)), clock_(clock) {}
    base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
      auto n = below_->Read(buf, attributes);
      if (!n.ok()) return n;
      auto header = attributes.GetRTPHeader(buf.first(*n));
      if (!header.ok()) {
        // The packet still travels on; it is only left out of the figures.
        if (!warned_.exchange(true)) {
          log_.Warnf("failed to get RTP Header, skipping incoming RTP packet in stats calculation: {}",
                     header.error().message());
        }
        return n;
      }
      // The first time feeds the jitter, which needs only differences; the wall time becomes the
      // time of the last packet received.
      recorder_->QueueIncomingRTP(clock_.Now(), clock_.WallNow(), **header, *n);
      return n;
    }

   private:
    std::shared_ptr<interceptor::RTPReader> below_;
    std::shared_ptr<Recorder> recorder_;
    const base::Clock& clock_;
    interceptor::LeveledLogger log_{"stats_recorder"};
    std::atomic<bool> warned_{false};  // peer-driven: warn once per stream, not per packet
  };
  return std::make_shared<Reader>(std::move(reader), GetRecorder(info.SSRC, info.ClockRate), clock_);
}

void Interceptor::RecordRTCP(bool incoming, interceptor::RTCPPackets packets) {
  // Read once, so that all recorders measure their round trips against the same moment.
  base::WallTime now = clock_.WallNow();
  for (const auto& r : loop_recorders_) {
    if (incoming) {
      r->QueueIncomingRTCP(now, packets);
    } else {
      r->QueueOutgoingRTCP(packets);
    }
  }
}

std::shared_ptr<interceptor::RTCPReader> Interceptor::BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) {
  class Reader final : public interceptor::RTCPReader {
   public:
    Reader(std::shared_ptr<interceptor::RTCPReader> below, std::weak_ptr<Interceptor> owner)
        : below_(std::move(below)), owner_(std::move(owner)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
      auto n = below_->Read(buf, attributes);
      if (!n.ok()) return n;
      auto packets = attributes.GetRTCPPackets(buf.first(*n));
      if (!packets.ok()) {
        if (!warned_.exchange(true)) {
          log_.Warnf("failed to get RTCP packets, skipping incoming RTCP packet in stats calculation: {}",
                     packets.error().message());
        }
        return n;
      }
      // With the interceptor gone, RTCP still passes through and is merely not recorded.
      if (auto owner = owner_.lock()) owner->RecordRTCP(true, *packets);
      return n;
    }

   private:
    std::shared_ptr<interceptor::RTCPReader> below_;
    std::weak_ptr<Interceptor> owner_;
    interceptor::LeveledLogger log_{"stats_recorder"};
    std::atomic<bool> warned_{false};
  };
  return std::make_shared<Reader>(std::move(reader), weak_from_this());
}

std::shared_ptr<interceptor::RTCPWriter> Interceptor::BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) {
  class Writer final : public interceptor::RTCPWriter {
   public:
    Writer(std::shared_ptr<interceptor::RTCPWriter> below, std::weak_ptr<Interceptor> owner)
        : below_(std::move(below)), owner_(std::move(owner)) {}
    base::Result<size_t> Write(interceptor::RTCPPackets packets, Attributes& attributes) override {
      // Recorded before the write, so that the times sent are already kept when the peer's answer
      // to them is read.
      if (auto owner = owner_.lock()) owner->RecordRTCP(false, packets);
      return below_->Write(packets, attributes);
    }

   private:
    std::shared_ptr<interceptor::RTCPWriter> below_;
    std::weak_ptr<Interceptor> owner_;
  };
  return std::make_shared<Writer>(std::move(writer), weak_from_this());
}

base::Error Interceptor::Close() {
  std::lock_guard lock(lock_);
  // Stopped recorders stay in the map, so Get still finds them and returns their last figures
  // after closing.
  for (const auto& [ssrc, r] : recorders_) r->Stop();
  return {};
}

}  // namespace stats
