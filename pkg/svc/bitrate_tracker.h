#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/repeating_task.h"
#include "pkg/base/seq_locked.h"
#include "pkg/svc/layer.h"
#include "rtp/rtp_packet.h"

namespace svc {

// Measures what each layer of one simulcast encoding costs. Packets are
// counted per (spatial, temporal) layer; every window the counts become
// cumulative bitrates (entry (s, t) is the rate of layers 0..s by 0..t), and
// the rate of the base layer goes to a callback, which tells the source
// whether the encoding is being sent at all.
//
// AddPacket runs on the source's packet path and the window on the
// scheduler's thread (a timer, no thread of its own): both are the publisher
// connection's loop, so the counts take no lock. The readers run anywhere:
// each window publishes its whole matrix, which they read without a lock and
// never half-written. Stop and destroy it on the scheduler's thread, so that
// no window is running meanwhile.
class BitarteTracker {
 public:
  using MinBitrateCallback = std::function<void(int64_t)>;

  // The callback may be empty. The scheduler must outlive the tracker.
  BitarteTracker(logger::Logger logger, base::Duration update_interval, base::Scheduler& scheduler,
                 MinBitrateCallback callback_min_bitrate_changed);
  ~BitarteTracker() { Stop(); }
  BitarteTracker(const BitarteTracker&) = delete;
  BitarteTracker& operator=(const BitarteTracker&) = delete;

  // Counts one packet of the encoding in its layer; padding-only packets are
  // not counted and indices above 2 count as 2.
  void AddPacket(Layer layer, const rtp::Packet& packet);

  // Starts the windows; the first ends one interval from now. Does nothing
  // once started or stopped.
  void Start();
  // Ends the windows without waiting for one; later calls do nothing.
  void Stop();

  // The cumulative bitrate of a layer in the last window (indices above 2
  // read as 2); 0 until the first window ends.
  int64_t Bitrate(Layer layer) const;
  Matrix AllLayersBitrate() const;

 private:
  Layer NormalizeSidTid(Layer layer);
  void EndWindow();

  logger::Logger logger_;
  const base::Duration updateInterval_;
  base::Scheduler& scheduler_;
  MinBitrateCallback callbackMinBitrateChanged_;

  // Loop only.
  Matrix bytesForBitrate_;
  // Stored by the windows only.
  base::SeqLocked<Matrix> bitrate_;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  base::RepeatingTask ticker_;
  // Unix milliseconds of the last out-of-range warning: a publisher that
  // sends such indices does so in every packet.
  std::atomic<int64_t> lastRangeWarning_{0};
};

}  // namespace svc
