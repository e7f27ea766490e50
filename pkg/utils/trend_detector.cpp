/*
 * Rates a bounded window of samples as rising, falling or flat by comparing its values pair by
 * pair. AddValue updates the running counters, drops repeats, slides the window and then derives
 * the stored direction from KendallsTau. Tau and ToString compute the same figure afresh when
 * asked. Seed can supply a first value, leaving the counters and the direction as they were.
 */
#include "pkg/utils/trend_detector.h"

#include <algorithm>

#include <ctime>

#include "pkg/utils/math.h"

namespace utils {

namespace {

// A fall counts against the trend only when the earlier sample exceeds the
// later one by more than this margin; estimates jitter by a few percent.
constexpr double kFallMargin = 1.05;

// Weighs all pairs, so the cost grows with the square of the window. Equal values and falls within
// the margin count for neither side. For {200, 100, 150} two pairs fall and one rises, giving (1 -
// 2) / 3, about -0.33.
double KendallsTau(const std::deque<int64_t>& v) {
  int64_t concordant = 0, discordant = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      if (v[i] < v[j]) {
        ++concordant;
      } else if (v[i] > MulIntFloat(v[j], kFallMargin)) {
        ++discordant;
      }
    }
  }
  // An empty, single-valued or flat window has no counted pair; this avoids 0 / 0.
  if (concordant + discordant == 0) return 0;
  return static_cast<double>(concordant - discordant) / static_cast<double>(concordant + discordant);
}

// "Mon Jan  2 15:04:05 MST 2006" in local time.
std::string UnixDate(base::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Z %Y", &tm);
  // strftime returns 0 when the text does not fit, which yields an empty string.
  return std::string(buf, n);
}

}  // namespace

std::string String(TrendDirection d) {
  switch (d) {
    case TrendDirection::NEUTRAL:
      return "NEUTRAL";
    case TrendDirection::UPWARD:
      return "UPWARD";
    case TrendDirection::DOWNWARD:
      return "DOWNWARD";
  }
  return fmt::format("{}", static_cast<int>(d));
}

TrendDetector::TrendDetector(const base::Clock& clock, TrendDetectorParams params)
    : clock_(clock), params_(std::move(params)), startWall_(clock.WallNow()), startTime_(clock.Now()) {}

TrendDetector NewTrendDetector(const base::Clock& clock, TrendDetectorParams params) {
  return TrendDetector(clock, std::move(params));
}

void TrendDetector::Seed(int64_t v) {
  if (!values_.empty()) return;
  values_.push_back(v);
  lastSampleAt_ = clock_.Now();
  hasFallen_ = false;
}

void TrendDetector::AddValue(int64_t v) {
  // The counters come before the repeat test, so dropped samples count too.
  ++numSamples_;
  if (lowestValue_ == 0 || v < lowestValue_) lowestValue_ = v;
  if (v > highestValue_) highestValue_ = v;

  int64_t last = values_.empty() ? 0 : values_.back();
  // A steady estimate repeats itself; repeats only dilute the window, so keep
  // one only after the series has fallen and some time has passed.
  if (v == last && params_.CollapseThreshold > base::Duration::zero()) {
    if (!hasFallen_) return;
    if (lastSampleAt_ && clock_.Now() - *lastSampleAt_ < params_.CollapseThreshold) return;
  }
  // Any fall sets this, even one inside the margin, and later rises do not clear it.
  if (v < last) hasFallen_ = true;
  lastSampleAt_ = clock_.Now();

  // Popping first keeps the window within its length; the floor of 1 avoids popping an empty
  // deque.
  if (values_.size() >= static_cast<size_t>(std::max(params_.RequiredSamples, 1))) values_.pop_front();
  values_.push_back(v);

  if (values_.size() < static_cast<size_t>(params_.RequiredSamples)) {
    direction_ = TrendDirection::NEUTRAL;
    return;
  }
  double tau = KendallsTau(values_);
  // With a threshold of -0.5, a tau of -0.33 stays NEUTRAL.
  if (tau > 0) {
    direction_ = TrendDirection::UPWARD;
  } else if (tau < params_.DownwardTrendThreshold) {
    direction_ = TrendDirection::DOWNWARD;
  } else {
    direction_ = TrendDirection::NEUTRAL;
  }
}

double TrendDetector::Tau() const { return KendallsTau(values_); }

std::string TrendDetector::ToString() const {
  double elapsed = std::chrono::duration<double>(clock_.Now() - startTime_).count();
  return fmt::format("n: {}, t: {}|{}|{:.2f}s, v: {}|{}|{}|[{}]|{:.2f}", params_.Name, UnixDate(startWall_),
                     UnixDate(clock_.WallNow()), elapsed, numSamples_, lowestValue_, highestValue_,
                     fmt::join(values_, " "), Tau());
}

}  // namespace utils
