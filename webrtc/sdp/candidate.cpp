/*
 * Converts ICE candidate text to a Candidate and back. ParseCandidateLine strips the prefixes and
 * hands the rest to ParseCandidate, which checks eight leading fields by position and then reads
 * name/value pairs. raddr and rport get their own members; the other pairs stay as text in
 * extensions, where Extension, SetExtension and the named accessors search for them. Marshal
 * writes the parts back in a fixed order.
 */
#include "webrtc/sdp/candidate.h"

#include <fmt/format.h>

#include "webrtc/sdp/text.h"

namespace sdp {

namespace {

// RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/".
bool IsIceChars(std::string_view s) {
  for (char c : s) {
    if (!text::IsAlnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

// The view points into the stored value, so it lasts until that extension changes or the list
// reallocates. Names compare with case, and the first of two equal names wins.
std::optional<std::string_view> Candidate::Extension(std::string_view name) const {
  for (const auto& [k, v] : extensions) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

void Candidate::SetExtension(std::string_view name, std::string value) {
  for (auto& [k, v] : extensions) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  extensions.emplace_back(std::string(name), std::move(value));
}

std::string_view Candidate::tcptype() const { return Extension("tcptype").value_or(std::string_view()); }

std::optional<uint32_t> Candidate::generation() const {
  auto v = Extension("generation");
  if (!v) return std::nullopt;
  // ParseCandidate has already checked this text, but SetExtension takes any string, so a value
  // that is not a number can still end here as nullopt.
  return text::ParseUint<uint32_t>(*v);
}

std::optional<std::string_view> Candidate::ufrag() const { return Extension("ufrag"); }

bool Candidate::IsTcp() const { return text::EqualsIgnoreCase(transport, "tcp"); }

std::string Candidate::Marshal() const {
  std::string out = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, transport, priority,
                                address, port, type);
  // raddr and rport go straight after the type. A candidate that listed them behind other
  // extensions comes out reordered, yet parses to an equal value.
  if (related_address) fmt::format_to(std::back_inserter(out), " raddr {}", *related_address);
  if (related_port) fmt::format_to(std::back_inserter(out), " rport {}", *related_port);
  for (const auto& [k, v] : extensions) fmt::format_to(std::back_inserter(out), " {} {}", k, v);
  return out;
}

base::Result<Candidate> ParseCandidate(std::string_view value) {
  auto f = text::Fields(value);
  if (f.size() < 8) return base::Errorf("candidate has {} fields, want at least 8", f.size());
  Candidate c;
  if (f[0].size() > 32 || !IsIceChars(f[0])) return base::Errorf("invalid candidate foundation {}", text::Quote(f[0]));
  c.foundation = f[0];
  // The limit passed to the parser bounds the component at 256, and the zero test below bounds it
  // at 1.
  auto component = text::ParseUint<uint16_t>(f[1], 256);
  if (!component || *component == 0) return base::Errorf("invalid candidate component {}", text::Quote(f[1]));
  c.component = *component;
  c.transport = f[2];
  auto priority = text::ParseUint<uint32_t>(f[3]);
  if (!priority) return base::Errorf("invalid candidate priority {}", text::Quote(f[3]));
  c.priority = *priority;
  c.address = f[4];
  auto port = text::ParseUint<uint16_t>(f[5]);
  if (!port) return base::Errorf("invalid candidate port {}", text::Quote(f[5]));
  c.port = *port;
  if (f[6] != "typ") return base::Errorf("candidate has {} where \"typ\" belongs", text::Quote(f[6]));
  c.type = f[7];
  // What follows the eight fixed fields must be pairs: 12 fields leave 4, which is two pairs,
  // while 11 leave 3 and the last name stands alone.
  if ((f.size() - 8) % 2 != 0) return base::Errorf("candidate extension {} has no value", text::Quote(f.back()));
  size_t extensions = 0;
  // Each comparison adds 0 or 1, so raddr and rport are not counted and the reserve fits exactly.
  for (size_t i = 8; i + 1 < f.size(); i += 2) extensions += f[i] != "raddr" && f[i] != "rport";
  c.extensions.reserve(extensions);
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string_view name = f[i], val = f[i + 1];
    if (name == "raddr") {
      if (c.related_address) return base::Error::New("candidate has two raddr");
      c.related_address = std::string(val);
    } else if (name == "rport") {
      if (c.related_port) return base::Error::New("candidate has two rport");
      auto rport = text::ParseUint<uint16_t>(val);
      if (!rport) return base::Errorf("invalid candidate rport {}", text::Quote(val));
      c.related_port = *rport;
    } else {
      // The number is checked here but kept as text, so Marshal repeats it as it was written.
      if (name == "generation" && !text::ParseUint<uint32_t>(val)) {
        return base::Errorf("invalid candidate generation {}", text::Quote(val));
      }
      c.extensions.emplace_back(std::string(name), std::string(val));
    }
  }
  return c;
}

base::Result<Candidate> ParseCandidateLine(std::string_view line) {
  line = text::Trim(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return base::Errorf("not a candidate line: {}", text::Quote(line));
  line.remove_prefix(std::string_view("candidate:").size());
  return ParseCandidate(line);
}

}  // namespace sdp
