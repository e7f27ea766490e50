#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webrtc/sdp/attributes.h"
#include "webrtc/sdp/text_pair.h"

namespace sdp {

// One feedback kind of a codec. A description keeps one per codec and rtcp-fb
// line for the connection's life, so the two texts share a TextPair.
struct RtcpFeedback {
  RtcpFeedback() = default;
  RtcpFeedback(std::string_view type, std::string_view parameter) : text_(type, parameter) {}

  std::string_view type() const { return text_.first(); }        // "nack", "ccm", "goog-remb", "transport-cc"
  std::string_view parameter() const { return text_.second(); }  // "pli", "fir" or empty
  bool operator==(const RtcpFeedback&) const = default;

 private:
  TextPair text_;
};

// One payload type of a media description, put together from its rtpmap, fmtp
// and rtcp-fb lines.
struct Codec {
  uint8_t payload_type = 0;
  std::string name;  // as written: "opus", "VP8", "rtx"
  uint32_t clock_rate = 0;
  std::string encoding_parameters;     // as written; for audio the channel count
  std::string fmtp;                    // the fmtp parameter text, "" without fmtp
  std::vector<RtcpFeedback> feedback;  // own lines first, then the "*" lines
  // For an "rtx" codec: the payload type it repairs (its apt parameter).
  std::optional<uint8_t> apt;
  // For a media codec: the payload type of the rtx codec that repairs it.
  std::optional<uint8_t> rtx_payload_type;

  // The channel count of encoding_parameters; 0 when absent or not a number.
  uint16_t channels() const;
  // fmtp split at ";" into key and value (value "" for a bare key), in order;
  // the views point into fmtp. Read from fmtp when asked rather than kept, as
  // a description keeps its codecs for the connection's life.
  std::vector<std::pair<std::string_view, std::string_view>> parameters() const;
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
  // Payload types are below 128, so there are at most 128 codecs.
  static constexpr int8_t kNone = -1;
  void Link();

  std::vector<Codec> codecs_;
  std::array<int8_t, 128> index_;
};

}  // namespace sdp
