#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor/interceptor.h"
#include "interceptor/internal/cc/bandwidth_estimator.h"
#include "pkg/base/result.h"

namespace cc {

// Makes the estimator of one peer connection; the scheduler is the
// connection's (its clock times departures, its timers drive a pacer).
using BandwidthEstimatorFactory =
    std::function<base::Result<std::shared_ptr<BandwidthEstimator>>(base::Scheduler& scheduler)>;
using NewPeerConnectionCallback = std::function<void(std::string_view id, std::shared_ptr<BandwidthEstimator>)>;

class Interceptor;
using Option = std::function<base::Error(Interceptor&)>;

// Interceptor feeds the estimator of one peer connection every outgoing RTP
// stream and every incoming RTCP batch. It keeps no state of its own.
class Interceptor final : public interceptor::NoOp {
 public:
  explicit Interceptor(std::shared_ptr<BandwidthEstimator> estimator) : estimator_(std::move(estimator)) {}

  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override;
  std::shared_ptr<interceptor::RTCPReader> BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) override;
  base::Error Close() override;

  const std::shared_ptr<BandwidthEstimator>& estimator() const { return estimator_; }

 private:
  std::shared_ptr<BandwidthEstimator> estimator_;
};

class InterceptorFactory final : public interceptor::Factory {
 public:
  InterceptorFactory(BandwidthEstimatorFactory bweFactory, std::vector<Option> opts);

  // Told about every new estimator before any stream is bound to it.
  void OnNewPeerConnection(NewPeerConnectionCallback cb) { addPeerConnection_ = std::move(cb); }
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view id,
                                                                         base::Scheduler& scheduler) override;

 private:
  std::vector<Option> opts_;
  BandwidthEstimatorFactory bweFactory_;
  NewPeerConnectionCallback addPeerConnection_;
};

// Without a factory function every peer connection gets a send-side estimator
// with default settings.
std::shared_ptr<InterceptorFactory> NewInterceptor(BandwidthEstimatorFactory bweFactory = nullptr,
                                                   std::vector<Option> opts = {});

}  // namespace cc
