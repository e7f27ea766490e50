#pragma once

// The small vocabulary in which video forwarding speaks of a stream: which
// source it belongs to, which simulcast encoding a packet carries, how an
// incoming transceiver maps to encodings, and how much a sender weighs when
// bandwidth is shared out.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/lumowebrtc/videoService/simulcast/rid_index.h"
#include "sfu/sfu.pb.h"

namespace webrtc {
class Transceiver;
}  // namespace webrtc

namespace videoService {

// Kind of a video source and of a sender. It has no text form: logs print the
// number.
enum TranscieverType : uint8_t {
  TranscieverTypeVideo = 0,    // camera video
  TranscieverTypeContent = 1,  // screen-share content
};

// How an incoming video transceiver of a published source is marked. The
// value is a text compared exactly (it travels between SFUs), so any other
// text is kept as it is and treated like "default".
class RetranslateTransceiverType {
 public:
  // One transceiver carries the whole source; its tracks are told apart by RID.
  static constexpr std::string_view Default = "default";
  // The transceiver carries only one encoding.
  static constexpr std::string_view LowQuality = "LowQuality";
  static constexpr std::string_view MediumQuality = "MediumQuality";
  static constexpr std::string_view HighQuality = "HighQuality";

  RetranslateTransceiverType() : value_(Default) {}
  explicit RetranslateTransceiverType(std::string_view value) : value_(value) {}

  const std::string& String() const { return value_; }

  // "LowQuality" 0, "MediumQuality" 1, "HighQuality" 2; anything else 3.
  RidIndex ToRidUint32() const;
  // The control schema's transceiver type under which an SFU-to-SFU offerer
  // announces a transceiver of this kind: 5..7 for the camera qualities,
  // 8..10 for the screen-share ones, else Video or ScreenSharing.
  sfu::TransceiverType ToSfuProto(bool isContent) const;

  bool operator==(const RetranslateTransceiverType&) const = default;
  bool operator==(std::string_view text) const { return value_ == text; }

 private:
  std::string value_;
};

// One incoming video transceiver handed to a retranslator.
struct RetranslatorTransceiver {
  std::shared_ptr<webrtc::Transceiver> Transciever;
  RetranslateTransceiverType Type;
};

// Importance of a sender in bitrate allocation; the higher value is served
// first.
enum SenderPriority : uint8_t {
  SenderPriorityNormal = 0,
  // A screen-share sender, or a camera sender shown as a big tile.
  SenderPriorityHigh = 1,
};

// Where a sender stands in the order in which bandwidth is handed out: by
// priority, higher first, then by current bitrate, lower first. The
// allocator and the prober visit senders in this order.
struct AllocationOrderKey {
  SenderPriority priority = SenderPriorityNormal;
  int64_t bitrate = 0;
};
inline bool ServedBefore(const AllocationOrderKey& a, const AllocationOrderKey& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.bitrate < b.bitrate;
}

// The priority a new sender starts at: high for screen share.
SenderPriority InitialSenderPriority(TranscieverType type);

// The source kind of a control-schema transceiver type: the screen-sharing
// types (1, 8, 9, 10) give content, every other type camera.
TranscieverType TypeTranscieverFromProto(sfu::TransceiverType type);

// The kind of an incoming transceiver announced with a control-schema type
// (the inverse of ToSfuProto): 5/8 "LowQuality", 6/9 "MediumQuality",
// 7/10 "HighQuality", everything else "default".
RetranslateTransceiverType RetranslateTransceiverTypeFromProto(sfu::TransceiverType type);

// The encoding a sender of an SFU-to-SFU answerer is fixed to for an announced
// type: the rid index of its incoming kind (3 for Video and ScreenSharing).
RidIndex OnlyRidFromProto(sfu::TransceiverType type);

// Video source types are 0, 1 and 5 to 10; audio, screen-share audio and
// padding are not.
bool IsVideoProto(sfu::TransceiverType type);

}  // namespace videoService

template <>
struct fmt::formatter<videoService::TranscieverType> : fmt::formatter<unsigned> {
  template <typename Ctx>
  auto format(videoService::TranscieverType t, Ctx& ctx) const {
    return fmt::formatter<unsigned>::format(static_cast<unsigned>(t), ctx);
  }
};

template <>
struct fmt::formatter<videoService::SenderPriority> : fmt::formatter<unsigned> {
  template <typename Ctx>
  auto format(videoService::SenderPriority p, Ctx& ctx) const {
    return fmt::formatter<unsigned>::format(static_cast<unsigned>(p), ctx);
  }
};
