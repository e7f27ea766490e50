#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "interceptor/factory.h"
#include "interceptor/interceptor.h"
#include "interceptor/logging.h"
#include "interceptor/pkg/report/stream_map.h"
#include "interceptor/stage_timers.h"

namespace report {

class SenderInterceptor;
using SenderOption = std::function<base::Error(SenderInterceptor&)>;
SenderOption SenderInterval(base::Duration interval);

using SenderInterceptorFactory = interceptor::OptionFactory<SenderInterceptor>;

std::shared_ptr<SenderInterceptorFactory> NewSenderInterceptor(std::vector<SenderOption> opts = {});

// SenderStream counts what one local stream sent and pairs its newest RTP
// timestamp with the time it was written. Not synchronised: the stream's writes
// and the report rounds both run on the connection's loop.
class SenderStream {
 public:
  SenderStream(uint32_t ssrc, uint32_t clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}

  void ProcessRTP(base::TimePoint now, uint16_t seq, uint32_t timestamp, size_t payload_size);
  // Nothing until the stream has sent a packet: before that there is no RTP
  // time to pair with the wall clock.
  std::optional<rtp::rtcp::SenderReport> GenerateReport(base::TimePoint now, base::WallTime wall);
  bool sent() const { return sent_; }

 private:
  const uint32_t ssrc_;
  const double clock_rate_;
  bool sent_ = false;
  uint32_t last_rtp_time_rtp_ = 0;
  base::TimePoint last_rtp_time_time_{};
  uint16_t last_rtp_sn_ = 0;
  uint32_t packet_count_ = 0;
  uint32_t octet_count_ = 0;
};

// SenderInterceptor sends an RTCP sender report for every local stream that has
// sent something, each interval.
class SenderInterceptor final : public interceptor::NoOp, public std::enable_shared_from_this<SenderInterceptor> {
 public:
  explicit SenderInterceptor(base::Scheduler& scheduler);

  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override;
  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override;
  void UnbindLocalStream(const interceptor::StreamInfo& info) override;
  base::Error Close() override;

 private:
  friend SenderOption SenderInterval(base::Duration);
  void Tick(interceptor::RTCPWriter& writer);

  base::Scheduler& scheduler_;
  base::Duration interval_ = std::chrono::seconds(1);
  interceptor::LeveledLogger log_{"sender_interceptor"};
  StreamMap<SenderStream> streams_;
  // A report round's copy of the streams, kept for its room; on the loop only.
  std::vector<std::shared_ptr<SenderStream>> round_;
  // Last, so that its rounds end before the members they use go.
  interceptor::StageTimers timers_{scheduler_};
};

}  // namespace report
