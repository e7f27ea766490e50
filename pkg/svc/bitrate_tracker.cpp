/*
 * Adds up packet sizes per layer and, once per window, turns the sums into cumulative bits per
 * second. AddPacket fills the counts; the timer set by Start runs EndWindow, which converts and
 * clears them. Bitrate and AllLayersBitrate see just the matrix stored last, not the window in
 * progress.
 */
#include "pkg/svc/bitrate_tracker.h"

#include "pkg/utils/throttle.h"

namespace svc {
namespace {

constexpr base::Duration kRangeWarningInterval = std::chrono::seconds(10);

// Used for counting and for reading, so an out-of-range layer is looked up in the same cell its
// packets were added to.
Layer Clamp(Layer l) {
  return {std::min(l.Sid, kMaxLayerIndex), std::min(l.Tid, kMaxLayerIndex)};
}

}  // namespace

BitarteTracker::BitarteTracker(logger::Logger logger, base::Duration update_interval, base::Scheduler& scheduler,
                               MinBitrateCallback callback_min_bitrate_changed)
    : logger_(std::move(logger)),
      updateInterval_(update_interval),
      scheduler_(scheduler),
      callbackMinBitrateChanged_(std::move(callback_min_bitrate_changed)) {}

Layer BitarteTracker::NormalizeSidTid(Layer layer) {
  if (layer.Sid > kMaxLayerIndex || layer.Tid > kMaxLayerIndex) {
    (void)utils::RunWithTimeRegulate(scheduler_.clock(), lastRangeWarning_, kRangeWarningInterval, [&] {
      if (layer.Sid > kMaxLayerIndex) {
        logger_.Warnw("pkt sid greater than max allowed, critical for correct layer selecting", "sid", layer.Sid,
                      "maxSid", kMaxLayerIndex);
      }
      if (layer.Tid > kMaxLayerIndex) {
        logger_.Warnw("pkt tid greater than max allowed, critical for correct layer selecting", "tid", layer.Tid,
                      "maxTid", kMaxLayerIndex);
      }
      return base::Error();
    });
  }
  return Clamp(layer);
}

void BitarteTracker::AddPacket(Layer layer, const rtp::Packet& packet) {
  if (rtp::IsPaddingOnly(packet.header, packet.payload)) return;
  const Layer l = NormalizeSidTid(layer);
  bytesForBitrate_.v[l.Sid][l.Tid] += static_cast<int64_t>(packet.MarshalSize());
}

void BitarteTracker::Start() {
  // stopped_ is tested first, so a Start after Stop returns without setting started_.
  if (stopped_.load() || started_.exchange(true)) return;
  ticker_.Start(scheduler_, updateInterval_, [this] {
    EndWindow();
    return updateInterval_;
  });
  // A Stop that ran between the check and the start must still win.
  if (stopped_.load()) ticker_.Stop();
}

void BitarteTracker::Stop() {
  if (stopped_.exchange(true)) return;
  ticker_.Stop();
}

void BitarteTracker::EndWindow() {
  const double seconds = std::chrono::duration<double>(updateInterval_).count();
  Matrix c = bytesForBitrate_;
  for (auto& row : c.v) {
    // Temporal sums come first, then spatial ones: counts {1, 2}, {3, 4} become {1, 3}, {3, 7} and
    // finally {1, 3}, {4, 10}.
    for (size_t t = 1; t < row.size(); ++t) row[t] += row[t - 1];
  }
  for (size_t s = 1; s < c.v.size(); ++s) {
    for (size_t t = 0; t < c.v[s].size(); ++t) c.v[s][t] += c.v[s - 1][t];
  }
  Matrix rates;
  for (size_t s = 0; s < c.v.size(); ++s) {
    for (size_t t = 0; t < c.v[s].size(); ++t) {
      // Divides by the configured interval, not measured time: 1000 bytes in a 500 ms window give
      // 16000 bit/s.
      rates.v[s][t] = static_cast<int64_t>(static_cast<double>(c.v[s][t] * 8) / seconds);
    }
  }
  bytesForBitrate_ = Matrix{};
  // Stored before the callback runs, so a callback that calls Bitrate reads this window's rates.
  bitrate_.Store(rates);
  if (callbackMinBitrateChanged_) callbackMinBitrateChanged_(rates.v[0][0]);
}

int64_t BitarteTracker::Bitrate(Layer layer) const { return bitrate_.Load().LayerValue(Clamp(layer)); }

Matrix BitarteTracker::AllLayersBitrate() const { return bitrate_.Load(); }

}  // namespace svc
