/*
 * Turns a client's SDP offer into a webrtc::MediaEngine, enforces size limits on offers, and
 * answers lookups on a live PeerConnection. RegisterMediaEngine parses the offer, PairRtx joins
 * originals with their rtx, and RegisterTarget then takes the configured targets one by one,
 * sending each either to the matching offered codecs or to its configured defaults. The engine and
 * the codec map grow together during that walk, so a later target sees what an earlier one added.
 * DecodeOffer applies the limits before an offer gets that far, and its errors can be told apart
 * with RefusedForALimit. The remaining functions keep no state: they configure a SettingEngine or
 * read codecs and SSRCs from transceivers.
 */
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

namespace lumotools {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many bytes from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The configuration names targets by MIME type ("video/VP8"); offers name
// codecs by encoding name ("VP8"). Both forms are accepted.
std::string_view EncodingName(std::string_view target_name) {
  for (std::string_view prefix : {"video/", "audio/"}) {
    // The strict comparison leaves a bare "video/" unchanged instead of yielding an empty name.
    // "video/VP8" has 9 characters against a prefix of 6, so the part from index 6, "VP8", is
    // returned. The result is a view into the argument, whose text must outlive it.
    if (target_name.size() > prefix.size() && EqualNoCase(target_name.substr(0, prefix.size()), prefix)) {
      return target_name.substr(prefix.size());
    }
  }
  return target_name;
}

std::optional<uint8_t> ParseUint8(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring end to reach the end of the text refuses trailing characters such as "96x". "256" is
  // parsed into the wider unsigned and then refused by the range check, where a direct cast would
  // have wrapped it to 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

// "apt=" of an rtx fmtp line, the first part that starts with it.
std::optional<uint8_t> AptOf(std::string_view fmtp) {
  // Walks the parts between semicolons. For "x=1;apt=98" the first part is "x=1", four characters
  // are dropped, and "apt=98" gives 98. The first "apt=" decides: if its number can't be read the
  // result is empty, even if another follows.
  while (true) {
    size_t semi = fmtp.find(';');
    std::string_view part = fmtp.substr(0, semi);
    if (part.starts_with("apt=")) return ParseUint8(part.substr(4));
    if (semi == std::string_view::npos) return std::nullopt;
    fmtp.remove_prefix(semi + 1);
  }
}

std::string Describe(const configs::CodecParams& t) {
  // Doubled braces are fmt's escape for literal ones, so a target without fmtp prints like
  // "&{video/VP8 96 90000 }".
  return fmt::format("&{{{} {} {} {}}}", t.name, t.payload, t.clockrate, t.sdpFmtpLine);
}

std::string Describe(const std::optional<sdp::Codec>& c) {
  if (!c) return "<nil>";
  return fmt::format("&{{{} {} {} {} {}}}", c->payload_type, c->name, c->clock_rate, c->encoding_parameters, c->fmtp);
}

// Requires codec.Original to be set, since it is dereferenced unchecked; FindCodec and the default
// path both guarantee that. The original goes in before its rtx, so when the rtx is refused the
// error returns with the original already in the engine.
base::Error RegisterVideo(webrtc::MediaEngine& engine, const CodecWithRtx& codec, bool isUseRTX,
                          const logger::Logger& log) {
  const sdp::Codec& o = *codec.Original;
  webrtc::RTPCodecParameters original;
  original.Capability = {"video/" + o.name, o.clock_rate, 0, o.fmtp, webrtc::DefaultVideoFeedback()};
  original.PayloadType = o.payload_type;
  if (auto err = engine.RegisterCodec(std::move(original), webrtc::MediaKind::kVideo); err) {
    return base::Error::Wrap(fmt::format("register original codec: name={}, payloadType={}", o.name, o.payload_type),
                             err);
  }
  if (isUseRTX && codec.Rtx) {
    const sdp::Codec& r = *codec.Rtx;
    webrtc::RTPCodecParameters rtx;
    // The rtx keeps the offer's fmtp, whose "apt=" ties it to the original's payload type, and
    // gets no RTCP feedback of its own.
    rtx.Capability = {"video/rtx", r.clock_rate, 0, r.fmtp, {}};
    rtx.PayloadType = r.payload_type;
    if (auto err = engine.RegisterCodec(std::move(rtx), webrtc::MediaKind::kVideo); err) {
      return base::Error::Wrap(fmt::format("register rtx codec: name={}, payloadType={}", r.name, r.payload_type),
                               err);
    }
  }
  log.Infof("registered video codec: original={}, rtx={}", Describe(codec.Original), Describe(codec.Rtx));
  return {};
}

base::Error RegisterAudio(webrtc::MediaEngine& engine, const sdp::Codec& o, const logger::Logger& log) {
  webrtc::RTPCodecParameters p;
  // The channel count comes from the offered codec, so "opus/48000/2" registers with 2. The
  // engine's error goes back without added text; RegisterTarget adds it for a default.
  p.Capability = {"audio/" + o.name, o.clock_rate, o.channels(), o.fmtp, {}};
  p.PayloadType = o.payload_type;
  if (auto err = engine.RegisterCodec(std::move(p), webrtc::MediaKind::kAudio); err) return err;
  log.Infof("registered audio codec {}", Describe(std::optional<sdp::Codec>(o)));
  return {};
}

// Handles one configured target. If FindCodec has a match, the offer's codecs are registered and
// the target's own payload type is ignored; otherwise the target's configured values are used. An
// engine refusal is an error for a default, but merely ends the target for an offered codec.
base::Error RegisterTarget(webrtc::MediaEngine& engine, CodecMap& codecs, const sdp::CodecMap& offered,
                           const configs::CodecParams& target, webrtc::MediaKind kind, bool isUseRTX,
                           const logger::Logger& log) {
  const bool video = kind == webrtc::MediaKind::kVideo;
  // The search runs on the growing map, so a target repeated in the configuration can match the
  // default that its first occurrence added.
  base::Result<std::vector<CodecWithRtx>> found = FindCodec(codecs, target);
  if (!found) {
    // The check uses the offer's full list rather than codecs, because an rtx has no key of its
    // own there: with rtx 98 naming apt 97, codecs holds the key 97 but not 98.
    log.Infof("can't find codec {} in sdp,err={}, will register by default", Describe(target), found.error());
    // The engine and the codec map hold one codec per payload type. Where the
    // offer already gives the configured one to a codec of its own (aiortc
    // puts rtx at 98, where VP9 is configured), the default would evict that
    // codec, and with it the RTX of the answer. A codec the offer lacks is not
    // answered anyway, so the offer's codec keeps its payload type.
    if (offered.Find(target.payload) != nullptr) {
      log.Infof("codec {} not registered by default: payload type {} is taken by the offer", Describe(target),
                target.payload);
      return {};
    }
    sdp::Codec c;
    c.payload_type = target.payload;
    c.name = std::string(EncodingName(target.name));
    c.clock_rate = target.clockrate;
    c.fmtp = target.sdpFmtpLine;
    // The map entry mirrors what goes into the engine, so callers find defaults next to offered
    // codecs. If the registration below fails, RegisterMediaEngine returns the error and the map
    // is dropped with it.
    codecs[c.payload_type] = CodecWithRtx{c, std::nullopt};
    if (video) {
      if (auto err = RegisterVideo(engine, CodecWithRtx{c, std::nullopt}, false, log); err) {
        return base::Error::Wrap("register video codec with default params", err);
      }
    } else if (auto err = RegisterAudio(engine, c, log); err) {
      return base::Error::Wrap("register audio codec with default params", err);
    }
    return {};
  }
  std::vector<CodecWithRtx>& matches = *found;
  // This can empty the list, for instance when the offer has H264 only with
  // "profile-level-id=64001f". The target then registers nothing and still succeeds; the default
  // is not used, because FindCodec did find the codec.
  if (video) std::erase_if(matches, [](const CodecWithRtx& c) { return IsH264OnlyBaseline(c); });
  for (const CodecWithRtx& m : matches) {
    // A codec the engine refuses ends this target; the offer goes on with
    // what was registered.
    base::Error err = video ? RegisterVideo(engine, m, isUseRTX, log) : RegisterAudio(engine, *m.Original, log);
    if (err) break;
  }
  return {};
}

// The offer's codecs keyed by original, each with the rtx that names it.
CodecMap PairRtx(const sdp::CodecMap& offered) {
  CodecMap out;
  for (const sdp::Codec& c : offered.codecs()) {
    if (c.name == "rtx") {
      // Indexing creates the entry when the original has not been seen yet, so an rtx listed
      // before its original still pairs up. If the original never comes, the entry stays with
      // Original empty, which readers of the map must check. Of two rtx codecs naming the same
      // apt, the later one stays.
      if (auto apt = AptOf(c.fmtp)) out[*apt].Rtx = c;
      continue;
    }
    // Assigns just the one field, to keep an Rtx that an earlier codec may have stored in this
    // entry.
    out[c.payload_type].Original = c;
  }
  return out;
}

}  // namespace

base::Result<RegisteredMediaEngine> RegisterMediaEngine(std::string_view offerSdp, const TargetCodecs& audioCodecs,
                                                        const TargetCodecs& videoCodecs, const logger::Logger& log,
                                                        bool isUseRTX) {
  base::Result<sdp::SessionDescription> parsed = sdp::Parse(offerSdp);
  if (!parsed) return base::Error::Wrap("unmarshal sdp", parsed.error());
  RegisteredMediaEngine out;
  out.engine = std::make_shared<webrtc::MediaEngine>();
  // Stays unchanged while out.codecs gains defaults, so RegisterTarget can tell payload types the
  // client gave from those added here.
  const sdp::CodecMap offered = parsed->MergedCodecMap();
  out.codecs = PairRtx(offered);
  for (const auto& target : videoCodecs) {
    // A null entry in a target list is skipped, not treated as an error.
    if (!target) continue;
    if (auto err =
            RegisterTarget(*out.engine, out.codecs, offered, *target, webrtc::MediaKind::kVideo, isUseRTX, log);
        err) {
      return err;
    }
  }
  for (const auto& target : audioCodecs) {
    if (!target) continue;
    if (auto err =
            RegisterTarget(*out.engine, out.codecs, offered, *target, webrtc::MediaKind::kAudio, isUseRTX, log);
        err) {
      return err;
    }
  }
  return out;
}

// Holds just what the description lists, without the defaults that RegisterMediaEngine adds to its
// map.
CodecMap BuildCodecMap(const sdp::SessionDescription& description) { return PairRtx(description.MergedCodecMap()); }

// The target's payload type and clock rate play no part in the match: a VP8 target configured at
// 96 finds VP8 offered at 97.
base::Result<std::vector<CodecWithRtx>> FindCodec(const CodecMap& codecs, const configs::CodecParams& target) {
  const std::string_view name = EncodingName(target.name);
  const std::string fmtp = Lower(target.sdpFmtpLine);
  std::vector<CodecWithRtx> out;
  for (const auto& [pt, entry] : codecs) {
    if (!entry.Original || !EqualNoCase(entry.Original->name, name)) continue;
    // A plain substring search, not a comparison of parameters: "profile-level-id=42" matches
    // "profile-level-id=42e01f", while a target with two parameters matches only if the offer has
    // them adjacent and in that order.
    if (Lower(entry.Original->fmtp).find(fmtp) == std::string::npos) continue;
    out.push_back(entry);
  }
  if (out.empty()) return base::Error::New("can't find codec");
  return out;
}

bool IsH264OnlyBaseline(const CodecWithRtx& codec) {
  // Only the first digit after the equals sign counts: "64001f" gives true, "42e01f" and "4d001f"
  // give false. An entry that holds just an rtx gives false before anything is dereferenced.
  return codec.Original && EqualNoCase(codec.Original->name, "H264") &&
         Lower(codec.Original->fmtp).find("profile-level-id=6") != std::string::npos;
}

bool AcceptGatheringIP(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return true;
  const uint8_t* b = v6.s6_addr;
  // The mask keeps the top two bits of the second byte. For febf, 0xbf & 0xc0 is 0x80, so it is
  // link-local; for fec0 the result is 0xc0 and the address passes.
  const bool link_local_unicast = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
  // The low four bits are the multicast scope and the high four are flags, so ff02 and ff12 are
  // both refused while ff05 passes.
  const bool link_local_multicast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;  // ffx2::/16
  return !link_local_unicast && !link_local_multicast;
}

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its source file.
const base::Error ErrOfferTooLarge = base::Error::New("offer beyond a limit");

namespace {

// Attaches ErrOfferTooLarge as the cause, so the text can name the actual numbers while Error::Is
// still recognises the kind.
template <typename... Args>
base::Error TooLarge(fmt::format_string<Args...> f, Args&&... args) {
  return base::Error::WithCause(fmt::format(f, std::forward<Args>(args)...), ErrOfferTooLarge);
}

}  // namespace

base::Error CheckOfferSize(std::string_view sdp) {
  // Checked first, which also bounds the scan for m-lines below.
  if (sdp.size() > kMaxOfferSdpSize) return TooLarge("offer of {} bytes: at most {} are taken", sdp.size(), kMaxOfferSdpSize);
  // The search needs a preceding line feed, so an m-line at the very start of the text is counted
  // separately. Looking for the line feed alone covers both CRLF and bare LF endings.
  size_t sections = sdp.starts_with("m=") ? 1 : 0;
  for (size_t at = sdp.find("\nm="); at != std::string_view::npos; at = sdp.find("\nm=", at + 1)) ++sections;
  if (sections > kMaxOfferMediaSections) {
    return TooLarge("offer with {} m-lines: at most {} are taken", sections, kMaxOfferMediaSections);
  }
  return {};
}

base::Error CheckOfferRecords(size_t transceivers, size_t dataChannels) {
  // Both limits are inclusive: 256 transceivers pass and 257 don't. If both counts are too high,
  // the error names the transceivers.
  if (transceivers > kMaxOfferTransceivers) {
    return TooLarge("{} transceivers: at most {} are taken", transceivers, kMaxOfferTransceivers);
  }
  if (dataChannels > kMaxOfferDataChannels) {
    return TooLarge("{} data channels: at most {} are taken", dataChannels, kMaxOfferDataChannels);
  }
  return {};
}

base::Result<tools::SessionDescription> DecodeOffer(std::string_view envelope) {
  tools::SessionDescription offer;
  if (base::Error err = tools::Decode(envelope, true, &offer)) return err;
  // Needed after the envelope's own limit, which is measured on the JSON and leaves room for
  // escaping, so an SDP above kMaxOfferSdpSize can still fit in it. Both errors are returned
  // unwrapped for RefusedForALimit.
  if (base::Error err = CheckOfferSize(offer.sdp)) return err;
  return offer;
}

bool RefusedForALimit(const base::Error& err) {
  return err.Is(ErrOfferTooLarge) || err.Is(tools::ErrGzipTooLarge) || err.Is(tools::ErrEnvelopeTooLarge) ||
         err.Is(tools::ErrBudgetExhausted);
}

void CommonEngineSettings(webrtc::SettingEngine& settings) {
  settings.DisableMulticastDNS();
  settings.EnableSCTPZeroChecksum(true);
  settings.SetIPFilter(AcceptGatheringIP);
  // One socket per media loop for all its connections.
  settings.SetSharedSocket(true);
  // That socket takes what every publisher of the loop sends: the system's
  // default buffer (about 200 KiB, some 170 full packets) overflows whenever
  // the loop is off its core for a few milliseconds. The kernel caps the
  // size at net.core.rmem_max / wmem_max.
  settings.SetSocketBufferSizes(kMediaSocketBufferSize, kMediaSocketBufferSize);
}

base::Result<std::shared_ptr<webrtc::Transceiver>> GetLumoTransceiver(const webrtc::PeerConnection& pc,
                                                                      std::string_view mid) {
  for (auto& t : pc.GetTransceivers()) {
    // Null entries are skipped, and mids are compared as text, so "01" does not find "1".
    if (t && t->Mid() == mid) return t;
  }
  return base::Errorf("can't find tr with mid {}", mid);
}

std::optional<webrtc::RTPCodecParameters> GetCodecForTransciever(
    const std::shared_ptr<webrtc::Transceiver>& transceiver) {
  if (!transceiver) return std::nullopt;
  if (auto sender = transceiver->Sender()) {
    webrtc::RTPParameters p = sender->GetParameters();
    // A sender without codecs falls through to the receiver, which is how a receive-only
    // transceiver gets its answer.
    if (!p.Codecs.empty()) return p.Codecs.front();
  }
  if (auto receiver = transceiver->Receiver()) {
    webrtc::RTPParameters p = receiver->GetParameters();
    if (!p.Codecs.empty()) return p.Codecs.front();
  }
  return std::nullopt;
}

namespace {

// Reads the SSRCs of the one side a transceiver uses, each followed by its RTX SSRC unless that is
// 0, which stands for none. A missing sender, receiver or track is an error.
base::Result<std::vector<uint32_t>> TransceiverSSRCs(const webrtc::Transceiver& t) {
  std::vector<uint32_t> out;
  switch (t.Direction()) {
    case webrtc::TransceiverDirection::kSendOnly: {
      auto sender = t.Sender();
      if (!sender) return base::Error::New("nil sender");
      for (const auto& e : sender->GetParameters().Encodings) {
        out.push_back(e.SSRC);
        if (e.RtxSSRC != 0) out.push_back(e.RtxSSRC);
      }
      break;
    }
    case webrtc::TransceiverDirection::kRecvOnly: {
      auto receiver = t.Receiver();
      if (!receiver) return base::Error::New("nil receiver");
      auto track = receiver->Track();
      if (!track) return base::Error::New("nil receiver track");
      out.push_back(track->SSRC());
      if (track->RtxSSRC() != 0) out.push_back(track->RtxSSRC());
      break;
    }
    // Other directions give an empty list and no error, so CollectKinds adds nothing for them and
    // logs nothing.
    default:
      break;
  }
  return out;
}

// A template because std::map and the protobuf map share no type; it needs only iteration over key
// and record pairs. The map's key is used as the mid, not an id inside the record.
template <typename Map>
PeerConnectionKinds CollectKinds(const webrtc::PeerConnection& pc, const Map& transceivers, const logger::Logger& log) {
  PeerConnectionKinds kinds;
  for (const auto& [mid, record] : transceivers) {
    auto t = GetLumoTransceiver(pc, mid);
    if (!t) {
      log.Limited().Warnf("failed to find transceiver: mid={}, err={}", mid, t.error());
      continue;
    }
    auto ssrcs = TransceiverSSRCs(**t);
    if (!ssrcs) {
      log.Limited().Warnf("failed to get transceiver ssrcs: mid={}, err={}", mid, ssrcs.error());
      continue;
    }
    std::vector<uint32_t>* list = nullptr;
    switch (record.type()) {
      case sfu::Video:
        list = &kinds.video;
        break;
      case sfu::ScreenSharing:
        list = &kinds.screenSharing;
        break;
      case sfu::Audio:
        list = &kinds.audio;
        break;
      // A type without a list, such as sfu::VideoLow, leaves the pointer null and its SSRCs are
      // dropped.
      default:
        break;
    }
    if (list) list->insert(list->end(), ssrcs->begin(), ssrcs->end());
  }
  return kinds;
}

}  // namespace

PeerConnectionKinds GetPeerConnectionKinds(const webrtc::PeerConnection& pc,
                                           const std::map<std::string, sfu::Transceiver>& transceivers,
                                           const logger::Logger& log) {
  return CollectKinds(pc, transceivers, log);
}

PeerConnectionKinds GetPeerConnectionKinds(const webrtc::PeerConnection& pc,
                                           const google::protobuf::Map<std::string, sfu::Transceiver>& transceivers,
                                           const logger::Logger& log) {
  return CollectKinds(pc, transceivers, log);
}

}  // namespace lumotools
