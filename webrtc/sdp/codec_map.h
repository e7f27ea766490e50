#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webrtc/sdp/attributes.h"

namespace sdp {

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir" or empty
  bool operator==(const RtcpFeedback&) const = default;
};

// One payload type of a media description, put together from its rtpmap, fmtp
// and rtcp-fb lines.
struct Codec {
  uint8_t payload_type = 0;
  std::string name;  // as written: "opus", "VP8", "rtx"
  uint32_t clock_rate = 0;
  std::string encoding_parameters;  // as written; for audio the channel count
  std::string fmtp;                 // the fmtp parameter text, "" without fmtp
  // fmtp split at ";" into key and value (value "" for a bare key), in order.
  std::vector<std::pair<std::string, std::string>> parameters;
  std::vector<RtcpFeedback> feedback;  // own lines first, then the "*" lines
  // For an "rtx" codec: the payload type it repairs (its apt parameter).
  std::optional<uint8_t> apt;
  // For a media codec: the payload type of the rtx codec that repairs it.
  std::optional<uint8_t> rtx_payload_type;

  // The channel count of encoding_parameters; 0 when absent or not a number.
  uint16_t channels() const;
  // An fmtp parameter by key, compared without case.
  std::optional<std::string_view> Parameter(std::string_view key) const;
  bool IsRtx() const;
  bool operator==(const Codec&) const = default;
};

// Payload type -> codec for one media description, built once when the
// description is parsed or changed. Lookups by payload type index an array, so
// they are cheap enough for the packet path.
class CodecMap {
 public:
  CodecMap() { index_.fill(kNone); }

  // Codecs for the formats in m-line order (preference order); payload types
  // without rtpmap get their RFC 3551 static meaning when they have one.
  static CodecMap Build(const std::vector<std::string>& formats, const AttributeList& attributes);

  const Codec* Find(uint8_t payload_type) const {
    if (payload_type >= index_.size() || index_[payload_type] == kNone) return nullptr;
    return &codecs_[index_[payload_type]];
  }
  // Codecs whose name matches without case ("vp8" finds "VP8"), in order.
  std::vector<const Codec*> FindByName(std::string_view name) const;
  // The rtx codec that repairs payload_type, if any.
  const Codec* RtxFor(uint8_t payload_type) const;
  // The codec an rtx payload type repairs, if both are known.
  const Codec* OriginalFor(uint8_t rtx_payload_type) const;

  const std::vector<Codec>& codecs() const { return codecs_; }
  bool empty() const { return codecs_.empty(); }
  size_t size() const { return codecs_.size(); }

  // Adds a codec under its payload type, replacing one already there.
  void Put(Codec codec);

 private:
  static constexpr int16_t kNone = -1;
  void Link();

  std::vector<Codec> codecs_;
  std::array<int16_t, 128> index_;
};

}  // namespace sdp
