#pragma once

// The contract between a bandwidth estimator, the interceptor stage that feeds
// it, and the participant session that reads its results. Header-only, and
// below both the stage and the estimators: the stage makes the default
// estimator, so the estimators must not include the stage.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "interceptor/attributes.h"
#include "interceptor/interceptor.h"
#include "interceptor/rtcp_packets.h"
#include "interceptor/stream_info.h"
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

// BoundedQueue is the hand-over from the estimator to its reader: a fixed
// capacity, a push that never waits (a full queue refuses the item, and the
// writer decides what to log), and a pop that never waits. A reader on an
// event loop installs a notifier, called after each accepted push outside the
// queue's lock, to schedule its drain.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : items_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  bool TryPush(T item) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (count_ == items_.size()) return false;
      items_[(head_ + count_) % items_.size()] = std::move(item);
      ++count_;
      notify = notify_;
    }
    if (notify) notify();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    std::optional<T> out(std::move(items_[head_]));
    items_[head_] = T{};
    head_ = (head_ + 1) % items_.size();
    --count_;
    return out;
  }

  void SetNotify(std::function<void()> notify) {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  size_t capacity() const { return items_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::function<void()> notify_;
};

// The capacity the participant sessions give both queues.
inline constexpr size_t kDefaultQueueCapacity = 50;

using BitrateUpdateQueue = BoundedQueue<BitrateUpdate>;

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
