#pragma once

// The bandwidth-statistics file of one participant session: a CSV timeline of
// its estimator updates, probes and allocations, drawn by the debug page.
//
// Line layout (ASCII, no header, no quoting): the record's type digit, the
// milliseconds since the recorder was created, then the record's values as
// decimal integers; only the average loss is written with three decimals.
//   1,time,estimate,avg loss      4,time,probe target,needed by the sender
//   2,time,sending                5,time,probe target,needed,sent,acked,ms since burst
//   3,time,acked                  6,time,estimate given,applied change

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace videoService {

// "resources/bwe/stats", relative to the working directory; the debug page
// reads the same directory.
const std::string& BweStatsDir();
// "<event>_<session>.csv".
std::string BweStatsFileName(std::string_view eventID, std::string_view sessionID);
// One path segment of [A-Za-z0-9._-], neither "." nor "..": such an ID cannot
// lead a file name out of the statistics directory.
bool IsSafePathSegment(std::string_view s);

class StatRecord {
 public:
  virtual ~StatRecord() = default;
  // The record's complete line, "\n" included.
  virtual base::Result<std::string> MarshalStat(base::TimePoint startedAt) const = 0;
};

struct BweEstimateStat final : StatRecord {
  BweEstimateStat(base::TimePoint sentAt, int64_t estimate, double avgLoss)
      : SentAt(sentAt), EstimateBitrate(estimate), AvgLoss(avgLoss) {}
  base::Result<std::string> MarshalStat(base::TimePoint startedAt) const override;
  base::TimePoint SentAt;
  int64_t EstimateBitrate;
  double AvgLoss;
};

struct BweSendingStat final : StatRecord {
  BweSendingStat(base::TimePoint sentAt, int64_t sending) : SentAt(sentAt), SendingBitrate(sending) {}
  base::Result<std::string> MarshalStat(base::TimePoint startedAt) const override;
  base::TimePoint SentAt;
  int64_t SendingBitrate;
};

struct BweAckedStat final : StatRecord {
  BweAckedStat(base::TimePoint sentAt, int64_t acked) : SentAt(sentAt), AckedBitrate(acked) {}
  base::Result<std::string> MarshalStat(base::TimePoint startedAt) const override;
  base::TimePoint SentAt;
  int64_t AckedBitrate;
};

struct BweProbeSendStat final : StatRecord {
  BweProbeSendStat(base::TimePoint sentAt, int64_t target, int64_t upgradeRequired)
      : SentAt(sentAt), TargetBitrate(target), UpgradeRequiredBitrate(upgradeRequired) {}
  base::Result<std::string> MarshalStat(base::TimePoint startedAt) const override;
  base::TimePoint SentAt;
  int64_t TargetBitrate;
  int64_t UpgradeRequiredBitrate;
};

struct BweProbeResultStat final : StatRecord {
  BweProbeResultStat(base::TimePoint sentAt, int64_t target, int64_t upgradeRequired, int64_t sent, int64_t acked,
                     base::Duration duration)
      : SentAt(sentAt),
        TargetBitrate(target),
        UpgradeRequiredBitrate(upgradeRequired),
        SentBitrate(sent),
        AckedBitrate(acked),
        Duration(duration) {}
  base::Result<std::string> MarshalStat(base::TimePoint startedAt) const override;
  base::TimePoint SentAt;
  int64_t TargetBitrate;
  int64_t UpgradeRequiredBitrate;
  int64_t SentBitrate;
  int64_t AckedBitrate;
  base::Duration Duration;
};

struct BweAllocatorStat final : StatRecord {
  BweAllocatorStat(base::TimePoint sentAt, int64_t target, int64_t delta)
      : SentAt(sentAt), TargetBitrate(target), BitrateDelta(delta) {}
  base::Result<std::string> MarshalStat(base::TimePoint startedAt) const override;
  base::TimePoint SentAt;
  int64_t TargetBitrate;
  int64_t BitrateDelta;
};

class StatsFileWriter;

// BweStatsRecorder takes records from the bitrate reaction, the prober and the
// allocator, which run on media tasks: a record is formatted on the caller and
// queued, and a writer thread of the recorder appends each line with one
// write, unbuffered, so the file can be read while the session lives. A full
// queue drops the line rather than wait. A disabled recorder accepts every
// record and writes nothing.
class BweStatsRecorder {
 public:
  BweStatsRecorder(logger::Logger log, std::shared_ptr<StatsFileWriter> writer, base::TimePoint startedAt);
  // The disabled recorder.
  BweStatsRecorder();
  ~BweStatsRecorder();
  BweStatsRecorder(const BweStatsRecorder&) = delete;
  BweStatsRecorder& operator=(const BweStatsRecorder&) = delete;

  void WriteEstimateAt(const BweEstimateStat& stat) { writeStatRecord(stat); }
  void WriteSendingAt(const BweSendingStat& stat) { writeStatRecord(stat); }
  void WriteAckedAt(const BweAckedStat& stat) { writeStatRecord(stat); }
  void WriteProbeSentAt(const BweProbeSendStat& stat) { writeStatRecord(stat); }
  void WriteProbeResultAt(const BweProbeResultStat& stat) { writeStatRecord(stat); }
  void WriteBitrateAllocatorStat(const BweAllocatorStat& stat) { writeStatRecord(stat); }

  // Writes what is queued, closes the file and returns the close error; later
  // records are ignored. Runs once; nothing for a disabled recorder.
  base::Error Close();

  bool disabled() const { return disabled_; }
  base::TimePoint startedAt() const { return startedAt_; }

 private:
  void writeStatRecord(const StatRecord& stat);

  const logger::Logger log_;
  std::shared_ptr<StatsFileWriter> writer_;
  // Serialises queueing and the close.
  std::mutex mu_;
  uint64_t dropped_ = 0;
  const base::TimePoint startedAt_{};
  const bool disabled_;
};

// Creates (or truncates) dir/fileName, creating dir with its parents first.
// Errors read "create base dir: ..." or "create stats file: ...".
base::Result<std::shared_ptr<BweStatsRecorder>> NewFileBweStatsRecorder(const logger::Logger& log,
                                                                        std::string_view fileName,
                                                                        const base::Clock& clock,
                                                                        const std::string& dir = BweStatsDir());
std::shared_ptr<BweStatsRecorder> NewNopBweStatsRecorder();

// The recorder of a new session: a file recorder named after the event and
// session when recording is on, else the disabled one. An ID that is not a
// single safe path segment, or a file that cannot be created, is logged as an
// error and the session goes on with the disabled recorder.
std::shared_ptr<BweStatsRecorder> NewSessionBweStatsRecorder(bool recordBweStats, const logger::Logger& log,
                                                             std::string_view eventID, std::string_view sessionID,
                                                             const base::Clock& clock,
                                                             const std::string& dir = BweStatsDir());

}  // namespace videoService
