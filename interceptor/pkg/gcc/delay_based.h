#pragma once

// Delay-based estimation: packets are grouped by send burst, the change of
// one-way delay between groups is smoothed by a Kalman filter, compared with an
// adaptive threshold, and drives a three-state rate controller. A second stage
// measures the acknowledged receive rate over a 500 ms window.
//
// Everything here runs inline on the RTCP path, one feedback list at a time.

#include <cstdint>
#include <functional>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "interceptor/internal/cc/acknowledgment.h"
#include "interceptor/logging.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace gcc {

using FeedbackAck = cc::internal::Acknowledgment;

enum class usage : int { overuse = 0, underuse = 1, normal = 2 };
enum class state : int { increase = 0, decrease = 1, hold = 2 };

std::string String(usage u);
std::string String(state s);

struct DelayStats {
  base::Duration Measurement{0};
  base::Duration Estimate{0};
  base::Duration Threshold{0};
  base::Duration LastReceiveDelta{0};
  usage Usage = usage::overuse;
  state State = state::increase;
  int64_t TargetBitrate = 0;
  int64_t AckedBitrate = 0;
  base::Duration RTT{0};
  friend bool operator==(const DelayStats&, const DelayStats&) = default;
};

// Saturating float-to-integer conversion (truncating towards zero), for values
// that feedback from the peer can push out of range.
int64_t TruncToInt64(double v);
// Whole milliseconds of a duration, truncated towards zero.
inline int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct arrivalGroup {
  size_t packets = 0;
  base::TimePoint departure{};
  base::TimePoint arrival{};
};

// Groups packets sent within one burst. A completed group is handed on when
// the first packet of the next group is seen.
class arrivalGroupAccumulator {
 public:
  static constexpr base::Duration interDepartureThreshold = std::chrono::milliseconds(5);
  static constexpr base::Duration interArrivalThreshold = std::chrono::milliseconds(5);
  static constexpr base::Duration interGroupDelayVariationTreshold{0};
  // An arrival this far before the current group cannot be reordering: the
  // peer's time base jumped back, and grouping starts afresh from that packet.
  static constexpr base::Duration resyncThreshold = std::chrono::seconds(2);

  struct Result {
    std::optional<arrivalGroup> completed;
    // The time base jumped: the groups before this packet must not be compared
    // with the ones after.
    bool resync = false;
  };
  Result onPacket(const FeedbackAck& ack);

 private:
  bool init_ = false;
  arrivalGroup group_;
};

class kalman {
 public:
  base::Duration updateEstimate(base::Duration measurement);

  double gain = 0;
  base::Duration estimate{0};
  double processUncertainty = 0.001;
  double estimateError = 0.1;
  double measurementUncertainty = 0;
  bool disableMeasurementUncertaintyUpdates = false;
};

class slopeEstimator {
 public:
  // Only Measurement, Estimate and LastReceiveDelta are set.
  std::optional<DelayStats> onArrivalGroup(const arrivalGroup& g);
  void reset() { init_ = false; }
  kalman& filter() { return kalman_; }

 private:
  kalman kalman_;
  bool init_ = false;
  arrivalGroup group_;
};

class adaptiveThreshold {
 public:
  explicit adaptiveThreshold(const base::Clock& clock) : clock_(clock) {}
  // Returns the usage, the scaled estimate and the threshold it was compared with.
  std::tuple<usage, base::Duration, base::Duration> compare(base::Duration estimate, base::Duration receiveDelta);

  base::Duration thresh = std::chrono::microseconds(12500);
  double overuseCoefficientUp = 0.01;
  double overuseCoefficientDown = 0.00018;
  base::Duration min = std::chrono::milliseconds(6);
  base::Duration max = std::chrono::milliseconds(600);
  std::optional<base::TimePoint> lastUpdate;
  int64_t numDeltas = 0;

 private:
  void update(base::Duration estimate);
  const base::Clock& clock_;
};

class overuseDetector {
 public:
  overuseDetector(const base::Clock& clock, adaptiveThreshold& threshold, base::Duration overuseTime)
      : overuseTime(overuseTime), lastUpdate(clock.Now()), clock_(clock), threshold_(threshold) {}
  DelayStats onDelayStats(const DelayStats& ds);

  base::Duration overuseTime;
  base::Duration lastEstimate{0};
  base::TimePoint lastUpdate;
  base::Duration increasingDuration{0};
  int64_t increasingCounter = 0;

 private:
  const base::Clock& clock_;
  adaptiveThreshold& threshold_;
};

struct exponentialMovingAverage {
  double average = 0;
  double variance = 0;
  double stdDeviation = 0;
  void update(double value);
};

state transition(state from, usage u);

class rateController {
 public:
  rateController(const base::Clock& clock, int64_t initialTargetBitrate, int64_t minBitrate, int64_t maxBitrate);

  // The record to publish, or none (the first record, and every hold).
  std::optional<DelayStats> onDelayStats(const DelayStats& ds);
  void onReceivedRate(int64_t rate);
  void updateRTT(base::Duration rtt);

  // For tests; like the rest of the controller, from the feedback path's thread.
  int64_t target() const;
  int64_t latestReceivedRate() const;
  exponentialMovingAverage latestDecreaseRate() const;
  state lastState() const { return lastState_; }

 private:
  int64_t increase(base::TimePoint now);
  int64_t decrease(base::TimePoint now);
  int64_t clamp(int64_t v) const;

  const base::Clock& clock_;
  const int64_t initialTargetBitrate_;
  const int64_t minBitrate_;
  const int64_t maxBitrate_;
  // No lock: the estimator calls every method from its feedback path, on the
  // connection's loop (tests on their one thread).
  bool init_ = false;
  DelayStats delayStats_;
  int64_t target_;
  std::optional<base::TimePoint> lastUpdate_;
  state lastState_ = state::increase;
  base::Duration latestRTT_{0};
  int64_t latestReceivedRate_ = 0;
  exponentialMovingAverage latestDecreaseRate_;
};

// Acknowledged receive rate over a sliding window of arrival time. The window
// is bounded in entries, so a peer whose arrival times stall or jump cannot
// make it grow without end.
class rateCalculator {
 public:
  static constexpr base::Duration window = std::chrono::milliseconds(500);
  static constexpr size_t maxEntries = 8192;
  // The window starts small and doubles while it is full, up to maxEntries:
  // half a second of a typical call holds a few hundred packets, and every
  // connection's estimator has one.
  static constexpr size_t kInitialEntries = 64;

  rateCalculator();
  // The last rate measured over the list, if any.
  std::optional<int64_t> onAcks(std::span<const FeedbackAck> acks);
  size_t windowSize() const { return count_; }

 private:
  struct Entry {
    base::TimePoint arrival;
    int64_t size;
  };
  void PopFront();
  void Grow();

  bool init_ = false;
  std::vector<Entry> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t sum_ = 0;
};

// delayController chains the stages above. Its estimator calls it from the
// feedback path alone, on the connection's loop, so each list passes the
// grouping stage completely, then the rate stage, before the next, without a
// lock. The callback is set before the first list; Close may come from any
// thread.
class delayController {
 public:
  using UpdateCallback = std::function<void(const DelayStats&)>;

  delayController(const base::Clock& clock, int64_t initialBitrate, int64_t minBitrate, int64_t maxBitrate);

  void onUpdate(UpdateCallback cb);
  void updateDelayEstimate(std::span<const FeedbackAck> acks);
  void updateRTT(base::Duration rtt) { rateController_.updateRTT(rtt); }
  base::Error Close();

  rateController& rates() { return rateController_; }

 private:
  const base::Clock& clock_;
  std::atomic<bool> closed_{false};
  rateController rateController_;
  adaptiveThreshold threshold_;
  overuseDetector detector_;
  slopeEstimator slope_;
  arrivalGroupAccumulator accumulator_;
  rateCalculator rateCalculator_;
  UpdateCallback onUpdateCallback_;
  interceptor::LeveledLogger log_{"gcc_delay_controller"};
};

}  // namespace gcc

template <>
struct fmt::formatter<gcc::DelayStats> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const gcc::DelayStats& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{{}ns {}ns {}ns {}ns {} {} {} {} {}ns}}", d.Measurement.count(),
                          d.Estimate.count(), d.Threshold.count(), d.LastReceiveDelta.count(), gcc::String(d.Usage),
                          gcc::String(d.State), d.TargetBitrate, d.AckedBitrate, d.RTT.count());
  }
};
