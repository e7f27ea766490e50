/*
 * Stores the codecs and header extensions that may be negotiated and finds the registered codec
 * that fits one from a peer's SDP. Registration checks an entry and puts it in the list of its
 * kind; matching walks that list front to back, so registration order is match order. Name, clock
 * rate and channels have to agree, and for H264 and VP9 the fmtp parameters too. Matches are
 * returned as pointers into the lists, which a later registration can invalidate, so registration
 * has to be finished before matching starts.
 */
#include "webrtc/pc/media_engine.h"

#include <strings.h>

#include <algorithm>

namespace webrtc {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because a string_view need not end in a zero byte: with equal
  // lengths, strncasecmp stays inside both views.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value of key in an fmtp line such as "profile-id=0;x=1".
std::optional<std::string_view> FmtpValue(std::string_view fmtp, std::string_view key) {
  // A repeated key keeps its first value. In "profile-id=0;x=1" with key "x", the first pass finds
  // the semicolon at 12 and drops 13 characters, and the second returns "1". The result points
  // into fmtp and lives no longer than its text.
  while (!fmtp.empty()) {
    size_t end = fmtp.find(';');
    std::string_view part = fmtp.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && EqualNoCase(part.substr(0, eq), key)) return part.substr(eq + 1);
    if (end == std::string_view::npos) break;
    fmtp.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Codecs whose fmtp selects an incompatible bitstream must agree on it.
bool FmtpCompatible(std::string_view name, std::string_view a, std::string_view b) {
  if (EqualNoCase(name, "H264")) {
    // A side that names no profile counts as 42001f, so such an offer can match an entry with
    // 42001f but not one with 42e01f or 640032.
    auto pa = FmtpValue(a, "profile-level-id"), pb = FmtpValue(b, "profile-level-id");
    // Profile (first byte) and constraint flags (second) decide decodability;
    // the level (third) may differ.
    if (pa.value_or("42001f").size() < 4 || pb.value_or("42001f").size() < 4) return false;
    // Four hex digits are two bytes: 42001f and 420028 agree on 4200, while 42001f and 42e01f
    // differ.
    if (!EqualNoCase(pa.value_or("42001f").substr(0, 4), pb.value_or("42001f").substr(0, 4))) return false;
    // A missing mode counts as 0, so an offer without one does not match an entry registered with
    // packetization-mode=1.
    return FmtpValue(a, "packetization-mode").value_or("0") == FmtpValue(b, "packetization-mode").value_or("0");
  }
  if (EqualNoCase(name, "VP9"))
    return FmtpValue(a, "profile-id").value_or("0") == FmtpValue(b, "profile-id").value_or("0");
  return true;
}

bool SameCodec(const RTPCodecCapability& cap, const sdp::Codec& offered) {
  std::string_view name = CodecName(cap.MimeType);
  if (!EqualNoCase(name, offered.name) || cap.ClockRate != offered.clock_rate) return false;
  // Zero means an unstated count and fits whatever the other side has: G722 registered with 0
  // accepts an offer of 1, but opus with 2 refuses it.
  if (cap.Channels != 0 && offered.channels() != 0 && cap.Channels != offered.channels()) return false;
  return FmtpCompatible(name, cap.SDPFmtpLine, offered.fmtp);
}

}  // namespace

std::string_view ToString(MediaKind kind) { return kind == MediaKind::kAudio ? "audio" : "video"; }

std::optional<MediaKind> MediaKindFromSdp(std::string_view media) {
  if (media == "audio") return MediaKind::kAudio;
  if (media == "video") return MediaKind::kVideo;
  return std::nullopt;
}

std::string_view CodecName(std::string_view mime_type) {
  size_t slash = mime_type.find('/');
  return slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
}

bool IsRtxMime(std::string_view mime_type) { return EqualNoCase(CodecName(mime_type), "rtx"); }

std::vector<interceptor::RTCPFeedback> DefaultVideoFeedback() {
  return {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}};
}

bool HeaderExtension::Allows(sdp::Direction direction) const {
  auto listed = [&](sdp::Direction d) {
    return std::find(AllowedDirections.begin(), AllowedDirections.end(), d) != AllowedDirections.end();
  };
  // A list with just send-receive refuses a send-only section, while a list with just send-only
  // accepts a send-receive one.
  if (AllowedDirections.empty() || listed(direction)) return true;
  // A section that sends and receives takes what either half may carry.
  return direction == sdp::Direction::kSendRecv &&
         (listed(sdp::Direction::kSendOnly) || listed(sdp::Direction::kRecvOnly));
}

base::Error MediaEngine::RegisterCodec(RTPCodecParameters codec, MediaKind kind) {
  // This view points into codec, so it must not be read once codec has been moved into the list.
  const std::string_view mime = codec.Capability.MimeType;
  const std::string_view prefix = kind == MediaKind::kAudio ? "audio/" : "video/";
  if (mime.size() <= prefix.size() || !EqualNoCase(mime.substr(0, prefix.size()), prefix)) {
    return base::Errorf("codec {} is not of kind {}", mime, ToString(kind));
  }
  if (codec.PayloadType > 127) return base::Errorf("invalid payload type {}", codec.PayloadType);
  auto& list = kind == MediaKind::kAudio ? audio_ : video_;
  // Payload types are unique within one kind; audio and video are not compared. The new entry goes
  // to the end, so registering 96 again puts it behind the codecs that followed it, which can
  // change what MatchCodec finds first.
  std::erase_if(list, [&](const RTPCodecParameters& c) { return c.PayloadType == codec.PayloadType; });
  list.push_back(std::move(codec));
  return {};
}

base::Error MediaEngine::RegisterHeaderExtension(std::string_view uri, MediaKind kind,
                                                 std::vector<sdp::Direction> allowed_directions) {
  if (uri.empty()) return base::Error::New("empty header extension URI");
  for (auto& ext : extensions_) {
    if (ext.URI == uri && ext.Kind == kind) {
      ext.AllowedDirections = std::move(allowed_directions);
      return {};
    }
  }
  extensions_.push_back({std::string(uri), kind, std::move(allowed_directions)});
  return {};
}

base::Error MediaEngine::RegisterSimulcastExtensions() {
  for (MediaKind kind : {MediaKind::kAudio, MediaKind::kVideo}) {
    // No directions are passed, so an earlier limit on the same URI and kind is lifted.
    if (auto err = RegisterHeaderExtension(kMidURI, kind); err) return err;
    if (auto err = RegisterHeaderExtension(kRtpStreamIdURI, kind); err) return err;
  }
  return RegisterHeaderExtension(kRepairedRtpStreamIdURI, MediaKind::kVideo);
}

base::Error MediaEngine::RegisterDefaultCodecs() {
  struct Entry {
    MediaKind kind;
    const char* mime;
    uint32_t clock;
    uint16_t channels;
    const char* fmtp;
    uint8_t pt;
  };
  // The apt of each RTX row repeats the payload type of the row above it, as 97 does for 96:
  // change one and the other must follow. Rows are registered from top to bottom, which is also
  // the order MatchCodec tries them in.
  static const Entry kCodecs[] = {
      {MediaKind::kAudio, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111},
      {MediaKind::kAudio, "audio/G722", 8000, 0, "", 9},
      {MediaKind::kAudio, "audio/PCMU", 8000, 0, "", 0},
      {MediaKind::kAudio, "audio/PCMA", 8000, 0, "", 8},
      {MediaKind::kVideo, "video/VP8", 90000, 0, "", 96},
      {MediaKind::kVideo, "video/rtx", 90000, 0, "apt=96", 97},
      {MediaKind::kVideo, "video/VP9", 90000, 0, "profile-id=0", 98},
      {MediaKind::kVideo, "video/rtx", 90000, 0, "apt=98", 99},
      {MediaKind::kVideo, "video/VP9", 90000, 0, "profile-id=1", 100},
      {MediaKind::kVideo, "video/rtx", 90000, 0, "apt=100", 101},
      {MediaKind::kVideo, "video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 102},
      {MediaKind::kVideo, "video/rtx", 90000, 0, "apt=102", 103},
      {MediaKind::kVideo, "video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 125},
      {MediaKind::kVideo, "video/rtx", 90000, 0, "apt=125", 107},
      {MediaKind::kVideo, "video/H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032", 123},
      {MediaKind::kVideo, "video/rtx", 90000, 0, "apt=123", 118},
      {MediaKind::kVideo, "video/AV1", 90000, 0, "", 45},
      {MediaKind::kVideo, "video/rtx", 90000, 0, "apt=45", 46},
  };
  for (const auto& e : kCodecs) {
    RTPCodecParameters c{{e.mime, e.clock, e.channels, e.fmtp, {}}, e.pt};
    if (e.kind == MediaKind::kVideo && !IsRtxMime(e.mime)) c.Capability.RTCPFeedback = DefaultVideoFeedback();
    if (auto err = RegisterCodec(std::move(c), e.kind); err) return err;
  }
  return {};
}

base::Error MediaEngine::RegisterFeedback(interceptor::RTCPFeedback feedback, MediaKind kind) {
  if (feedback.Type.empty()) return base::Error::New("empty RTCP feedback type");
  auto& list = kind == MediaKind::kAudio ? audio_ : video_;
  for (auto& codec : list) {
    if (IsRtxMime(codec.Capability.MimeType)) continue;
    auto& fbs = codec.Capability.RTCPFeedback;
    // Type and parameter count together: plain nack and nack with pli are separate entries, and
    // adding either one twice changes nothing.
    bool present = std::any_of(fbs.begin(), fbs.end(), [&](const interceptor::RTCPFeedback& fb) {
      return EqualNoCase(fb.Type, feedback.Type) && EqualNoCase(fb.Parameter, feedback.Parameter);
    });
    if (!present) fbs.push_back(feedback);
  }
  return {};
}

const RTPCodecParameters* MediaEngine::MatchCodec(MediaKind kind, const sdp::Codec& offered,
                                                  const sdp::CodecMap& offer) const {
  const auto& list = Codecs(kind);
  if (offered.IsRtx()) {
    if (!offered.apt) return nullptr;
    const sdp::Codec* original = offer.Find(*offered.apt);
    // The null check guards the dereference, and refusing an apt that names another RTX codec
    // keeps the recursion to one level, even when an entry names itself.
    if (original == nullptr || original->IsRtx() || MatchCodec(kind, *original, offer) == nullptr) return nullptr;
    // The first RTX entry with the right clock rate is returned, whichever codec its own apt
    // names. With the default codecs alone that is 97, even for an RTX that repairs VP9.
    for (const auto& c : list) {
      if (IsRtxMime(c.Capability.MimeType) && c.Capability.ClockRate == offered.clock_rate) return &c;
    }
    return nullptr;
  }
  for (const auto& c : list) {
    // The first fit wins: with the default codecs, a VP9 offer with profile-id=1 passes over 98
    // and gets 100.
    if (!IsRtxMime(c.Capability.MimeType) && SameCodec(c.Capability, offered)) return &c;
  }
  return nullptr;
}

const HeaderExtension* MediaEngine::FindHeaderExtension(std::string_view uri, MediaKind kind) const {
  for (const auto& ext : extensions_) {
    if (ext.Kind == kind && ext.URI == uri) return &ext;
  }
  return nullptr;
}

// The payload type and fmtp come from the SDP codec, not from the engine's entry: VP8 negotiated
// at 120 is reported as 120 even where the engine has it at 96.
RTPCodecParameters FromSdpCodec(MediaKind kind, const sdp::Codec& codec) {
  RTPCodecParameters p;
  p.PayloadType = codec.payload_type;
  p.Capability.MimeType = std::string(ToString(kind)) + "/" + codec.name;
  p.Capability.ClockRate = codec.clock_rate;
  p.Capability.Channels = codec.channels();
  p.Capability.SDPFmtpLine = codec.fmtp;
  p.Capability.RTCPFeedback = ToFeedback(codec.feedback);
  return p;
}

std::vector<interceptor::RTCPFeedback> ToFeedback(const std::vector<sdp::RtcpFeedback>& feedback) {
  std::vector<interceptor::RTCPFeedback> out;
  out.reserve(feedback.size());
  for (const auto& f : feedback) out.push_back({std::string(f.type()), std::string(f.parameter())});
  return out;
}

}  // namespace webrtc
