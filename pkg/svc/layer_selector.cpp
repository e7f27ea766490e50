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

LayerSelector::LayerSelector(KeyFrameRequest key_frame_request, const base::Clock& clock)
    : clock_(clock),
      keyFrameRequestFunc_(std::move(key_frame_request)),
      regulativeTimeKeyFrameRequests_(
          UnixMillis(clock) - std::chrono::duration_cast<std::chrono::milliseconds>(kKeyFrameRequestHistory).count()) {}

std::unique_ptr<LayerSelector> NewLayerSelector(LayerSelector::KeyFrameRequest key_frame_request,
                                                const base::Clock& clock) {
  return std::make_unique<LayerSelector>(std::move(key_frame_request), clock);
}

base::Result<bool> LayerSelector::Select(rtp::Header& packet, const UnmarshalledPacket* u) {
  if (u != nullptr && u->MimeType == kMimeTypeVP8) {
    currCodec_.store(Codec::VP8, std::memory_order_relaxed);
    if (!u->VP8Packet) return ErrNilVP8Packet();
    return SelectVp8(packet, *u->VP8Packet);
  }
  if (u != nullptr && u->MimeType == kMimeTypeVP9) {
    currCodec_.store(Codec::VP9, std::memory_order_relaxed);
    if (!u->VP9Packet) return ErrNilVP9Packet();
    return SelectVp9(packet, *u->VP9Packet);
  }
  currCodec_.store(Codec::Other, std::memory_order_relaxed);
  return true;
}

bool LayerSelector::SelectVp8(rtp::Header& packet, const VP8& d) {
  if (!d.T) return true;
  std::lock_guard lock(vp8_.mu);
  // Up at a layer sync frame: it depends only on the base layer, so the new
  // layer decodes from this packet on.
  if (vp8_.curTid < vp8_.nextTid && d.Y && d.S && vp8_.curTid < d.TID && d.TID <= vp8_.nextTid) {
    vp8_.curTid = d.TID;
  }
  const uint8_t judged = vp8_.curTid;
  // Down after the last packet of a frame, so no frame is cut in half.
  if (vp8_.curTid > vp8_.nextTid && packet.marker) vp8_.curTid = vp8_.nextTid;
  return d.TID <= judged;
}

bool LayerSelector::SelectVp9(rtp::Header& packet, const rtp::Vp9Descriptor& d) {
  if (!d.l) return true;
  bool request_key_frame = false;
  bool selected = true;
  {
    std::lock_guard lock(vp9_.mu);
    auto& s = vp9_;
    if (s.curTid < s.nextTid) {
      if (d.u && d.b && s.curTid < d.tid && d.tid <= s.nextTid) s.curTid = d.tid;
    } else if (s.curTid > s.nextTid) {
      if (d.e && d.tid == s.nextTid) s.curTid = s.nextTid;
    }
    if (d.tid > s.curTid) {
      selected = false;
    } else {
      if (s.curSid < s.nextSid && s.curSid < d.sid && d.sid <= s.nextSid) {
        // A higher spatial layer can be joined only at a frame that does not
        // predict from earlier pictures of that layer.
        if (d.p) {
          request_key_frame = true;
        } else if (d.b) {
          s.curSid = d.sid;
        }
      } else if (s.curSid > s.nextSid) {
        if (d.e && d.sid == s.nextSid) s.curSid = s.nextSid;
      }
      if (d.sid > s.curSid) {
        selected = false;
      } else if (d.p || s.curSid >= s.nextSid) {
        // The end of the highest forwarded spatial layer ends the picture.
        packet.marker = packet.marker || (d.e && d.sid == s.curSid);
      }
    }
  }
  if (request_key_frame && keyFrameRequestFunc_) {
    (void)utils::RunWithTimeRegulate(clock_, regulativeTimeKeyFrameRequests_, kKeyFrameRequestInterval,
                                     keyFrameRequestFunc_);
  }
  return selected;
}

base::Result<bool> LayerSelector::SetLayer(Layer layer) {
  switch (currCodec_.load(std::memory_order_relaxed)) {
    case Codec::VP8: {
      std::lock_guard lock(vp8_.mu);
      if (layer.Tid > vp8_.maxTid) {
        return base::Errorf("target tid greater than max: tid={}, max={}", layer.Tid, vp8_.maxTid);
      }
      if (layer.Tid == vp8_.nextTid) return false;
      vp8_.nextTid = layer.Tid;
      return true;
    }
    case Codec::VP9: {
      std::lock_guard lock(vp9_.mu);
      if (layer.Sid > vp9_.maxSid || layer.Tid > vp9_.maxTid) {
        return base::Errorf("target layer greater than max: target={}, max={}", layer, Layer{vp9_.maxSid, vp9_.maxTid});
      }
      if (layer.Sid == vp9_.nextSid && layer.Tid == vp9_.nextTid) return false;
      vp9_.nextSid = layer.Sid;
      vp9_.nextTid = layer.Tid;
      return true;
    }
    default:
      return ErrCurrentCodecEmpty();
  }
}

template <typename F, typename R>
R LayerSelector::OnTarget(F&& f, R none) const {
  switch (currCodec_.load(std::memory_order_relaxed)) {
    case Codec::VP8: {
      std::lock_guard lock(vp8_.mu);
      return f(Layer{0, vp8_.nextTid}, Layer{0, vp8_.maxTid});
    }
    case Codec::VP9: {
      std::lock_guard lock(vp9_.mu);
      return f(Layer{vp9_.nextSid, vp9_.nextTid}, Layer{vp9_.maxSid, vp9_.maxTid});
    }
    default:
      return none;
  }
}

Layer LayerSelector::ActiveLayer() const {
  return OnTarget([](Layer target, Layer) { return target; }, Layer{});
}

Layer LayerSelector::MaxLayer() const {
  std::lock_guard lock(vp9_.mu);
  return Layer{vp9_.maxSid, vp9_.maxTid};
}

base::Error LayerSelector::SetMaxSpatialLayer(uint8_t sid) {
  if (sid > kMaxLayerIndex) {
    return base::Errorf("sid out of constraints: sid={}, max={}, min={}", sid, kMaxLayerIndex, 0);
  }
  std::lock_guard lock(vp9_.mu);
  vp9_.maxSid = sid;
  if (vp9_.nextSid > sid) vp9_.nextSid = sid;
  return {};
}

base::Error LayerSelector::SetMaxTemporalLayer(uint8_t tid) {
  if (tid > kMaxLayerIndex) {
    return base::Errorf("tid out of constraints: tid={}, max={}, min={}", tid, kMaxLayerIndex, 0);
  }
  {
    std::lock_guard lock(vp9_.mu);
    vp9_.maxTid = tid;
    if (vp9_.nextTid > tid) vp9_.nextTid = tid;
  }
  std::lock_guard lock(vp8_.mu);
  vp8_.maxTid = tid;
  if (vp8_.nextTid > tid) vp8_.nextTid = tid;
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
