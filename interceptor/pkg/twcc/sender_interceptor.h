#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "interceptor/factory.h"
#include "interceptor/interceptor.h"
#include "interceptor/logging.h"
#include "interceptor/pkg/twcc/recorder.h"
#include "interceptor/stage_timers.h"

namespace twcc {

class SenderInterceptor;
using Option = std::function<base::Error(SenderInterceptor&)>;
Option SendInterval(base::Duration interval);

// "interceptor is closed": a read after Close of a packet that carries a number.
const base::Error& ErrInterceptorClosed();
// "buffer too small": the extension element is shorter than a sequence number.
const base::Error& ErrBufferTooSmall();

using SenderInterceptorFactory = interceptor::OptionFactory<SenderInterceptor>;

std::shared_ptr<SenderInterceptorFactory> NewSenderInterceptor(std::vector<Option> opts = {});

// SenderInterceptor notes when each received packet with a transport-wide number
// arrived and sends transport-wide feedback every interval, starting one interval
// after the first such packet. Readers record under a short lock and never wait
// for the feedback timer; without a bound RTCP writer there is no one to report
// to, and arrivals are not recorded.
class SenderInterceptor final : public interceptor::NoOp, public std::enable_shared_from_this<SenderInterceptor> {
 public:
  explicit SenderInterceptor(base::Scheduler& scheduler);

  std::shared_ptr<interceptor::RTCPWriter> BindRTCPWriter(std::shared_ptr<interceptor::RTCPWriter> writer) override;
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override;
  base::Error Close() override;

  // One arrival, from a stream reader.
  base::Error OnArrival(uint32_t ssrc, uint16_t sequence_number);

 private:
  friend Option SendInterval(base::Duration);
  void Tick();

  base::Scheduler& scheduler_;
  base::Duration interval_ = std::chrono::milliseconds(100);
  const base::TimePoint start_time_;
  interceptor::LeveledLogger log_{"twcc_sender_interceptor"};

  std::mutex mu_;  // guards the three below
  std::optional<Recorder> recorder_;
  std::shared_ptr<interceptor::RTCPWriter> writer_;
  bool ticking_ = false;
  // Last, so that its rounds end before the members they use go.
  interceptor::StageTimers timers_{scheduler_};
};

}  // namespace twcc
