#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "interceptor/internal/cc/feedback_adapter.h"
#include "interceptor/logging.h"
#include "interceptor/internal/cc/bandwidth_estimator.h"
#include "interceptor/pkg/gcc/delay_based.h"
#include "interceptor/pkg/gcc/loss_based.h"
#include "interceptor/pkg/gcc/pacer.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "pkg/base/seq_locked.h"

namespace gcc {

using BitrateUpdate = cc::BitrateUpdate;
using BitrateUpdateStats = cc::BitrateUpdateStats;

// One feedback entry as the participant session sees it.
struct Acknowledgment {
  uint16_t SequenceNumber = 0;
  // The SSRC the packet was actually sent with (a retransmission's RTX SSRC).
  uint32_t SSRC = 0;
  int64_t Size = 0;
  base::TimePoint Departure{};
  // Zero when the peer reported the packet lost.
  base::TimePoint Arrival{};
  uint8_t ECN = 0;
  friend bool operator==(const Acknowledgment&, const Acknowledgment&) = default;
};

using AcknowledgmentList = std::vector<Acknowledgment>;
using AcksQueue = base::BoundedQueue<AcknowledgmentList>;

// The inputs and outputs of the last delay update.
struct Stats {
  LossStats Loss;
  DelayStats Delay;
};

base::Error ErrSendSideBWEClosed();  // "SendSideBwe closed"

class SendSideBWE;
using SendSideBWEOption = std::function<base::Error(SendSideBWE&)>;

SendSideBWEOption SendSideBWEInitialBitrate(int64_t rate);
SendSideBWEOption SendSideBWEMaxBitrate(int64_t rate);
SendSideBWEOption SendSideBWEPacer(std::shared_ptr<Pacer> pacer);
SendSideBWEOption SendSideBWEAcksListener(std::shared_ptr<AcksQueue> queue);

// SendSideBWE estimates the bandwidth from the SFU to one peer from the
// packets sent and the peer's congestion-control feedback. It has no threads:
// feedback is processed completely, delay stages included, inside WriteRTCP.
//
// Feedback and the stream writes run on the connection's loop, and so does
// everything they change; other threads read the latest update and figures,
// which the loop publishes without a lock. The chain closes it on the loop
// too; a Close from elsewhere touches only what is safe from any thread (the
// flags, the pacer) and does not wait for feedback in progress. Feedback takes
// lock_ and the pacer's target lock one at a time, never both.
class SendSideBWE final : public cc::BandwidthEstimator, public std::enable_shared_from_this<SendSideBWE> {
 public:
  static constexpr int64_t kDefaultInitialBitrate = 10000;
  static constexpr int64_t kDefaultMinBitrate = 5000;
  static constexpr int64_t kDefaultMaxBitrate = 50000000;

  explicit SendSideBWE(base::Scheduler& scheduler);
  ~SendSideBWE() override;

  std::shared_ptr<interceptor::RTPWriter> AddStream(const interceptor::StreamInfo& info,
                                                    std::shared_ptr<interceptor::RTPWriter> writer) override;
  base::Error Close() override;
  cc::BitrateUpdate GetLatestUpdate() override;
  cc::StatsMap GetStats() override;
  void SetTargetBitrateChangedChan(std::shared_ptr<cc::BitrateUpdateQueue> queue) override;
  base::Error WriteRTCP(interceptor::RTCPPackets packets, interceptor::Attributes& attributes) override;

  // Records one outgoing packet; the stream writers call it.
  base::Error OnSent(const rtp::Header& header, size_t payloadSize, uint8_t transportCCExtID);

 private:
  friend SendSideBWEOption SendSideBWEInitialBitrate(int64_t);
  friend SendSideBWEOption SendSideBWEMaxBitrate(int64_t);
  friend SendSideBWEOption SendSideBWEPacer(std::shared_ptr<Pacer>);
  friend SendSideBWEOption SendSideBWEAcksListener(std::shared_ptr<AcksQueue>);
  friend base::Result<std::shared_ptr<SendSideBWE>> NewSendSideBWE(base::Scheduler&, std::vector<SendSideBWEOption>);

  void Init();
  void onDelayUpdate(const DelayStats& ds);
  void writeAcksToListener(std::span<const cc::internal::Acknowledgment> acks);
  // The line of a dropped update or list, at most one per limiter interval,
  // with the number dropped since the previous one, this one included.
  void logDrop(interceptor::LogLimiter& limiter, std::string_view text);
  // Feeds one acknowledgement list to both controllers.
  void Process(base::TimePoint now, base::TimePoint feedbackSendTime,
               std::span<const cc::internal::Acknowledgment> acks);

  base::Scheduler& scheduler_;
  const base::Clock& clock_;
  std::shared_ptr<Pacer> pacer_;
  std::shared_ptr<AcksQueue> acksListener_;
  std::unique_ptr<lossBasedBandwidthEstimator> lossController_;
  std::unique_ptr<delayController> delayController_;
  cc::internal::FeedbackAdapter feedbackAdapter_;
  // What each transport-wide feedback is read into; like the adapter, used by
  // WriteRTCP alone, on the connection's loop.
  std::vector<cc::internal::Acknowledgment> acks_;
  interceptor::LeveledLogger log_{"gcc_bwe_controller"};
  // A queue nobody reads stays full for the whole session: one line a second
  // says how much was dropped, not one per update or list.
  interceptor::LogLimiter bitrateDropLog_;
  interceptor::LogLimiter acksDropLog_;
  // Guards bitrateChangesChan_ and the sending of updates; taken only for an
  // update to send once a queue is set.
  std::mutex lock_;
  std::shared_ptr<cc::BitrateUpdateQueue> bitrateChangesChan_;
  std::atomic<bool> hasBitrateChangesChan_{false};
  // The loop's own copy, compared with each new delay update.
  cc::BitrateUpdate latestUpdate_;
  // What GetLatestUpdate and GetStats read from any thread.
  base::SeqLocked<cc::BitrateUpdate> publishedUpdate_;
  base::SeqLocked<Stats> publishedStats_;
  int64_t minBitrate_ = kDefaultMinBitrate;
  int64_t maxBitrate_ = kDefaultMaxBitrate;
  std::atomic<bool> closed_{false};
};

base::Result<std::shared_ptr<SendSideBWE>> NewSendSideBWE(base::Scheduler& scheduler,
                                                          std::vector<SendSideBWEOption> opts = {});

}  // namespace gcc
