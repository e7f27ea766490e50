#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/svc/layer.h"
#include "pkg/svc/unmarshalled_packet.h"
#include "rtp/rtp_packet.h"

namespace svc {

const base::Error& ErrNilVP8Packet();      // "nil vp8 packet"
const base::Error& ErrNilVP9Packet();      // "nil vp9 packet"
const base::Error& ErrCurrentCodecEmpty(); // "current codec is empty"

// The ladders over cumulative layer bitrates. Up goes through the temporal
// layers first, then the spatial ones; down the other way round. Both pass
// over layers that add nothing (the same value as the start, such as a layer
// the publisher does not send).
std::pair<bool, Transition> IsUpgradePossible(const Matrix& m, Layer from, Layer max);
std::pair<bool, Transition> IsDowngradePossible(const Matrix& m, Layer from);

// A subscriber's filter over one VP8 (temporal layers) or VP9 (spatial and
// temporal layers) stream: it passes the layers up to its target and moves
// the forwarded layers only at the codec's switching points, so that the
// forwarded stream stays decodable.
//
// Select runs on the sender's packet path, one packet at a time on the
// sender's loop, and takes no lock: the layers forwarded now are
// its own, and the targets and maxima that control calls (the setters,
// ActiveLayer and the ladders, on the allocator's and the tiles' tasks) change
// are one word published atomically, read once per packet. The setters take a
// lock of their own among themselves, a leaf; the keyframe request is made
// from the packet path without any lock.
class LayerSelector {
 public:
  // The sender's keyframe request; called at most once per 500 ms.
  using KeyFrameRequest = std::function<base::Error()>;

  explicit LayerSelector(KeyFrameRequest key_frame_request,
                         const base::Clock& clock = base::SystemClock::Instance());
  LayerSelector(const LayerSelector&) = delete;
  LayerSelector& operator=(const LayerSelector&) = delete;

  // Decides whether the packet goes to the subscriber; for VP9 it may set the
  // marker bit of `packet`, the sender's own copy, so that the last packet of
  // the highest forwarded spatial layer closes the picture. A packet without
  // a VP8 or VP9 descriptor (nullptr, another codec) is selected.
  base::Result<bool> Select(rtp::Header& packet, const UnmarshalledPacket* unmarshalled);

  // Sets the target layer (VP8 reads only Tid); false when it is the target
  // already. Fails above the maximum and before the first VP8 or VP9 packet.
  base::Result<bool> SetLayer(Layer layer);
  // The target layer, not the one forwarded now; (0, 0) before any VP8 or VP9
  // packet.
  Layer ActiveLayer() const;
  // The limits set by the two setters (2 and 2 until set).
  Layer MaxLayer() const;
  base::Error SetMaxSpatialLayer(uint8_t sid);
  base::Error SetMaxTemporalLayer(uint8_t tid);

  std::pair<bool, Transition> IsUpgradePossible(const Matrix& m) const;
  std::pair<bool, Transition> IsDowngradePossible(const Matrix& m) const;

 private:
  // The targets and maxima of both codecs, published as one word so that a
  // packet sees a consistent set without a lock.
  struct Control {
    uint8_t vp8NextTid = kMaxLayerIndex;
    uint8_t vp8MaxTid = kMaxLayerIndex;
    uint8_t vp9NextSid = kMaxLayerIndex;
    uint8_t vp9NextTid = kMaxLayerIndex;
    uint8_t vp9MaxSid = kMaxLayerIndex;
    uint8_t vp9MaxTid = kMaxLayerIndex;
    uint8_t unused[2] = {0, 0};
  };
  static_assert(std::atomic<Control>::is_always_lock_free);

  // Calls f(target, max) on the current codec's control; `none` without a
  // codec.
  template <typename F, typename R>
  R OnTarget(F&& f, R none) const;
  bool SelectVp8(rtp::Header& packet, const VP8& d, const Control& c);
  bool SelectVp9(rtp::Header& packet, const rtp::Vp9Descriptor& d, const Control& c);

  std::atomic<Control> control_{Control{}};
  std::mutex setMu_;  // leaf; serialises the setters' read-change-publish of control_
  // The layers forwarded now, written by the packet path only. Relaxed atomics
  // rather than plain fields: a sender without a loop of its own is written
  // where its source forwards, so at a source switch the last packets of the
  // old source may still pass on that source's loop.
  std::atomic<uint8_t> vp8CurTid_{kMaxLayerIndex};
  std::atomic<uint8_t> vp9CurTid_{kMaxLayerIndex};
  std::atomic<uint8_t> vp9CurSid_{kMaxLayerIndex};
  std::atomic<Codec> currCodec_{Codec::Other};
  const base::Clock& clock_;
  KeyFrameRequest keyFrameRequestFunc_;
  // Unix milliseconds of the last keyframe request.
  std::atomic<int64_t> regulativeTimeKeyFrameRequests_;
};

std::unique_ptr<LayerSelector> NewLayerSelector(LayerSelector::KeyFrameRequest key_frame_request,
                                                const base::Clock& clock = base::SystemClock::Instance());

}  // namespace svc
