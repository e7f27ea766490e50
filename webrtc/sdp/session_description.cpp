/*
 * Parses session descriptions, writes them back and answers questions about their media sections.
 * Parser sends each line to the session or to the current media section, and Run checks the
 * mandatory lines and builds the codec maps at the end. In a MediaDescription, codecs_ is derived
 * from formats_ and attributes_, so the methods here that change either one call Rebuild. The
 * lookups ending in Of ask the media section first and fall back to the session's attributes.
 */
#include "webrtc/sdp/session_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <variant>

#include "webrtc/sdp/text.h"

namespace sdp {

namespace {

using base::Errorf;

base::Result<Connection> ParseConnection(std::string_view v) {
  auto f = text::Fields(v);
  if (f.size() != 3) return Errorf("c= wants \"<nettype> <addrtype> <address>\", got {}", text::Quote(v));
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

base::Result<Bandwidth> ParseBandwidth(std::string_view v) {
  size_t colon = v.find(':');
  // "AS:500" gives type "AS" and value 500. A colon in first place would mean an empty type, so it
  // is refused like a missing colon.
  if (colon == std::string_view::npos || colon == 0)
    return Errorf("b= wants \"<type>:<value>\", got {}", text::Quote(v));
  auto value = text::ParseUint<uint64_t>(text::Trim(v.substr(colon + 1)));
  if (!value) return Errorf("invalid bandwidth {}", text::Quote(v.substr(colon + 1)));
  return Bandwidth{std::string(v.substr(0, colon)), *value};
}

base::Result<Origin> ParseOrigin(std::string_view v) {
  auto f = text::Fields(v);
  if (f.size() != 6) return Errorf("o= wants 6 fields, got {}", f.size());
  auto id = text::ParseUint<uint64_t>(f[1]);
  if (!id) return Errorf("invalid session id {}", text::Quote(f[1]));
  auto version = text::ParseUint<uint64_t>(f[2]);
  if (!version) return Errorf("invalid session version {}", text::Quote(f[2]));
  return Origin{std::string(f[0]), *id, *version, std::string(f[3]), std::string(f[4]), std::string(f[5])};
}

base::Result<Timing> ParseTiming(std::string_view v) {
  auto f = text::Fields(v);
  if (f.size() != 2) return Errorf("t= wants \"<start> <stop>\", got {}", text::Quote(v));
  auto start = text::ParseUint<uint64_t>(f[0]);
  auto stop = text::ParseUint<uint64_t>(f[1]);
  if (!start || !stop) return Errorf("invalid timing {}", text::Quote(v));
  // Repeats start empty; later r= lines fill them in through SessionLine.
  return Timing{*start, *stop, {}};
}

// Lines that may appear once per section.
base::Error SetOnce(std::optional<std::string>& field, char type, std::string_view value) {
  // An empty value still sets the field, so a second "i=" is a duplicate even if the first had no
  // text.
  if (field) return Errorf("duplicate {}= line", type);
  field = std::string(value);
  return {};
}

// Lets a case in the line switches parse and store in one expression: a failed parse passes its
// error on and leaves the list as it was.
template <typename T>
base::Error Append(std::vector<T>& to, base::Result<T> parsed) {
  if (!parsed) return parsed.error();
  to.push_back(std::move(*parsed));
  return {};
}

// Ends lines with CRLF whatever the parsed input used; Run accepts a bare LF as well.
void WriteLine(std::string& out, char type, std::string_view value) {
  out.push_back(type);
  out.push_back('=');
  out.append(value);
  out.append("\r\n");
}

void WriteConnection(std::string& out, const Connection& c) {
  WriteLine(out, 'c', fmt::format("{} {} {}", c.network_type, c.address_type, c.address));
}

void WriteBandwidths(std::string& out, const std::vector<Bandwidth>& bandwidths) {
  for (const auto& b : bandwidths) WriteLine(out, 'b', fmt::format("{}:{}", b.type, b.value));
}

void WriteAttributes(std::string& out, const AttributeList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    // An attribute that still has its original text is written from that text, so spelling and
    // spacing survive. Others are written from their typed value. Original and entries share the
    // index i.
    if (auto original = list.Original(i)) {
      WriteLine(out, 'a', *original);
    } else {
      WriteLine(out, 'a', MarshalAttribute(list.entries()[i].value));
    }
  }
}

}  // namespace

// Parser walks the lines once, keeping which section it is in.
class Parser {
 public:
  base::Result<SessionDescription> Run(std::string_view input);

 private:
  base::Error Line(char type, std::string_view value);
  base::Error SessionLine(char type, std::string_view value);
  base::Error MediaLine(char type, std::string_view value);
  base::Error StartMedia(std::string_view value);
  base::Error ReadAttribute(AttributeList& list, std::string_view value);

  SessionDescription sd_;
  // The section being read; an index because media grows while parsing.
  std::optional<size_t> current_;
  bool seen_version_ = false, seen_origin_ = false, seen_name_ = false;
  std::vector<Timing> timings_;
};

// Stops at the first bad line and reports it with its number and text. The result is moved out of
// sd_ at the end, so a Parser serves for one run; Parse creates a new one per call.
base::Result<SessionDescription> Parser::Run(std::string_view input) {
  size_t number = 0;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t end = input.find('\n', pos);
    // A last line without a newline ends at input.size(). pos then becomes size + 1, which still
    // ends the loop.
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines are skipped but already counted, so the numbers in errors match the input.
    if (line.empty()) continue;
    base::Error err;
    // The length test guards line[1] and the substr(2) below. "s=" with nothing after it passes
    // with an empty value.
    if (line.size() < 2 || line[1] != '=') {
      err = base::Error::New("want <type>=<value>");
    } else if (!seen_version_ && line[0] != 'v') {
      err = base::Error::New("the description must start with v=");
    } else {
      err = Line(line[0], line.substr(2));
    }
    if (err) return Errorf("line {} {}: {}", number, text::Quote(line), err.message());
  }
  // Any other first line has already failed in the loop, so this is reached when the input holds
  // nothing but blank lines.
  if (!seen_version_) return base::Error::New("empty session description");
  if (!seen_origin_) return base::Error::New("missing o= line");
  if (!seen_name_) return base::Error::New("missing s= line");
  sd_.timings = std::move(timings_);
  // A parsed description may be kept for a connection's life: the room that
  // growing the lists left unused goes back.
  sd_.attributes.ShrinkToFit();
  for (auto& m : sd_.media) {
    m.attributes_.ShrinkToFit();
    m.formats_.shrink_to_fit();
    // ReadAttribute adds to attributes_ without rebuilding, so codecs() is not usable until here.
    // Building once at the end also lets rtpmap, fmtp and rtcp-fb lines come in any order.
    m.Rebuild();
  }
  sd_.media.shrink_to_fit();
  // sd_ is a member, so without the move it would be copied.
  return std::move(sd_);
}

base::Error Parser::Line(char type, std::string_view value) {
  // m= is handled ahead of the section choice, as it opens a new section from either state. Once
  // current_ is set, no line goes to the session any more.
  if (type == 'm') return StartMedia(value);
  return current_ ? MediaLine(type, value) : SessionLine(type, value);
}

// Apart from v= coming first and r= following a t=, the order of session lines is not enforced.
// Lines that may appear once are guarded by a seen_ flag or by an optional that is already filled.
base::Error Parser::SessionLine(char type, std::string_view value) {
  switch (type) {
    case 'v':
      if (seen_version_) return base::Error::New("duplicate v= line");
      if (text::Trim(value) != "0") return Errorf("unsupported version {}", text::Quote(value));
      seen_version_ = true;
      return {};
    case 'o': {
      if (seen_origin_) return base::Error::New("duplicate o= line");
      auto o = ParseOrigin(value);
      if (!o) return o.error();
      sd_.origin = std::move(*o);
      seen_origin_ = true;
      return {};
    }
    case 's':
      if (seen_name_) return base::Error::New("duplicate s= line");
      sd_.session_name = value;
      seen_name_ = true;
      return {};
    case 'i':
      return SetOnce(sd_.information, 'i', value);
    case 'u':
      return SetOnce(sd_.uri, 'u', value);
    case 'e':
      sd_.emails.emplace_back(value);
      return {};
    case 'p':
      sd_.phones.emplace_back(value);
      return {};
    case 'c': {
      if (sd_.connection) return base::Error::New("duplicate c= line");
      auto c = ParseConnection(value);
      if (!c) return c.error();
      sd_.connection = std::move(*c);
      return {};
    }
    case 'b':
      return Append(sd_.bandwidths, ParseBandwidth(value));
    case 't':
      return Append(timings_, ParseTiming(value));
    case 'r':
      if (timings_.empty()) return base::Error::New("r= without t=");
      // A repeat belongs to the latest t= line, so Marshal has to write it directly after that
      // line.
      timings_.back().repeats.emplace_back(value);
      return {};
    case 'z':
      return SetOnce(sd_.time_zones, 'z', value);
    case 'k':
      return SetOnce(sd_.key, 'k', value);
    case 'a':
      return ReadAttribute(sd_.attributes, value);
    default:
      return Errorf("unknown line type '{}'", type);
  }
}

base::Error Parser::MediaLine(char type, std::string_view value) {
  // The reference holds for this call because nothing below adds to sd_.media; StartMedia does
  // that.
  MediaDescription& m = sd_.media[*current_];
  switch (type) {
    case 'i':
      return SetOnce(m.information, 'i', value);
    case 'c':
      // A media section may carry several c= lines, while the session accepts one.
      return Append(m.connections, ParseConnection(value));
    case 'b':
      return Append(m.bandwidths, ParseBandwidth(value));
    case 'k':
      return SetOnce(m.key, 'k', value);
    case 'a':
      return ReadAttribute(m.attributes_, value);
    // These types are valid in the session part, so they get a message about their place instead
    // of "unknown line type".
    case 'v':
    case 'o':
    case 's':
    case 'u':
    case 'e':
    case 'p':
    case 't':
    case 'r':
    case 'z':
      return Errorf("{}= belongs before the first m= line", type);
    default:
      return Errorf("unknown line type '{}'", type);
  }
}

// Builds the section in a local and adds it after all checks, so a bad m= line leaves sd_
// unchanged. A missing s= is not noticed here but at the end of Run, because an s= after this
// point is refused by MediaLine.
base::Error Parser::StartMedia(std::string_view value) {
  if (!seen_origin_) return base::Error::New("m= before o=");
  auto f = text::Fields(value);
  if (f.size() < 4) return Errorf("m= wants \"<media> <port> <proto> <format>...\", got {}", text::Quote(value));
  MediaDescription m;
  m.media = f[0];
  std::string_view port = f[1];
  // "5000/2" gives port_count 2 and leaves "5000" to be parsed as the port. Without a slash
  // port_count keeps its default, and Marshal writes no slash.
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    auto count = text::ParseUint<uint16_t>(port.substr(slash + 1));
    if (!count) return Errorf("invalid port count {}", text::Quote(port.substr(slash + 1)));
    m.port_count = *count;
    port = port.substr(0, slash);
  }
  auto p = text::ParseUint<uint16_t>(port);
  if (!p) return Errorf("invalid port {}", text::Quote(port));
  m.port = *p;
  m.proto = f[2];
  // IsRtp reads proto, so proto has to be set first. RTP formats must be numbers up to 127; other
  // protocols may list names such as "webrtc-datachannel".
  bool rtp = m.IsRtp();
  for (size_t i = 3; i < f.size(); ++i) {
    if (rtp && !text::ParseUint<uint8_t>(f[i], 127)) return Errorf("invalid payload type {}", text::Quote(f[i]));
    m.formats_.emplace_back(f[i]);
  }
  sd_.media.push_back(std::move(m));
  current_ = sd_.media.size() - 1;
  return {};
}

base::Error Parser::ReadAttribute(AttributeList& list, std::string_view value) {
  auto parsed = ParseAttribute(value);
  if (!parsed) return parsed.error();
  // Sections are found by mid, so two sections with one mid would make one unreachable.
  if (current_ && KeyOf(*parsed) == "mid") {
    std::string_view mid = text::Trim(*GetIf<Attribute>(*parsed)->value());
    // A second mid with a different value would pass the duplicate search below, so it needs its
    // own test.
    if (sd_.media[*current_].attributes().mid()) return base::Error::New("second mid in one media section");
    if (sd_.FindMediaByMid(mid)) return Errorf("duplicate mid {}", text::Quote(mid));
  }
  // The raw text goes along with the typed value, for WriteAttributes to repeat later.
  list.AddParsed(std::move(*parsed), value);
  return {};
}

base::Result<SessionDescription> Parse(std::string_view text) {
  Parser p;
  return p.Run(text);
}

MediaDescription::MediaDescription(std::string media_type, uint16_t media_port, std::string media_proto,
                                   std::vector<std::string> media_formats)
    : media(std::move(media_type)),
      port(media_port),
      proto(std::move(media_proto)),
      formats_(std::move(media_formats)) {
  Rebuild();
}

// Attributes of dropped formats stay in attributes_, but they yield no codec, since Build starts
// from the formats.
void MediaDescription::SetFormats(std::vector<std::string> formats) {
  formats_ = std::move(formats);
  Rebuild();
}

// Rebuilds the whole codec map for each call, even when the attribute has nothing to do with
// codecs.
void MediaDescription::AddAttribute(AttributeValue value) {
  attributes_.Add(std::move(value));
  Rebuild();
}

// Writes the codec as format and attribute lines and lets Rebuild derive the Codec again. apt and
// rtx_payload_type are not written, so an rtx codec must carry "apt=..." in its fmtp. Feedback
// that came from a "*" line is stored here under this payload type.
void MediaDescription::AddCodec(const Codec& codec) {
  std::string pt = std::to_string(codec.payload_type);
  // Keeps a payload type that is already on the m= line from being listed twice.
  if (std::find(formats_.begin(), formats_.end(), pt) == formats_.end()) formats_.push_back(pt);
  attributes_.Add(Rtpmap{codec.payload_type, codec.name, codec.clock_rate, codec.encoding_parameters});
  for (const auto& fb : codec.feedback) attributes_.Add(RtcpFb(codec.payload_type, fb.type(), fb.parameter()));
  if (!codec.fmtp.empty()) attributes_.Add(Fmtp(codec.payload_type, codec.fmtp));
  Rebuild();
}

// A substring test, so both "RTP/AVP" and "UDP/TLS/RTP/SAVPF" match.
bool MediaDescription::IsRtp() const { return proto.find("RTP/") != std::string::npos; }

// Port 0 normally rejects a section, but with bundle-only it means that the section has no port of
// its own outside the bundle.
bool MediaDescription::IsRejected() const { return port == 0 && !attributes_.Has("bundle-only"); }

// Formats that are not payload types ("webrtc-datachannel") name no codec, so
// the map does not depend on proto.
void MediaDescription::Rebuild() { codecs_ = CodecMap::Build(formats_, attributes_); }

// The order of lines matters for reading back: session lines must precede the first m=, and lines
// after an m= belong to that section.
std::string SessionDescription::Marshal() const {
  std::string out;
  out.reserve(4096);
  WriteLine(out, 'v', std::to_string(version));
  WriteLine(out, 'o',
            fmt::format("{} {} {} {} {} {}", origin.username, origin.session_id, origin.session_version,
                        origin.network_type, origin.address_type, origin.address));
  // Written even when the name is empty, because Run fails without an s= line.
  WriteLine(out, 's', session_name);
  if (information) WriteLine(out, 'i', *information);
  if (uri) WriteLine(out, 'u', *uri);
  for (const auto& e : emails) WriteLine(out, 'e', e);
  for (const auto& p : phones) WriteLine(out, 'p', p);
  if (connection) WriteConnection(out, *connection);
  WriteBandwidths(out, bandwidths);
  // A description parsed without t= therefore gains one here and has one timing when it is read
  // again.
  if (timings.empty()) WriteLine(out, 't', "0 0");  // t= is mandatory
  for (const auto& t : timings) {
    WriteLine(out, 't', fmt::format("{} {}", t.start, t.stop));
    for (const auto& r : t.repeats) WriteLine(out, 'r', r);
  }
  if (time_zones) WriteLine(out, 'z', *time_zones);
  if (key) WriteLine(out, 'k', *key);
  WriteAttributes(out, attributes);
  for (const auto& m : media) {
    std::string line = m.media;
    fmt::format_to(std::back_inserter(line), " {}", m.port);
    // Restores the form StartMedia takes apart, such as "5000/2".
    if (m.port_count) fmt::format_to(std::back_inserter(line), "/{}", *m.port_count);
    fmt::format_to(std::back_inserter(line), " {}", m.proto);
    for (const auto& f : m.formats()) fmt::format_to(std::back_inserter(line), " {}", f);
    WriteLine(out, 'm', line);
    if (m.information) WriteLine(out, 'i', *m.information);
    for (const auto& c : m.connections) WriteConnection(out, c);
    WriteBandwidths(out, m.bandwidths);
    if (m.key) WriteLine(out, 'k', *m.key);
    WriteAttributes(out, m.attributes());
  }
  return out;
}

// The pointer refers into media and is lost when that vector reallocates. A section without a mid
// matches nothing, not even an empty mid.
MediaDescription* SessionDescription::FindMediaByMid(std::string_view mid) {
  for (auto& m : media) {
    if (m.attributes().mid() == mid) return &m;
  }
  return nullptr;
}

const MediaDescription* SessionDescription::FindMediaByMid(std::string_view mid) const {
  // The non-const overload only reads, so the cast changes nothing, and the result is const again
  // on return.
  return const_cast<SessionDescription*>(this)->FindMediaByMid(mid);
}

const Group* SessionDescription::FindGroup(std::string_view semantics) const {
  for (const Group* g : attributes.All<Group>()) {
    // Semantics compare with case, and the first group that matches is returned.
    if (g->semantics == semantics) return g;
  }
  return nullptr;
}

Direction SessionDescription::DirectionOf(const MediaDescription& m) const {
  if (auto d = m.attributes().direction()) return *d;
  // With no direction at either level the result is sendrecv, the SDP default.
  return attributes.direction().value_or(Direction::kSendRecv);
}

std::optional<std::string_view> SessionDescription::IceUfragOf(const MediaDescription& m) const {
  if (auto v = m.attributes().ice_ufrag()) return v;
  return attributes.ice_ufrag();
}

std::optional<std::string_view> SessionDescription::IcePwdOf(const MediaDescription& m) const {
  if (auto v = m.attributes().ice_pwd()) return v;
  return attributes.ice_pwd();
}

std::optional<Setup> SessionDescription::SetupOf(const MediaDescription& m) const {
  if (auto v = m.attributes().setup()) return v;
  return attributes.setup();
}

std::vector<const Fingerprint*> SessionDescription::FingerprintsOf(const MediaDescription& m) const {
  auto own = m.attributes().fingerprints();
  // The lists are not merged: a single fingerprint in the media section hides all those of the
  // session.
  return own.empty() ? attributes.fingerprints() : own;
}

std::optional<uint16_t> SessionDescription::ExtmapIdOf(const MediaDescription& m, std::string_view uri) const {
  if (auto id = m.attributes().ExtmapId(uri)) return id;
  return attributes.ExtmapId(uri);
}

CodecMap SessionDescription::MergedCodecMap() const {
  CodecMap merged;
  for (const auto& m : media) {
    for (const auto& c : m.codecs().codecs()) {
      // The first section that lists a payload type wins; a later section using 96 for another
      // codec does not change it. Put pairs again after each insertion, so an rtx codec added
      // before its original is linked once the original arrives.
      if (!merged.Find(c.payload_type)) merged.Put(c);
    }
  }
  return merged;
}

// Works on a full copy, so this description stays as it is. The formats on the m= lines and the
// session's own attributes are kept.
SessionDescription SessionDescription::WithoutCodecs() const {
  SessionDescription out = *this;
  for (auto& m : out.media) {
    // The parameter hides the member of the same name, so the removal acts on the section's list
    // rather than the session's.
    m.EditAttributes([](AttributeList& attributes) {
      attributes.RemoveIf([](const AttributeValue& v) {
        return std::holds_alternative<Rtpmap>(v) || std::holds_alternative<Fmtp>(v) ||
               std::holds_alternative<RtcpFb>(v);
      });
      attributes.ShrinkToFit();
    });
  }
  return out;
}

}  // namespace sdp
