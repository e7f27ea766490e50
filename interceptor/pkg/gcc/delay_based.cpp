/*
 * Turns lists of packet acknowledgements into a target bitrate from the way queueing delay
 * changes. Packets are gathered into burst groups, the delay variation between neighbouring groups
 * is smoothed and scaled, and an adaptive threshold classifies it as overuse, underuse or normal.
 * That drives a state machine which raises, cuts or holds the target, and changes go out through
 * the callback. A separate sliding window measures the received bitrate, which bounds increases
 * and is the base for decreases. Stages keep state between lists, so lists must come in order.
 */
#include "interceptor/pkg/gcc/delay_based.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gcc {

std::string String(usage u) {
  switch (u) {
    case usage::overuse: return "overuse";
    case usage::underuse: return "underuse";
    case usage::normal: return "normal";
  }
  return fmt::format("invalid usage: {}", static_cast<int>(u));
}

std::string String(state s) {
  switch (s) {
    case state::increase: return "increase";
    case state::decrease: return "decrease";
    case state::hold: return "hold";
  }
  return fmt::format("invalid state: {}", static_cast<int>(s));
}

int64_t TruncToInt64(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined behaviour, so these cases
  // are settled before the cast.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// ---- arrival groups ----

arrivalGroupAccumulator::Result arrivalGroupAccumulator::onPacket(const FeedbackAck& ack) {
  // The group's departure stays that of its first packet, while its arrival moves on to that of
  // the latest packet added.
  auto start = [&] {
    group_ = arrivalGroup{1, ack.Departure, ack.Arrival};
  };
  if (!init_) {
    init_ = true;
    start();
    return {};
  }
  // A group opened by a lost entry has no arrival time: compared with the next
  // group it would yield the peer's raw clock reading as a delay variation, and
  // the filter would take seconds to forget it. The first received entry
  // opens the group instead.
  if (group_.arrival == base::TimePoint{}) {
    if (ack.Received()) start();
    return {};
  }
  if (ack.Arrival < group_.arrival) {
    // A lost entry has no arrival time and so also compares as earlier; the Received() check keeps
    // it from passing for a jump of the peer's clock. Smaller steps back are plain reordering and
    // are dropped.
    if (ack.Received() && group_.arrival - ack.Arrival > resyncThreshold) {
      start();
      return {std::nullopt, true};
    }
    return {};
  }
  if (ack.Departure <= group_.departure) return {};
  // Measured from the first packet of the group, so a burst cannot stretch itself. With departures
  // at 0, 3, 5 and 6 ms the first three share a group and the fourth goes on to the arrival test.
  if (ack.Departure - group_.departure <= interDepartureThreshold) {
    ++group_.packets;
    group_.arrival = ack.Arrival;
    return {};
  }
  const base::Duration interArrival = ack.Arrival - group_.arrival;
  const base::Duration variation = interArrival - (ack.Departure - group_.departure);
  // Packets sent further apart still join if they arrive bunched up, as after a queue is released.
  // If the group left at 0 and arrived at 50 ms, a packet leaving at 8 and arriving at 54 ms has a
  // gap of 4 ms and a variation of -4 ms, and joins; arriving at 60 ms it completes the group.
  if (interArrival <= interArrivalThreshold && variation < interGroupDelayVariationTreshold) {
    ++group_.packets;
    group_.arrival = ack.Arrival;
    return {};
  }
  // The finished group must be copied out before start() overwrites it with the current packet.
  Result r{group_, false};
  start();
  return r;
}

// ---- Kalman filter ----

base::Duration kalman::updateEstimate(base::Duration measurement) {
  const base::Duration z = measurement - estimate;
  const double zms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(z).count()) / 1000.0;
  if (!disableMeasurementUncertaintyUpdates) {
    const double alpha = std::pow(0.999, 6e-9);
    const double root3 = 3 * std::sqrt(measurementUncertainty);
    if (zms > root3) {
      measurementUncertainty = std::max(alpha * measurementUncertainty + (1 - alpha) * root3 * root3, 1.0);
    } else {
      measurementUncertainty = std::max(alpha * measurementUncertainty + (1 - alpha) * zms * zms, 1.0);
    }
  }
  // On the first call with default fields, p is 0.101 and the floor above has lifted the
  // measurement uncertainty from 0 to 1, so the gain is about 0.092 and a 10 ms measurement moves
  // the estimate by about 0.92 ms.
  const double p = estimateError + processUncertainty;
  gain = p / (p + measurementUncertainty);
  estimate += base::Duration(TruncToInt64(zms * gain * 1000000.0));
  estimateError = (1 - gain) * p;
  return estimate;
}

std::optional<DelayStats> slopeEstimator::onArrivalGroup(const arrivalGroup& g) {
  // The first group, and the first one after reset(), has no predecessor to compare with and is
  // only stored. The filter keeps its estimate across a reset.
  if (!init_) {
    group_ = g;
    init_ = true;
    return std::nullopt;
  }
  const base::Duration receiveDelta = g.arrival - group_.arrival;
  // Positive when the path got slower: groups sent 20 ms apart that arrive 23 ms apart give +3 ms.
  const base::Duration measurement = receiveDelta - (g.departure - group_.departure);
  group_ = g;
  DelayStats ds;
  ds.Measurement = measurement;
  ds.Estimate = kalman_.updateEstimate(measurement);
  ds.LastReceiveDelta = receiveDelta;
  return ds;
}

// ---- adaptive threshold ----

std::tuple<usage, base::Duration, base::Duration> adaptiveThreshold::compare(base::Duration estimate,
                                                                            base::Duration) {
  ++numDeltas;
  // A single delta is too little to judge, so the first call reports normal against the maximum
  // and leaves the threshold alone.
  if (numDeltas < 2) return {usage::normal, estimate, max};
  // The scale grows with the number of deltas up to 60, which makes a small but lasting slope
  // visible. An estimate of 0.5 ms reaches 12.5 ms at the 25th delta and passes an unmoved initial
  // threshold at the 26th.
  const base::Duration t = std::min<int64_t>(numDeltas, 60) * estimate;
  usage use = usage::normal;
  if (t > thresh) use = usage::overuse;
  else if (t < -thresh) use = usage::underuse;
  // Saved before update() moves the threshold, so that the caller sees the value the decision was
  // based on.
  const base::Duration current = thresh;
  update(t);
  return {use, t, current};
}

void adaptiveThreshold::update(base::Duration estimate) {
  const base::TimePoint now = clock_.Now();
  // Makes the elapsed time zero on the first update, which therefore leaves the threshold
  // unchanged.
  if (!lastUpdate.has_value()) lastUpdate = now;
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(estimate).count();
  const base::Duration a = std::chrono::microseconds(us < 0 ? -us : us);
  // A spike far above the threshold must not drag it up. The time stamp still moves, so the
  // skipped interval is not counted in the next step.
  if (a > thresh + std::chrono::milliseconds(15)) {
    lastUpdate = now;
    return;
  }
  const double k = a < thresh ? overuseCoefficientDown : overuseCoefficientUp;
  const int64_t dt = std::min<int64_t>(Millis(now - *lastUpdate), 100);
  const int64_t d = Millis(a - thresh);
  // The distance is in whole milliseconds and negative when the threshold should shrink. With a
  // threshold of 12.5 ms, an estimate of 20.5 ms and 50 ms elapsed, the step is 0.01 * 8 * 50 = 4
  // ms, giving 16.5 ms.
  thresh += std::chrono::microseconds(TruncToInt64(1000 * (k * static_cast<double>(d) * static_cast<double>(dt))));
  thresh = std::min(thresh, max);
  thresh = std::max(thresh, min);
  lastUpdate = now;
}

// ---- overuse detector ----

DelayStats overuseDetector::onDelayStats(const DelayStats& ds) {
  const base::TimePoint now = clock_.Now();
  // Time on the local clock between calls, not arrival time, so groups completed by the same list
  // add hardly any.
  const base::Duration delta = now - lastUpdate;
  lastUpdate = now;
  auto [use, t, threshold] = threshold_.compare(ds.Estimate, ds.LastReceiveDelta);
  usage out = use;
  switch (use) {
    case usage::overuse:
      // The overuse began somewhere since the last call, so half the interval is counted at first.
      // With calls 20 ms apart and a 10 ms limit, the first one gives 10 ms and stays normal; the
      // second gives 30 ms and signals overuse if the estimate is still rising.
      increasingDuration = increasingDuration == base::Duration::zero() ? delta / 2 : increasingDuration + delta;
      ++increasingCounter;
      out = (increasingDuration > overuseTime && increasingCounter > 1 && t > lastEstimate) ? usage::overuse
                                                                                             : usage::normal;
      break;
    case usage::underuse:
    case usage::normal:
      increasingDuration = base::Duration::zero();
      increasingCounter = 0;
      break;
  }
  lastEstimate = t;
  DelayStats r;
  r.Measurement = ds.Measurement;
  r.Estimate = t;
  r.Threshold = threshold;
  r.LastReceiveDelta = ds.LastReceiveDelta;
  r.Usage = out;
  return r;
}

// ---- rate controller ----

void exponentialMovingAverage::update(double value) {
  // An average of zero stands for "no sample yet"; the first value is taken whole and the variance
  // stays zero.
  if (average == 0.0) {
    average = value;
    return;
  }
  const double x = value - average;
  // The new sample weighs 95 percent: after 100, a value of 200 gives an average of 195, a
  // variance of 475 and a deviation of about 21.8.
  average += 0.95 * x;
  variance = 0.05 * (variance + x * 0.95 * x);
  stdDeviation = std::sqrt(variance);
}

state transition(state from, usage u) {
  switch (from) {
    case state::increase:
      return u == usage::overuse ? state::decrease : u == usage::underuse ? state::hold : state::increase;
    case state::decrease:
      // A decrease never turns straight into an increase; it passes through hold first, and only a
      // normal signal leads on from there.
      return u == usage::overuse ? state::decrease : state::hold;
    case state::hold:
      return u == usage::overuse ? state::decrease : u == usage::underuse ? state::hold : state::increase;
  }
  return state::increase;
}

rateController::rateController(const base::Clock& clock, int64_t initialTargetBitrate, int64_t minBitrate,
                               int64_t maxBitrate)
    : clock_(clock),
      initialTargetBitrate_(initialTargetBitrate),
      minBitrate_(minBitrate),
      maxBitrate_(maxBitrate),
      target_(initialTargetBitrate) {}

// The minimum is applied last, so it wins if the two bounds cross.
int64_t rateController::clamp(int64_t v) const { return std::max(std::min(v, maxBitrate_), minBitrate_); }

std::optional<DelayStats> rateController::onDelayStats(const DelayStats& ds) {
  const base::TimePoint now = clock_.Now();
  // The first record only primes the controller: its usage does not reach the state machine and
  // the target stays as it was.
  if (!init_) {
    delayStats_ = ds;
    delayStats_.State = state::increase;
    init_ = true;
    return std::nullopt;
  }
  delayStats_ = ds;
  const state next = transition(lastState_, ds.Usage);
  delayStats_.State = next;
  lastState_ = next;
  // A hold leaves lastUpdate_ alone too, so the next increase counts the held time as elapsed.
  if (next == state::hold) return std::nullopt;

  target_ = clamp(next == state::increase ? increase(now) : decrease(now));
  DelayStats out = delayStats_;
  out.TargetBitrate = target_;
  out.AckedBitrate = latestReceivedRate_;
  out.RTT = latestRTT_;
  return out;
}

int64_t rateController::increase(base::TimePoint now) {
  // Before the first update the elapsed time saturates, as for a clock that
  // has run since the beginning of time.
  const int64_t elapsedMs =
      lastUpdate_.has_value() ? Millis(now - *lastUpdate_) : std::numeric_limits<int64_t>::max() / 1000000;
  const double received = static_cast<double>(latestReceivedRate_);
  const auto& ema = latestDecreaseRate_;
  // A received rate within three deviations of the average seen at earlier decreases suggests that
  // the link's limit is near, so the target grows by a fraction of a packet instead of by a
  // percentage.
  if (ema.average > 0 && received > ema.average - 3 * ema.stdDeviation &&
      received < ema.average + 3 * ema.stdDeviation) {
    const double bitsPerFrame = static_cast<double>(target_) / 30.0;
    // At least one packet per frame, so that a zero target cannot divide by zero.
    const double packetsPerFrame = std::max(std::ceil(bitsPerFrame / 9600.0), 1.0);
    const double expectedPacketBits = bitsPerFrame / packetsPerFrame;
    // A round trip that the peer's timestamps made negative must not turn the
    // response time to zero or below.
    const int64_t responseMs = std::max<int64_t>(Millis(latestRTT_ + std::chrono::milliseconds(100)), 1);
    const double alpha =
        0.5 * std::min(static_cast<double>(elapsedMs) / static_cast<double>(responseMs), 1.0);
    // For a target of 1,000,000 a frame is 33,333 bits in 4 packets of 8,333. With a round trip of
    // 50 ms and 75 ms elapsed, alpha is 0.25 and the step 2,083 bits per second; 1000 is the least
    // step.
    const double step = std::max(1000.0, alpha * expectedPacketBits);
    lastUpdate_ = now;
    return TruncToInt64(std::min(static_cast<double>(target_ + TruncToInt64(step)), 1.5 * received));
  }
  // At most 8 percent per call, reached after a second or on the first update. A target of
  // 1,000,000 after 500 ms grows to about 1,039,230.
  const double eta = std::pow(1.08, std::min(static_cast<double>(elapsedMs) / 1000.0, 1.0));
  lastUpdate_ = now;
  const int64_t rate = TruncToInt64(static_cast<double>(target_) * eta);
  const int64_t cap = TruncToInt64(1.5 * received);
  // The cap is returned only when it lies between the target and the grown rate: with 690,000
  // received it is 1,035,000 and replaces the 1,039,230 above.
  if (cap < rate && target_ < cap) return cap;
  return std::max(rate, target_);
}

int64_t rateController::decrease(base::TimePoint now) {
  // Based on what the peer received, not on the old target: 1,000,000 received gives 850,000.
  // Before any rate is known this is zero, and the caller's clamp lifts it to the minimum.
  const int64_t result = TruncToInt64(0.85 * static_cast<double>(latestReceivedRate_));
  latestDecreaseRate_.update(static_cast<double>(latestReceivedRate_));
  lastUpdate_ = now;
  return result;
}

void rateController::onReceivedRate(int64_t rate) { latestReceivedRate_ = rate; }

void rateController::updateRTT(base::Duration rtt) { latestRTT_ = rtt; }

int64_t rateController::target() const { return target_; }
int64_t rateController::latestReceivedRate() const { return latestReceivedRate_; }
exponentialMovingAverage rateController::latestDecreaseRate() const { return latestDecreaseRate_; }

// ---- rate calculator ----

rateCalculator::rateCalculator() { ring_.resize(kInitialEntries); }

void rateCalculator::Grow() {
  // Called only when the ring is full. The entries are copied out oldest first, because their
  // positions depend on the old size; that is why head_ restarts at 0.
  std::vector<Entry> next(std::min(ring_.size() * 2, maxEntries));
  for (size_t i = 0; i < count_; i++) next[i] = ring_[(head_ + i) % ring_.size()];
  ring_ = std::move(next);
  head_ = 0;
}

void rateCalculator::PopFront() {
  sum_ -= ring_[head_].size;
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

std::optional<int64_t> rateCalculator::onAcks(std::span<const FeedbackAck> acks) {
  std::optional<int64_t> published;
  for (const auto& ack : acks) {
    if (!ack.Received()) continue;
    // Arrival time ran back by more than the window (the peer's time base
    // jumped): nothing in the window can be compared with this entry.
    if (count_ > 0 && ring_[head_].arrival - ack.Arrival > window) {
      while (count_ > 0) PopFront();
    }
    if (count_ == ring_.size()) {
      if (ring_.size() < maxEntries) {
        Grow();
      } else {
        // At the size limit the oldest entry goes even if it is still inside the window, so the
        // rate then covers a shorter span.
        PopFront();
      }
    }
    ring_[(head_ + count_) % ring_.size()] = {ack.Arrival, ack.Size};
    ++count_;
    sum_ += ack.Size;
    if (!init_) {
      init_ = true;
      // One entry has no time span to divide by, so its size in bits stands in for a rate: 1200
      // bytes publish 9600.
      published = ack.Size * 8;
      continue;
    }
    while (count_ > 0 && ring_[head_].arrival < ack.Arrival - window) PopFront();
    if (count_ == 0) continue;
    const base::Duration span = ack.Arrival - ring_[head_].arrival;
    // Entries that arrived together, or out of order before the oldest one, give no usable span;
    // they still count in the sum for later entries.
    if (span <= base::Duration::zero()) continue;
    const double spanS = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(span).count()) +
                         static_cast<double>((span % std::chrono::seconds(1)).count()) / 1e9;
    // Bytes to bits per second: five entries of 1250 bytes over 40 ms give 8 * 6250 / 0.04 =
    // 1,250,000.
    const int64_t rate = TruncToInt64(8 * static_cast<double>(sum_) / spanS);
    if (rate >= 0) published = rate;
  }
  return published;
}

// ---- delay controller ----

delayController::delayController(const base::Clock& clock, int64_t initialBitrate, int64_t minBitrate,
                                 int64_t maxBitrate)
    : clock_(clock),
      rateController_(clock, initialBitrate, minBitrate, maxBitrate),
      threshold_(clock),
      detector_(clock, threshold_, std::chrono::milliseconds(10)) {}

void delayController::onUpdate(UpdateCallback cb) { onUpdateCallback_ = std::move(cb); }

void delayController::updateDelayEstimate(std::span<const FeedbackAck> acks) {
  // Checked once per list, so a Close during a list lets that list finish.
  if (closed_.load(std::memory_order_acquire)) return;
  for (const auto& ack : acks) {
    auto r = accumulator_.onPacket(ack);
    // Must come before the next group reaches slope_, or arrivals from both sides of the clock
    // jump would be subtracted from each other.
    if (r.resync) slope_.reset();
    if (!r.completed.has_value()) continue;
    auto ds = slope_.onArrivalGroup(*r.completed);
    if (!ds.has_value()) continue;
    auto out = rateController_.onDelayStats(detector_.onDelayStats(*ds));
    if (!out.has_value()) continue;
    log_.Infof("delaystats: {}", *out);
    if (onUpdateCallback_) onUpdateCallback_(*out);
  }
  // Runs after the loop, so the groups of this list were judged with the received rate of earlier
  // lists. Without a new measurement the old rate stays in force.
  if (auto rate = rateCalculator_.onAcks(acks); rate.has_value()) rateController_.onReceivedRate(*rate);
}

base::Error delayController::Close() {
  closed_.store(true, std::memory_order_release);
  return {};
}

}  // namespace gcc
