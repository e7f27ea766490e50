#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "webrtc/sdp/attributes.h"
#include "webrtc/sdp/codec_map.h"

namespace sdp {

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <address>
struct Origin {
  std::string username = "-";
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const Origin&) const = default;
};

// c=<nettype> <addrtype> <address>
struct Connection {
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const Connection&) const = default;
};

// b=<type>:<value>, e.g. AS (kbit/s) or TIAS (bit/s).
struct Bandwidth {
  std::string type;
  uint64_t value = 0;
  bool operator==(const Bandwidth&) const = default;
};

// t=<start> <stop> with its r= lines, kept as text.
struct Timing {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<std::string> repeats;
  bool operator==(const Timing&) const = default;
};

// One m= section.
class MediaDescription {
 public:
  MediaDescription() = default;
  MediaDescription(std::string media, uint16_t port, std::string proto, std::vector<std::string> formats);

  // m=<media> <port>[/<port count>] <proto> <formats>
  std::string media;  // "audio", "video", "application"
  uint16_t port = 9;
  std::optional<uint16_t> port_count;
  std::string proto;                       // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::optional<std::string> information;  // i=
  std::vector<Connection> connections;     // c=
  std::vector<Bandwidth> bandwidths;       // b=
  std::optional<std::string> key;          // k=

  // Formats and attributes sit behind accessors because the codec map is
  // derived from them and must follow every change.
  const std::vector<std::string>& formats() const { return formats_; }
  const AttributeList& attributes() const { return attributes_; }
  const CodecMap& codecs() const { return codecs_; }

  void SetFormats(std::vector<std::string> formats);
  // Changes the attribute lines through f(AttributeList&), then rebuilds the codec map.
  template <typename F>
  void EditAttributes(F&& f) {
    f(attributes_);
    Rebuild();
  }
  void AddAttribute(AttributeValue value);
  // Appends a payload type with its rtpmap, rtcp-fb and fmtp lines, in the order
  // browsers write them.
  void AddCodec(const Codec& codec);

  bool IsRtp() const;
  // A rejected section (port 0 without bundle-only).
  bool IsRejected() const;

 private:
  friend class Parser;
  void Rebuild();

  std::vector<std::string> formats_;
  AttributeList attributes_;
  CodecMap codecs_;
};

struct SessionDescription {
  int version = 0;  // v=
  Origin origin;
  std::string session_name = "-";          // s=
  std::optional<std::string> information;  // i=
  std::optional<std::string> uri;          // u=
  std::vector<std::string> emails;         // e=
  std::vector<std::string> phones;         // p=
  std::optional<Connection> connection;    // c=
  std::vector<Bandwidth> bandwidths;       // b=
  std::vector<Timing> timings{Timing{}};   // t= and r=
  std::optional<std::string> time_zones;   // z=
  std::optional<std::string> key;          // k=
  AttributeList attributes;                // session-level a=
  std::vector<MediaDescription> media;

  // Text with CRLF line ends.
  std::string Marshal() const;

  MediaDescription* FindMediaByMid(std::string_view mid);
  const MediaDescription* FindMediaByMid(std::string_view mid) const;
  // The a=group:<semantics> line, e.g. the BUNDLE group.
  const Group* FindGroup(std::string_view semantics) const;
  const Group* BundleGroup() const { return FindGroup("BUNDLE"); }

  // Values a media section inherits from the session level when it has none.
  Direction DirectionOf(const MediaDescription& m) const;
  std::optional<std::string_view> IceUfragOf(const MediaDescription& m) const;
  std::optional<std::string_view> IcePwdOf(const MediaDescription& m) const;
  std::optional<Setup> SetupOf(const MediaDescription& m) const;
  std::vector<const Fingerprint*> FingerprintsOf(const MediaDescription& m) const;
  std::optional<uint16_t> ExtmapIdOf(const MediaDescription& m, std::string_view uri) const;

  // Every payload type of the description, each taken from the first section
  // that lists it.
  CodecMap MergedCodecMap() const;

  // A copy without the lines that only negotiating reads: each media section's
  // rtpmap, fmtp and rtcp-fb lines, and so its codec map (static payload types
  // aside). Everything else (mids, directions, SSRCs and their groups, msids,
  // rids, extmaps, ICE and DTLS lines) stays as it was. Not for writing out:
  // the m-lines still list their formats.
  SessionDescription WithoutCodecs() const;
};

// Parses a session description; lines may end in CRLF or LF. Errors name the
// line ("line 7: rtpmap: invalid payload type \"x\"").
base::Result<SessionDescription> Parse(std::string_view text);

}  // namespace sdp
