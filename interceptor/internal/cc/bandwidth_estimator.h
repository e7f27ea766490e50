#pragma once

// The contract between a bandwidth estimator, the interceptor stage that feeds
// it, and the participant session that reads its results. Header-only, and
// below both the stage and the estimators: the stage makes the default
// estimator, so the estimators must not include the stage.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "interceptor/attributes.h"
#include "interceptor/interceptor.h"
#include "interceptor/rtcp_packets.h"
#include "interceptor/stream_info.h"
#include "pkg/base/bounded_queue.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace cc {

struct BitrateUpdateStats {
  // The loss controller's smoothed loss fraction, 0 to 1.
  double AverageLoss = 0;
  // The round trip measured from the latest feedback that reported a packet.
  base::Duration RTT{0};
  friend bool operator==(const BitrateUpdateStats&, const BitrateUpdateStats&) = default;
};

struct BitrateUpdate {
  // bit/s: the smaller of the delay-based and the loss-based target.
  int64_t Estimate = 0;
  // bit/s: the receive rate measured from acknowledgements.
  int64_t Acked = 0;
  BitrateUpdateStats Stats;
  friend bool operator==(const BitrateUpdate&, const BitrateUpdate&) = default;
};

// The capacity the participant sessions give both queues.
inline constexpr size_t kDefaultQueueCapacity = 50;

// The hand-over from the estimator to its reader: a push never waits, a full
// queue refuses the update and the estimator decides what to log.
using BitrateUpdateQueue = base::BoundedQueue<BitrateUpdate>;

using StatValue = std::variant<int64_t, double, std::string>;
using StatsMap = std::map<std::string, StatValue>;

// BandwidthEstimator estimates the bandwidth towards one peer from the packets
// sent to it and the peer's congestion-control feedback.
class BandwidthEstimator {
 public:
  virtual ~BandwidthEstimator() = default;
  // Binds one local stream; the returned writer replaces the given one.
  virtual std::shared_ptr<interceptor::RTPWriter> AddStream(const interceptor::StreamInfo& info,
                                                            std::shared_ptr<interceptor::RTPWriter> writer) = 0;
  virtual base::Error Close() = 0;
  virtual BitrateUpdate GetLatestUpdate() = 0;
  virtual StatsMap GetStats() = 0;
  // Set once, before any feedback reaches the estimator.
  virtual void SetTargetBitrateChangedChan(std::shared_ptr<BitrateUpdateQueue> queue) = 0;
  // Consumes one batch of incoming RTCP packets.
  virtual base::Error WriteRTCP(interceptor::RTCPPackets packets, interceptor::Attributes& attributes) = 0;
};

}  // namespace cc
