#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "interceptor/factory.h"
#include "interceptor/interceptor.h"
#include "interceptor/logging.h"
#include "interceptor/pkg/report/stream_map.h"
#include "interceptor/stage_timers.h"

namespace report {

class ReceiverInterceptor;
using ReceiverOption = std::function<base::Error(ReceiverInterceptor&)>;
ReceiverOption ReceiverInterval(base::Duration interval);

using ReceiverInterceptorFactory = interceptor::OptionFactory<ReceiverInterceptor>;

std::shared_ptr<ReceiverInterceptorFactory> NewReceiverInterceptor(std::vector<ReceiverOption> opts = {});

// ReceiverStream keeps the reception statistics of one remote stream and makes its
// report blocks. Not synchronised: its packets, the sender reports it notes
// and the report rounds all run on the connection's loop, so a report's
// cumulative loss, highest number and jitter come from one moment.
class ReceiverStream {
 public:
  ReceiverStream(uint32_t ssrc, uint32_t receiver_ssrc, uint32_t clock_rate);

  void ProcessRTP(base::TimePoint now, uint16_t seq, uint32_t timestamp);
  void ProcessSenderReport(base::TimePoint now, uint64_t ntp_time);
  rtp::rtcp::ReceiverReport GenerateReport(base::TimePoint now);

  uint32_t receiver_ssrc() const { return receiver_ssrc_; }

 private:
  // 128 words of 64 bits: the last 8192 sequence numbers.
  static constexpr uint16_t kWords = 128;
  void Set(uint16_t seq) { packets_[(seq % (kWords * 64)) / 64] |= uint64_t{1} << (seq % 64); }
  void Clear(uint16_t seq) { packets_[(seq % (kWords * 64)) / 64] &= ~(uint64_t{1} << (seq % 64)); }
  bool Get(uint16_t seq) const { return (packets_[(seq % (kWords * 64)) / 64] >> (seq % 64)) & 1; }

  const uint32_t ssrc_;
  const uint32_t receiver_ssrc_;
  const double clock_rate_;
  std::vector<uint64_t> packets_;
  bool started_ = false;
  uint16_t seqnum_cycles_ = 0;
  uint16_t last_seqnum_ = 0;
  uint16_t last_report_seqnum_ = 0;
  uint32_t last_rtp_time_rtp_ = 0;
  base::TimePoint last_rtp_time_time_{};
  double jitter_ = 0;
  uint32_t last_sender_report_ = 0;
  std::optional<base::TimePoint> last_sender_report_time_;
  uint32_t total_lost_ = 0;
};

// ReceiverInterceptor sends an RTCP receiver report for every bound remote stream
// each interval, and notes the remote sender reports that those reports answer.
class ReceiverInterceptor final : public interceptor::NoOp,
                                  public std::enable_shared_from_this<ReceiverInterceptor> {
 public:
  explicit ReceiverInterceptor(base::Scheduler& scheduler);

  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override;
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override;
  void UnbindRemoteStream(const interceptor::StreamInfo& info) override;
  std::shared_ptr<interceptor::RTCPReader> BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) override;
  base::Error Close() override;

  // The stream itself, for its packets' thread: the loop.
  std::shared_ptr<ReceiverStream> FindStream(uint32_t ssrc);

 private:
  friend ReceiverOption ReceiverInterval(base::Duration);
  void Tick(interceptor::RTCPWriter& writer);

  base::Scheduler& scheduler_;
  base::Duration interval_ = std::chrono::seconds(1);
  interceptor::LeveledLogger log_{"receiver_interceptor"};
  StreamMap<ReceiverStream> streams_;
  // A report round's copy of the streams, kept for its room; on the loop only.
  std::vector<std::shared_ptr<ReceiverStream>> round_;
  // Last, so that its rounds end before the members they use go.
  interceptor::StageTimers timers_{scheduler_};
};

}  // namespace report
