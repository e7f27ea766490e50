#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/clock.h"

namespace utils {

enum class TrendDirection : int { NEUTRAL = 0, UPWARD = 1, DOWNWARD = 2 };

// "NEUTRAL", "UPWARD", "DOWNWARD"; any other value in decimal.
std::string String(TrendDirection d);

struct TrendDetectorParams {
  std::string Name;
  // Window length, and the samples needed before a verdict other than NEUTRAL.
  // At least 1.
  int RequiredSamples = 1;
  // Tau below which the trend is DOWNWARD.
  double DownwardTrendThreshold = 0;
  // A repeated sample closer than this to the last kept one is not added;
  // zero or less keeps every repeat.
  base::Duration CollapseThreshold{0};
};

// TrendDetector rates a sliding window of samples (estimated send bitrates, in
// practice) with a Kendall rank correlation that forgives falls of up to 5 %.
// Owned by one task; not thread-safe.
class TrendDetector {
 public:
  TrendDetector(const base::Clock& clock, TrendDetectorParams params);

  // Puts v into an empty window; no effect on a non-empty one.
  void Seed(int64_t v);
  void AddValue(int64_t v);

  // 0 until a sample came in; a sample of 0 reads as none yet.
  int64_t GetLowest() const { return lowestValue_; }
  int64_t GetHighest() const { return highestValue_; }
  std::vector<int64_t> GetValues() const { return {values_.begin(), values_.end()}; }
  double Tau() const;
  TrendDirection GetDirection() const { return direction_; }
  std::string ToString() const;

 private:
  const base::Clock& clock_;
  TrendDetectorParams params_;
  base::WallTime startWall_;
  base::TimePoint startTime_;
  int64_t numSamples_ = 0;
  std::deque<int64_t> values_;
  int64_t lowestValue_ = 0;
  int64_t highestValue_ = 0;
  bool hasFallen_ = false;
  std::optional<base::TimePoint> lastSampleAt_;
  TrendDirection direction_ = TrendDirection::NEUTRAL;
};

TrendDetector NewTrendDetector(const base::Clock& clock, TrendDetectorParams params);

}  // namespace utils

template <>
struct fmt::formatter<utils::TrendDirection> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(utils::TrendDirection d, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(utils::String(d), ctx);
  }
};
