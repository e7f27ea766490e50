/*
 * Joins the rtpmap, fmtp and rtcp-fb lines of a media section into one Codec per payload type and
 * pairs rtx codecs with the codecs they repair. Build walks the formats in order, fills codecs_
 * and records each position in index_; Link then derives the rtx pairing from the apt parameters.
 * Put changes the map later and has to redo the pairing. The lookups return pointers into codecs_,
 * so a later Put can invalidate them.
 */
#include "webrtc/sdp/codec_map.h"

#include <algorithm>

#include "webrtc/sdp/text.h"

namespace sdp {

namespace {

struct StaticType {
  uint8_t payload_type;
  std::string_view name;
  uint32_t clock_rate;
};

// RFC 3551 static payload types that peers still list without an rtpmap line.
constexpr StaticType kStaticTypes[] = {
    {0, "PCMU", 8000}, {3, "GSM", 8000}, {8, "PCMA", 8000}, {9, "G722", 8000}, {13, "CN", 8000},
};

// Calls f(key, value) for each parameter of fmtp, in order, until it returns true.
template <typename F>
void ForEachParameter(std::string_view fmtp, F&& f) {
  // For "minptime=10; useinbandfec=1" the first pass yields ("minptime", "10") and leaves "
  // useinbandfec=1", which the second pass trims. Without a semicolon substr takes the whole rest
  // and fmtp becomes empty, which ends the loop.
  while (!fmtp.empty()) {
    size_t semicolon = fmtp.find(';');
    std::string_view part = text::Trim(fmtp.substr(0, semicolon));
    fmtp = semicolon == std::string_view::npos ? std::string_view() : fmtp.substr(semicolon + 1);
    if (part.empty()) continue;
    // Only the first "=" splits, so a value may itself contain "=".
    size_t eq = part.find('=');
    bool done = eq == std::string_view::npos ? f(part, std::string_view())
                                             : f(text::Trim(part.substr(0, eq)), text::Trim(part.substr(eq + 1)));
    if (done) return;
  }
}

}  // namespace

uint16_t Codec::channels() const { return text::ParseUint<uint16_t>(encoding_parameters).value_or(0); }

std::vector<std::pair<std::string_view, std::string_view>> Codec::parameters() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  ForEachParameter(fmtp, [&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return false;
  });
  return out;
}

// The first matching key wins. A bare key gives an empty view, which differs from nullopt for a
// key that is absent.
std::optional<std::string_view> Codec::Parameter(std::string_view key) const {
  std::optional<std::string_view> found;
  ForEachParameter(fmtp, [&](std::string_view k, std::string_view v) {
    if (text::EqualsIgnoreCase(k, key)) found = v;
    return found.has_value();
  });
  return found;
}

bool Codec::IsRtx() const { return text::EqualsIgnoreCase(name, "rtx"); }

CodecMap CodecMap::Build(const std::vector<std::string>& formats, const AttributeList& attributes) {
  CodecMap map;
  map.codecs_.reserve(formats.size());
  auto rtpmaps = attributes.All<Rtpmap>();
  auto fmtps = attributes.All<Fmtp>();
  auto feedback = attributes.All<RtcpFb>();
  for (const auto& format : formats) {
    auto pt = text::ParseUint<uint8_t>(format, 127);
    // Formats that are not payload types are skipped, and so is a repeated one, which keeps its
    // first place in the preference order. The null test must come first, as *pt is the array
    // index.
    if (!pt || map.index_[*pt] != kNone) continue;
    Codec c;
    c.payload_type = *pt;
    bool known = false;
    for (const Rtpmap* r : rtpmaps) {
      if (r->payload_type != *pt) continue;
      c.name = r->name();
      c.clock_rate = r->clock_rate;
      c.encoding_parameters = r->encoding_parameters();
      known = true;
      break;
    }
    // The static table is a fallback: an rtpmap for the same number has already set known and
    // takes precedence.
    for (const auto& s : kStaticTypes) {
      if (known) break;
      if (s.payload_type != *pt) continue;
      c.name = s.name;
      c.clock_rate = s.clock_rate;
      known = true;
    }
    // A dynamic payload type without rtpmap names no codec; nothing can be
    // sent or received with it.
    if (!known) continue;
    for (const Fmtp* f : fmtps) {
      if (f->payload_type != *pt) continue;
      c.fmtp = f->parameters();
      break;
    }
    // Own lines first, then the "*" ones; the list is sized once, as the map
    // lives as long as its description.
    auto applies = [&](const RtcpFb* fb) { return !fb->payload_type || *fb->payload_type == *pt; };
    // Counts own and "*" lines together, so the two passes below fill the list without growing it.
    c.feedback.reserve(std::count_if(feedback.begin(), feedback.end(), applies));
    for (bool own : {true, false}) {
      for (const RtcpFb* fb : feedback) {
        if (applies(fb) && fb->payload_type.has_value() == own) {
          c.feedback.emplace_back(fb->type(), fb->parameter());
        }
      }
    }
    // The size before the push is the new codec's position. With at most 128 distinct payload
    // types it stays within 127 and fits int8_t.
    map.index_[*pt] = static_cast<int8_t>(map.codecs_.size());
    map.codecs_.push_back(std::move(c));
  }
  map.codecs_.shrink_to_fit();
  map.Link();
  return map;
}

void CodecMap::Put(Codec codec) {
  if (codec.payload_type >= index_.size()) return;
  if (index_[codec.payload_type] != kNone) {
    codecs_[index_[codec.payload_type]] = std::move(codec);
  } else {
    index_[codec.payload_type] = static_cast<int8_t>(codecs_.size());
    codecs_.push_back(std::move(codec));
  }
  // Link sets pairings but does not clear them, and it keeps an rtx_payload_type that is already
  // there. Without this reset, a replaced rtx codec would leave its old pairing behind.
  for (auto& c : codecs_) {
    c.apt.reset();
    c.rtx_payload_type.reset();
  }
  Link();
}

void CodecMap::Link() {
  for (auto& c : codecs_) {
    if (!c.IsRtx()) continue;
    auto apt_text = c.Parameter("apt");
    if (!apt_text) continue;
    auto apt = text::ParseUint<uint8_t>(*apt_text, 127);
    if (!apt) continue;
    c.apt = *apt;
    // apt stays set even when its target is not in the map; OriginalFor then returns null through
    // Find.
    if (index_[*apt] == kNone) continue;
    Codec& original = codecs_[index_[*apt]];
    // With VP8 at 96 and rtx at 97 carrying "apt=96", codec 96 gets rtx_payload_type 97. If a
    // second rtx names 96 too, the earlier one in codecs_ is kept.
    if (!original.IsRtx() && !original.rtx_payload_type) original.rtx_payload_type = c.payload_type;
  }
}

std::vector<const Codec*> CodecMap::FindByName(std::string_view name) const {
  std::vector<const Codec*> out;
  for (const auto& c : codecs_) {
    if (text::EqualsIgnoreCase(c.name, name)) out.push_back(&c);
  }
  return out;
}

const Codec* CodecMap::RtxFor(uint8_t payload_type) const {
  const Codec* c = Find(payload_type);
  return c && c->rtx_payload_type ? Find(*c->rtx_payload_type) : nullptr;
}

const Codec* CodecMap::OriginalFor(uint8_t rtx_payload_type) const {
  const Codec* c = Find(rtx_payload_type);
  return c && c->apt ? Find(*c->apt) : nullptr;
}

}  // namespace sdp
