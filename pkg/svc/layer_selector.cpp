/*
 * Filters one subscriber's VP8 or VP9 packets down to a target layer and tells how far that target
 * could move on a bitrate matrix. Select works out the codec of each packet, remembers it, and
 * hands the descriptor with one snapshot of the atomic control word to the codec's own routine,
 * which moves the forwarded layers. The setters change only the control word, so a new target
 * takes effect at a later packet that allows the switch. SetLayer and the ladder queries work on
 * the codec Select last saw, so they need a packet first.
 */
#include "pkg/svc/layer_selector.h"

#include "pkg/utils/throttle.h"

namespace svc {
namespace {

constexpr base::Duration kKeyFrameRequestInterval = std::chrono::milliseconds(500);
// The first keyframe request is never held back.
constexpr base::Duration kKeyFrameRequestHistory = std::chrono::seconds(1000);

int64_t UnixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
}

#define SVC_SENTINEL_ERROR(Name, text)                     \
  const base::Error& Name() {                              \
    static const base::Error e = base::Error::New(text);   \
    return e;                                              \
  }

}  // namespace

SVC_SENTINEL_ERROR(ErrNilVP8Packet, "nil vp8 packet")
SVC_SENTINEL_ERROR(ErrNilVP9Packet, "nil vp9 packet")
SVC_SENTINEL_ERROR(ErrCurrentCodecEmpty, "current codec is empty")

#undef SVC_SENTINEL_ERROR

std::pair<bool, Transition> IsUpgradePossible(const Matrix& m, Layer from, Layer max) {
  const int64_t base = m.LayerValue(from);
  // With values 160000, 240000, 240000 in row 0 and 480000, 560000, 560000 in row 1, a start at
  // (0,1) passes over (0,2), whose value is equal, and stops at (1,2) with a delta of 320000. Tid
  // is kept when Sid goes up.
  for (Layer c = from;;) {
    if (m.LayerValue(c) != base) return {true, Transition{from, c, m.LayerValue(c) - base}};
    if (c.Tid < max.Tid) {
      ++c.Tid;
    } else if (c.Sid < max.Sid) {
      ++c.Sid;
    } else {
      return {false, Transition{}};
    }
  }
}

std::pair<bool, Transition> IsDowngradePossible(const Matrix& m, Layer from) {
  const int64_t base = m.LayerValue(from);
  // On the same numbers a start at (1,2), worth 560000, drops to (0,2), worth 240000, for a delta
  // of -320000. Both indices only shrink, so the walk ends at (0,0) at the latest.
  for (Layer c = from;;) {
    if (m.LayerValue(c) != base) return {true, Transition{from, c, m.LayerValue(c) - base}};
    if (c.Sid > 0) {
      --c.Sid;
    } else if (c.Tid > 0) {
      --c.Tid;
    } else {
      return {false, Transition{}};
    }
  }
}

// Dating the last request 1000 s before now puts it far outside the 500 ms interval.
LayerSelector::LayerSelector(KeyFrameRequest key_frame_request, const base::Clock& clock)
    : clock_(clock),
      keyFrameRequestFunc_(std::move(key_frame_request)),
      regulativeTimeKeyFrameRequests_(
          UnixMillis(clock) - std::chrono::duration_cast<std::chrono::milliseconds>(kKeyFrameRequestHistory).count()) {}

std::unique_ptr<LayerSelector> NewLayerSelector(LayerSelector::KeyFrameRequest key_frame_request,
                                                const base::Clock& clock) {
  return std::make_unique<LayerSelector>(std::move(key_frame_request), clock);
}

// The codec is stored before the descriptor is checked, so a packet that fails for want of a
// descriptor still decides what SetLayer and the ladders work on. A packet of another codec sets
// it back to Other, after which SetLayer fails again.
base::Result<bool> LayerSelector::Select(rtp::Header& packet, const UnmarshalledPacket* u) {
  Codec codec = Codec::Other;
  if (u != nullptr && u->MimeType == kMimeTypeVP8) {
    codec = Codec::VP8;
  } else if (u != nullptr && u->MimeType == kMimeTypeVP9) {
    codec = Codec::VP9;
  }
  // Written only when it changes: the control calls read it.
  if (currCodec_.load(std::memory_order_relaxed) != codec) currCodec_.store(codec, std::memory_order_relaxed);
  switch (codec) {
    case Codec::VP8:
      if (!u->VP8Packet) return ErrNilVP8Packet();
      return SelectVp8(packet, *u->VP8Packet, control_.load(std::memory_order_acquire));
    case Codec::VP9:
      if (!u->VP9Packet) return ErrNilVP9Packet();
      return SelectVp9(packet, *u->VP9Packet, control_.load(std::memory_order_acquire));
    default:
      return true;
  }
}

bool LayerSelector::SelectVp8(rtp::Header& packet, const VP8& d, const Control& c) {
  if (!d.T) return true;
  uint8_t cur = vp8CurTid_.load(std::memory_order_relaxed);
  // Up at a layer sync frame: it depends only on the base layer, so the new
  // layer decodes from this packet on.
  if (cur < c.vp8NextTid && d.Y && d.S && cur < d.TID && d.TID <= c.vp8NextTid) cur = d.TID;
  // The packet is judged by the layer held before a step down, so the marker packet that triggers
  // the step still goes out. With cur 2 and target 0, a TID 2 packet with the marker passes and 0
  // is stored; a TID 1 packet after it is dropped.
  const uint8_t judged = cur;
  // Down after the last packet of a frame, so no frame is cut in half.
  if (cur > c.vp8NextTid && packet.marker) cur = c.vp8NextTid;
  vp8CurTid_.store(cur, std::memory_order_relaxed);
  return d.TID <= judged;
}

bool LayerSelector::SelectVp9(rtp::Header& packet, const rtp::Vp9Descriptor& d, const Control& c) {
  if (!d.l) return true;
  bool request_key_frame = false;
  bool selected = true;
  uint8_t curTid = vp9CurTid_.load(std::memory_order_relaxed);
  uint8_t curSid = vp9CurSid_.load(std::memory_order_relaxed);
  if (curTid < c.vp9NextTid) {
    if (d.u && d.b && curTid < d.tid && d.tid <= c.vp9NextTid) curTid = d.tid;
  } else if (curTid > c.vp9NextTid) {
    // The step down waits for a packet of exactly the target tid with e set; until then the higher
    // layers keep passing. It lands directly on the target, so from 2 to 0 there is no stop at 1.
    if (d.e && d.tid == c.vp9NextTid) curTid = c.vp9NextTid;
  }
  if (d.tid > curTid) {
    selected = false;
  } else {
    if (curSid < c.vp9NextSid && curSid < d.sid && d.sid <= c.vp9NextSid) {
      // A higher spatial layer can be joined only at a frame that does not
      // predict from earlier pictures of that layer.
      if (d.p) {
        // curSid stays put, so this packet is dropped below and each further one like it asks
        // again; the throttle spaces the requests out.
        request_key_frame = true;
      } else if (d.b) {
        curSid = d.sid;
      }
    } else if (curSid > c.vp9NextSid) {
      if (d.e && d.sid == c.vp9NextSid) curSid = c.vp9NextSid;
    }
    // While p is clear and curSid is under its target, a higher sid may still join, so the marker
    // is left as it came. A step down made just above already counts: from 2 to 1, the sid 1
    // packet with e set both lowers curSid and gets the marker.
    if (d.sid > curSid) {
      selected = false;
    } else if (d.p || curSid >= c.vp9NextSid) {
      // The end of the highest forwarded spatial layer ends the picture.
      packet.marker = packet.marker || (d.e && d.sid == curSid);
    }
  }
  vp9CurTid_.store(curTid, std::memory_order_relaxed);
  vp9CurSid_.store(curSid, std::memory_order_relaxed);
  if (request_key_frame && keyFrameRequestFunc_) {
    (void)utils::RunWithTimeRegulate(clock_, regulativeTimeKeyFrameRequests_, kKeyFrameRequestInterval,
                                     keyFrameRequestFunc_);
  }
  return selected;
}

base::Result<bool> LayerSelector::SetLayer(Layer layer) {
  const Codec codec = currCodec_.load(std::memory_order_relaxed);
  if (codec != Codec::VP8 && codec != Codec::VP9) return ErrCurrentCodecEmpty();
  std::lock_guard lock(setMu_);
  // Relaxed is enough here because setMu_ orders the writers; the release store below pairs with
  // the acquire loads of the readers.
  Control c = control_.load(std::memory_order_relaxed);
  if (codec == Codec::VP8) {
    if (layer.Tid > c.vp8MaxTid) {
      return base::Errorf("target tid greater than max: tid={}, max={}", layer.Tid, c.vp8MaxTid);
    }
    if (layer.Tid == c.vp8NextTid) return false;
    c.vp8NextTid = layer.Tid;
  } else {
    if (layer.Sid > c.vp9MaxSid || layer.Tid > c.vp9MaxTid) {
      return base::Errorf("target layer greater than max: target={}, max={}", layer, Layer{c.vp9MaxSid, c.vp9MaxTid});
    }
    if (layer.Sid == c.vp9NextSid && layer.Tid == c.vp9NextTid) return false;
    c.vp9NextSid = layer.Sid;
    c.vp9NextTid = layer.Tid;
  }
  control_.store(c, std::memory_order_release);
  return true;
}

template <typename F, typename R>
R LayerSelector::OnTarget(F&& f, R none) const {
  const Control c = control_.load(std::memory_order_acquire);
  switch (currCodec_.load(std::memory_order_relaxed)) {
    case Codec::VP8:
      // A maximum Sid of 0 keeps the VP8 upgrade ladder on temporal steps, so it gives up at
      // vp8MaxTid.
      return f(Layer{0, c.vp8NextTid}, Layer{0, c.vp8MaxTid});
    case Codec::VP9:
      return f(Layer{c.vp9NextSid, c.vp9NextTid}, Layer{c.vp9MaxSid, c.vp9MaxTid});
    default:
      return none;
  }
}

Layer LayerSelector::ActiveLayer() const {
  return OnTarget([](Layer target, Layer) { return target; }, Layer{});
}

Layer LayerSelector::MaxLayer() const {
  const Control c = control_.load(std::memory_order_acquire);
  // The VP9 pair serves for VP8 too, since SetMaxTemporalLayer writes the same tid to both maxima.
  return Layer{c.vp9MaxSid, c.vp9MaxTid};
}

base::Error LayerSelector::SetMaxSpatialLayer(uint8_t sid) {
  if (sid > kMaxLayerIndex) {
    return base::Errorf("sid out of constraints: sid={}, max={}, min={}", sid, kMaxLayerIndex, 0);
  }
  std::lock_guard lock(setMu_);
  Control c = control_.load(std::memory_order_relaxed);
  c.vp9MaxSid = sid;
  // A target above the new maximum is pulled down with it, but raising the maximum later does not
  // lift the target again: a maximum of 1 and then 2 leaves it at 1 until SetLayer.
  if (c.vp9NextSid > sid) c.vp9NextSid = sid;
  control_.store(c, std::memory_order_release);
  return {};
}

base::Error LayerSelector::SetMaxTemporalLayer(uint8_t tid) {
  if (tid > kMaxLayerIndex) {
    return base::Errorf("tid out of constraints: tid={}, max={}, min={}", tid, kMaxLayerIndex, 0);
  }
  std::lock_guard lock(setMu_);
  Control c = control_.load(std::memory_order_relaxed);
  c.vp9MaxTid = tid;
  if (c.vp9NextTid > tid) c.vp9NextTid = tid;
  c.vp8MaxTid = tid;
  if (c.vp8NextTid > tid) c.vp8NextTid = tid;
  control_.store(c, std::memory_order_release);
  return {};
}

std::pair<bool, Transition> LayerSelector::IsUpgradePossible(const Matrix& m) const {
  return OnTarget([&m](Layer target, Layer max) { return svc::IsUpgradePossible(m, target, max); },
                  std::pair<bool, Transition>{false, Transition{}});
}

std::pair<bool, Transition> LayerSelector::IsDowngradePossible(const Matrix& m) const {
  return OnTarget([&m](Layer target, Layer) { return svc::IsDowngradePossible(m, target); },
                  std::pair<bool, Transition>{false, Transition{}});
}

}  // namespace svc
