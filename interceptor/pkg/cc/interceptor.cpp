/*
 * Puts a bandwidth estimator into the path of one peer connection. Outgoing streams are wrapped by
 * the estimator itself, while incoming RTCP goes through a reader that parses a batch and hands it
 * to the estimator before the caller gets the byte count. The factory makes the estimator, runs
 * the options over the new stage and only then announces the estimator, so a failure in the first
 * two steps leaves the callback uncalled.
 */
#include "interceptor/pkg/cc/interceptor.h"

#include "interceptor/pkg/gcc/send_side_bwe.h"

namespace cc {

namespace {

class FeedbackReader final : public interceptor::RTCPReader {
 public:
  FeedbackReader(std::shared_ptr<interceptor::RTCPReader> below, std::shared_ptr<BandwidthEstimator> estimator)
      : below_(std::move(below)), estimator_(std::move(estimator)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf, interceptor::Attributes& attributes) override {
    auto n = below_->Read(buf, attributes);
    if (!n.ok()) return n;
    // The parsed packets own their data, so the caller's buffer needs no copy.
    auto packets = attributes.GetRTCPPackets(buf.first(*n));
    if (!packets.ok()) return packets.error();
    // The error replaces the byte count, so a batch the estimator refuses looks like a failed read
    // although its bytes are already in buf.
    if (auto err = estimator_->WriteRTCP(*packets, attributes); err) return err;
    return n;
  }

 private:
  std::shared_ptr<interceptor::RTCPReader> below_;
  std::shared_ptr<BandwidthEstimator> estimator_;
};

}  // namespace

std::shared_ptr<interceptor::RTPWriter> Interceptor::BindLocalStream(const interceptor::StreamInfo& info,
                                                                     std::shared_ptr<interceptor::RTPWriter> writer) {
  return estimator_->AddStream(info, std::move(writer));
}

std::shared_ptr<interceptor::RTCPReader> Interceptor::BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) {
  return std::make_shared<FeedbackReader>(std::move(reader), estimator_);
}

base::Error Interceptor::Close() { return estimator_->Close(); }

InterceptorFactory::InterceptorFactory(BandwidthEstimatorFactory bweFactory, std::vector<Option> opts)
    : opts_(std::move(opts)), bweFactory_(std::move(bweFactory)) {
  // An empty std::function tests false, so nullptr selects the default here and NewInterceptor can
  // call bweFactory_ without a check.
  if (!bweFactory_) {
    bweFactory_ = [](base::Scheduler& scheduler) -> base::Result<std::shared_ptr<BandwidthEstimator>> {
      auto e = gcc::NewSendSideBWE(scheduler);
      if (!e.ok()) return e.error();
      return std::shared_ptr<BandwidthEstimator>(*e);
    };
  }
}

base::Result<std::shared_ptr<interceptor::Interceptor>> InterceptorFactory::NewInterceptor(std::string_view id,
                                                                                         base::Scheduler& scheduler) {
  auto estimator = bweFactory_(scheduler);
  if (!estimator.ok()) return estimator.error();
  auto i = std::make_shared<Interceptor>(*estimator);
  for (const auto& opt : opts_) {
    if (auto err = opt(*i); err) {
      // Nobody else holds the estimator yet: stop what it started.
      (void)(*estimator)->Close();
      return err;
    }
  }
  // Comes after the options, so the callback gets an estimator only once they have all succeeded.
  if (addPeerConnection_) addPeerConnection_(id, *estimator);
  return std::shared_ptr<interceptor::Interceptor>(std::move(i));
}

std::shared_ptr<InterceptorFactory> NewInterceptor(BandwidthEstimatorFactory bweFactory, std::vector<Option> opts) {
  return std::make_shared<InterceptorFactory>(std::move(bweFactory), std::move(opts));
}

}  // namespace cc
