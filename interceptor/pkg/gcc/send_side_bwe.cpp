/*
 * Combines a loss-based and a delay-based controller into one send rate for a peer. Outgoing
 * packets pass the pacer and then a StreamWriter, which records each with the feedback adapter
 * before sending it on. Incoming RTCP feedback is matched against those records and goes through
 * Process to both controllers; the delay controller's callback then takes the lower rate,
 * publishes it and sets the pacer. Options must be applied before Init, which builds the pacer and
 * controllers from them.
 */
#include "interceptor/pkg/gcc/send_side_bwe.h"

#include <algorithm>
#include <variant>

namespace gcc {

base::Error ErrSendSideBWEClosed() {
  static const base::Error e = base::Error::New("SendSideBwe closed");
  return e;
}

// Options run before Init, so setting the estimate here is enough: Init takes the starting rate of
// the controllers, and of a pacer it creates, from it.
SendSideBWEOption SendSideBWEInitialBitrate(int64_t rate) {
  return [rate](SendSideBWE& e) {
    e.latestUpdate_.Estimate = rate;
    return base::Error();
  };
}
// This limit goes to the delay controller alone; the loss controller keeps its own constants.
SendSideBWEOption SendSideBWEMaxBitrate(int64_t rate) {
  return [rate](SendSideBWE& e) {
    e.maxBitrate_ = rate;
    return base::Error();
  };
}
SendSideBWEOption SendSideBWEPacer(std::shared_ptr<Pacer> pacer) {
  // The captured pointer is copied, not moved out, so the option can be applied again; two
  // estimators given the same option would share one pacer.
  return [pacer = std::move(pacer)](SendSideBWE& e) {
    e.pacer_ = pacer;
    return base::Error();
  };
}
SendSideBWEOption SendSideBWEAcksListener(std::shared_ptr<AcksQueue> queue) {
  return [queue = std::move(queue)](SendSideBWE& e) {
    e.acksListener_ = queue;
    return base::Error();
  };
}

namespace {

// The per-stream writer behind the pacer: records the packet for feedback,
// then passes it on. It holds the estimator weakly: the pacer it is filed
// with belongs to the estimator, and must not keep it alive.
class StreamWriter final : public interceptor::RTPWriter {
 public:
  StreamWriter(std::weak_ptr<SendSideBWE> bwe, uint8_t extID, std::shared_ptr<interceptor::RTPWriter> below)
      : bwe_(std::move(bwe)), extID_(extID), below_(std::move(below)) {}

  base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload,
                             interceptor::Attributes& attributes) override {
    if (auto bwe = bwe_.lock()) {
      // Recording comes before sending, so feedback cannot arrive for a packet not yet on record,
      // and a packet that fails to be recorded is not sent. As this runs behind the pacer, time
      // spent in its queue is not part of the departure time. Once the estimator is gone, packets
      // pass unrecorded.
      if (auto err = bwe->OnSent(header, payload.size(), extID_); err) return err;
    }
    return below_->Write(header, payload, attributes);
  }

 private:
  std::weak_ptr<SendSideBWE> bwe_;
  const uint8_t extID_;
  std::shared_ptr<interceptor::RTPWriter> below_;
};

}  // namespace

SendSideBWE::SendSideBWE(base::Scheduler& scheduler) : scheduler_(scheduler), clock_(scheduler.clock()) {
  latestUpdate_.Estimate = kDefaultInitialBitrate;
}

SendSideBWE::~SendSideBWE() { (void)Close(); }

base::Result<std::shared_ptr<SendSideBWE>> NewSendSideBWE(base::Scheduler& scheduler,
                                                          std::vector<SendSideBWEOption> opts) {
  auto e = std::make_shared<SendSideBWE>(scheduler);
  for (const auto& opt : opts) {
    // A failing option destroys the estimator before Init has run, which is why Close checks both
    // the delay controller and the pacer for null.
    if (auto err = opt(*e); err) return err;
  }
  e->Init();
  return e;
}

void SendSideBWE::Init() {
  // Lets GetLatestUpdate return the starting rate before any feedback has come.
  publishedUpdate_.Store(latestUpdate_);
  const int64_t initial = latestUpdate_.Estimate;
  if (!pacer_) pacer_ = NewLeakyBucketPacer(scheduler_, initial);
  // onDelayUpdate uses the loss controller unchecked, so it must exist before the callback is set.
  lossController_ = std::make_unique<lossBasedBandwidthEstimator>(clock_, initial);
  delayController_ = std::make_unique<delayController>(clock_, initial, minBitrate_, maxBitrate_);
  // The controller is owned by this estimator and never outlives it.
  delayController_->onUpdate([this](const DelayStats& ds) { onDelayUpdate(ds); });
}

std::shared_ptr<interceptor::RTPWriter> SendSideBWE::AddStream(const interceptor::StreamInfo& info,
                                                               std::shared_ptr<interceptor::RTPWriter> writer) {
  const uint8_t extID = interceptor::HeaderExtensionID(info, interceptor::kTransportCCURI);
  auto media = std::make_shared<StreamWriter>(weak_from_this(), extID, writer);
  auto rtx = std::make_shared<StreamWriter>(weak_from_this(), extID, writer);
  pacer_->AddStream(info.SSRC, info.SSRCRetransmission, std::move(media), std::move(rtx));
  // The stream writes into the pacer, which finds the StreamWriter by SSRC, which in turn calls
  // the writer given here. Media and RTX wrappers share that one writer.
  return pacer_;
}

base::Error SendSideBWE::OnSent(const rtp::Header& header, size_t payloadSize, uint8_t transportCCExtID) {
  return feedbackAdapter_.OnSent(clock_.Now(), header, payloadSize, transportCCExtID);
}

base::Error SendSideBWE::WriteRTCP(interceptor::RTCPPackets packets, interceptor::Attributes&) {
  const base::TimePoint now = clock_.Now();
  if (closed_.load(std::memory_order_acquire)) return ErrSendSideBWEClosed();
  for (const auto& pkt : packets) {
    if (const auto* twcc = std::get_if<rtp::rtcp::TransportLayerCC>(&pkt)) {
      // An error ends the call, leaving the remaining packets of this batch unprocessed.
      if (auto err = feedbackAdapter_.OnTransportCCFeedback(now, *twcc, acks_); err) return err;
      base::TimePoint sendTime{};
      if (!acks_.empty()) {
        sendTime = acks_.front().Arrival;
        // The latest arrival stands in for the time the peer sent this feedback, so the newest
        // packet counts as reported without any delay at the peer.
        for (const auto& a : acks_) sendTime = std::max(sendTime, a.Arrival);
      }
      Process(now, sendTime, acks_);
    } else if (const auto* ccfb = std::get_if<rtp::rtcp::CCFeedbackReport>(&pkt)) {
      auto acks = feedbackAdapter_.OnRFC8888Feedback(now, *ccfb);
      Process(now, cc::internal::RFC8888ReportTime(ccfb->report_timestamp), acks);
    }
  }
  return {};
}

void SendSideBWE::Process(base::TimePoint now, base::TimePoint feedbackSendTime,
                          std::span<const cc::internal::Acknowledgment> acks) {
  std::optional<base::Duration> rtt;
  for (const auto& a : acks) {
    if (!a.Received()) continue;
    // Each difference uses one clock only, ours and then the peer's, so their offset cancels out.
    // Sent at 1000 ms and reported at 1100 gives 100; arrived at 500 and fed back at 530 on the
    // peer's clock takes off 30, leaving 70 ms. The smallest value of the list is kept.
    const base::Duration r = (now - a.Departure) - (feedbackSendTime - a.Arrival);
    if (!rtt.has_value() || r < *rtt) rtt = r;
  }
  // The delay update comes after the other two because its callback reads the loss rate, which
  // should already reflect this feedback. A loss change thus reaches the pacer only through a
  // delay update.
  if (rtt.has_value()) delayController_->updateRTT(*rtt);
  lossController_->updateLossEstimate(acks);
  delayController_->updateDelayEstimate(acks);
  writeAcksToListener(acks);
}

void SendSideBWE::onDelayUpdate(const DelayStats& ds) {
  // Runs for every arrival group of a feedback, on the loop.
  const LossStats loss = lossController_->getEstimate(ds.TargetBitrate);
  // With a delay rate of 2000000 and a loss rate of 1500000 the estimate is 1500000. Had the loss
  // rate been 3000000, getEstimate would have lowered it to 2000000 for good.
  const int64_t estimate = std::min(loss.TargetBitrate, ds.TargetBitrate);
  // A change in average loss or RTT alone is not published as an update; those two fields date
  // from the last change of a rate. The figures stored at the end are refreshed every time.
  if (estimate != latestUpdate_.Estimate || ds.AckedBitrate != latestUpdate_.Acked) {
    latestUpdate_.Estimate = estimate;
    latestUpdate_.Acked = ds.AckedBitrate;
    latestUpdate_.Stats.AverageLoss = loss.AverageLoss;
    latestUpdate_.Stats.RTT = ds.RTT;
    publishedUpdate_.Store(latestUpdate_);
    pacer_->SetTargetBitrate(estimate);
    if (hasBitrateChangesChan_.load(std::memory_order_acquire)) {
      std::lock_guard lock(lock_);
      // The queue may have been taken away since the flag was read, so the pointer is checked
      // again under the lock. If the push fails this update is skipped, but GetLatestUpdate still
      // returns it.
      if (bitrateChangesChan_ && !bitrateChangesChan_->TryPush(latestUpdate_)) {
        logDrop(bitrateDropLog_, "blocked on writing bitrate change, skipping");
      }
    }
  }
  publishedStats_.Store(Stats{loss, ds});
}

void SendSideBWE::writeAcksToListener(std::span<const cc::internal::Acknowledgment> acks) {
  if (!acksListener_) return;
  AcknowledgmentList list;
  list.reserve(acks.size());
  for (const auto& a : acks) {
    // The listener gets its own copy, since the span may point into acks_, which the next feedback
    // refills.
    list.push_back(Acknowledgment{a.SequenceNumber, a.ActualSSRC, a.Size, a.Departure, a.Arrival, a.ECN});
  }
  if (!acksListener_->TryPush(std::move(list))) logDrop(acksDropLog_, "blocked on writing acks to listener, skipping");
}

void SendSideBWE::logDrop(interceptor::LogLimiter& limiter, std::string_view text) {
  uint64_t heldBack = 0;
  if (limiter.Allow(clock_.Now(), &heldBack)) log_.Errorf("{} (skipped={})", text, heldBack + 1);
}

cc::BitrateUpdate SendSideBWE::GetLatestUpdate() { return publishedUpdate_.Load(); }

cc::StatsMap SendSideBWE::GetStats() {
  // A single load keeps the loss and delay figures from the same update.
  const Stats latest = publishedStats_.Load();
  auto ms = [](base::Duration d) {
    // Counting in microseconds first keeps the fraction: 1500 µs becomes 1.5, not 1.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
  };
  const auto& d = latest.Delay;
  return cc::StatsMap{
      {"lossTargetBitrate", latest.Loss.TargetBitrate},
      {"averageLoss", latest.Loss.AverageLoss},
      {"delayTargetBitrate", d.TargetBitrate},
      {"delayMeasurement", ms(d.Measurement)},
      {"delayEstimate", ms(d.Estimate)},
      {"delayThreshold", ms(d.Threshold)},
      {"usage", String(d.Usage)},
      {"state", String(d.State)},
  };
}

void SendSideBWE::SetTargetBitrateChangedChan(std::shared_ptr<cc::BitrateUpdateQueue> queue) {
  std::lock_guard lock(lock_);
  bitrateChangesChan_ = std::move(queue);
  // Set after the pointer and under the same lock; a null queue clears the flag, and updates then
  // skip the lock.
  hasBitrateChangesChan_.store(bitrateChangesChan_ != nullptr, std::memory_order_release);
}

base::Error SendSideBWE::Close() {
  // The destructor calls Close too, so after an explicit Close this makes the second call do
  // nothing.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  if (delayController_) (void)delayController_->Close();
  return pacer_ ? pacer_->Close() : base::Error();
}

}  // namespace gcc
