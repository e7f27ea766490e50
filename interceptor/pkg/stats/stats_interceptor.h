#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "interceptor/interceptor.h"
#include "interceptor/internal/sequencenumber/unwrapper.h"
#include "interceptor/logging.h"
#include "pkg/base/seq_locked.h"

namespace stats {

struct ReceivedRTPStreamStats {
  uint64_t PacketsReceived = 0;
  // Negative when duplicates outnumber losses.
  int64_t PacketsLost = 0;
  double Jitter = 0;
};

// A stream this side receives. Jitter is in RTP timestamp units.
struct InboundRTPStreamStats : ReceivedRTPStreamStats {
  std::optional<base::WallTime> LastPacketReceivedTimestamp;
  uint64_t HeaderBytesReceived = 0;
  uint64_t BytesReceived = 0;
  // Sent by this side about the stream.
  uint32_t FIRCount = 0;
  uint32_t PLICount = 0;
  uint32_t NACKCount = 0;
};

// The remote side's view of a stream this side sends, from its receiver reports.
// Jitter is in seconds.
struct RemoteInboundRTPStreamStats : ReceivedRTPStreamStats {
  base::Duration RoundTripTime{};
  base::Duration TotalRoundTripTime{};
  double FractionLost = 0;
  uint64_t RoundTripTimeMeasurements = 0;
};

struct SentRTPStreamStats {
  uint64_t PacketsSent = 0;
  uint64_t BytesSent = 0;
};

// A stream this side sends.
struct OutboundRTPStreamStats : SentRTPStreamStats {
  uint64_t HeaderBytesSent = 0;
  // Received from the remote side about the stream.
  uint32_t NACKCount = 0;
  uint32_t FIRCount = 0;
  uint32_t PLICount = 0;
};

// The remote side's view of a stream it sends, from its sender and extended reports.
struct RemoteOutboundRTPStreamStats : SentRTPStreamStats {
  std::optional<base::WallTime> RemoteTimeStamp;
  uint64_t ReportsSent = 0;
  base::Duration RoundTripTime{};
  base::Duration TotalRoundTripTime{};
  uint64_t RoundTripTimeMeasurements = 0;
};

// Stats of one SSRC. A received stream fills the inbound and remote-outbound
// records, a sent stream the outbound and remote-inbound ones.
struct Stats {
  ::stats::InboundRTPStreamStats InboundRTPStreamStats;
  ::stats::OutboundRTPStreamStats OutboundRTPStreamStats;
  ::stats::RemoteInboundRTPStreamStats RemoteInboundRTPStreamStats;
  ::stats::RemoteOutboundRTPStreamStats RemoteOutboundRTPStreamStats;
};

// Getter gives the latest statistics of an SSRC of one peer connection; safe
// from any thread. Each of the four records is one moment of the stream (its
// counts agree with each other); the records may be a packet apart.
class Getter {
 public:
  virtual ~Getter() = default;
  // Nothing for an SSRC that no stream bound.
  virtual std::optional<Stats> Get(uint32_t ssrc) = 0;
};

// Recorder keeps the figures of one SSRC. Packets and RTCP are recorded at
// once on the connection's loop, which alone writes them, without a lock;
// after each change the loop publishes the record it changed, which
// GetStats reads from any thread.
class Recorder {
 public:
  Recorder(uint32_t ssrc, double clock_rate);

  Stats GetStats();
  // arrival is steady time for transit, wall time for timestamps and round trips.
  void QueueIncomingRTP(base::TimePoint arrival, base::WallTime wall, const rtp::Header& header, size_t size);
  void QueueOutgoingRTP(const rtp::Header& header, size_t payload_size);
  void QueueIncomingRTCP(base::WallTime now, interceptor::RTCPPackets packets);
  void QueueOutgoingRTCP(interceptor::RTCPPackets packets);
  void Stop() { running_.store(false); }
  uint32_t ssrc() const { return ssrc_; }

 private:
  static constexpr size_t kMaxLastSenderReports = 5;
  static constexpr size_t kMaxLastReceiverReferenceTimes = 5;
  // The newest few NTP times sent, in place: a deque would hold a 512-byte
  // block from its construction on, for five numbers.
  template <size_t N>
  class RecentTimes {
   public:
    void Add(uint64_t t) {
      times_[next_] = t;
      next_ = static_cast<uint8_t>((next_ + 1) % N);
      if (size_ < N) ++size_;
    }
    size_t size() const { return size_; }
    // The i-th newest (0: the newest), for i < size().
    uint64_t Newest(size_t i) const { return times_[(next_ + N - 1 - i) % N]; }

   private:
    std::array<uint64_t, N> times_{};
    uint8_t next_ = 0;
    uint8_t size_ = 0;
  };
  void IncomingReceiverReport(base::WallTime now, const rtp::rtcp::ReceiverReport& rr);
  void IncomingReceptionReport(base::WallTime now, const rtp::rtcp::ReceptionReport& block);
  void IncomingExtendedReport(base::WallTime now, const rtp::rtcp::ExtendedReport& xr);

  interceptor::LeveledLogger log_{"stats_recorder"};
  const uint32_t ssrc_;
  const double clock_rate_;
  std::atomic<bool> running_{true};

  // Loop only, from here to stats_ (received and sent packets and RTCP are all
  // handled on the stream's loop).
  sequencenumber::Unwrapper inbound_sequence_number_;
  bool inbound_sequence_number_initialized_ = false;
  int64_t inbound_first_sequence_number_ = 0;
  int64_t inbound_highest_sequence_number_ = 0;
  bool inbound_last_arrival_initialized_ = false;
  int64_t inbound_last_transit_ = 0;
  bool remote_inbound_first_sequence_number_initialized_ = false;
  int64_t remote_inbound_first_sequence_number_ = 0;
  RecentTimes<kMaxLastSenderReports> last_sender_reports_;
  RecentTimes<kMaxLastReceiverReferenceTimes> last_receiver_reference_times_;
  // The loop's own figures; a record is copied below whole once changed.
  Stats stats_;

  // What GetStats reads. Each is stored by the loop only, and a read never
  // sees a store half done.
  base::SeqLocked<::stats::InboundRTPStreamStats> inbound_;
  base::SeqLocked<::stats::OutboundRTPStreamStats> outbound_;
  base::SeqLocked<::stats::RemoteInboundRTPStreamStats> remote_inbound_;
  base::SeqLocked<::stats::RemoteOutboundRTPStreamStats> remote_outbound_;
};

class Interceptor;
using Option = std::function<base::Error(Interceptor&)>;
using NewPeerConnectionCallback = std::function<void(const std::string& id, std::shared_ptr<Getter> getter)>;

class InterceptorFactory final : public interceptor::Factory {
 public:
  explicit InterceptorFactory(std::vector<Option> opts) : opts_(std::move(opts)) {}
  // Called with every new interceptor, before NewInterceptor returns it.
  void OnNewPeerConnection(NewPeerConnectionCallback cb) { add_peer_connection_ = std::move(cb); }
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view id,
                                                                         base::Scheduler& scheduler) override;

 private:
  std::vector<Option> opts_;
  NewPeerConnectionCallback add_peer_connection_;
};

std::shared_ptr<InterceptorFactory> NewInterceptor(std::vector<Option> opts = {});

// Interceptor keeps per-SSRC statistics of everything one peer connection reads
// and writes; it changes no packet. A local and a remote stream with the same SSRC
// share one recorder; recorders stay after unbinding. lock_ is a leaf (the
// recorders have no lock of their own), and no packet takes it.
class Interceptor final : public interceptor::NoOp, public Getter, public std::enable_shared_from_this<Interceptor> {
 public:
  explicit Interceptor(base::Scheduler& scheduler) : clock_(scheduler.clock()) {}

  std::optional<Stats> Get(uint32_t ssrc) override;

  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override;
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override;
  std::shared_ptr<interceptor::RTCPReader> BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) override;
  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override;
  base::Error Close() override;

  // One RTCP compound, incoming or outgoing, to every recorder it concerns.
  void RecordRTCP(bool incoming, interceptor::RTCPPackets packets);

 private:
  std::shared_ptr<Recorder> GetRecorder(uint32_t ssrc, double clock_rate);

  const base::Clock& clock_;
  // The map serves Get from any thread.
  std::mutex lock_;
  std::unordered_map<uint32_t, std::shared_ptr<Recorder>> recorders_;
  // The same recorders, loop only: streams are bound and RTCP passes on the
  // chain's loop, so each compound reaches them without taking lock_.
  std::vector<std::shared_ptr<Recorder>> loop_recorders_;
};

}  // namespace stats
