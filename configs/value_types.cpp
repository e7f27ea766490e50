/*
 * Turns config text into values: a four-character token into a pair of layers, and a JSON array
 * into a list of gateway addresses. Bad input comes back as an error whose text follows Go's
 * strconv and encoding/json, with helpers supplying the quoted character or the JSON kind. The
 * list is built aside and moved to the caller at the end, so an error part-way through changes
 * nothing.
 */
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "configs/config.h"

namespace configs {

namespace {

// The error of strconv.Atoi for a one-character text. A byte above ASCII is shown
// as the character of that code point, as Go's string(byte) conversion does.
base::Error AtoiError(char c) {
  // Plain char may be signed; without the cast, byte 0xE9 could be negative and pass the ASCII
  // test below.
  const auto b = static_cast<unsigned char>(c);
  std::string text;
  if (b < 0x80) {
    text.assign(1, c);
  } else {
    // Two UTF-8 bytes are enough for 0x80 to 0xFF. For 0xE9 the top two bits give 0xC3 and the low
    // six give 0xA9.
    text += static_cast<char>(0xC0 | (b >> 6));
    text += static_cast<char>(0x80 | (b & 0x3F));
  }
  return base::Errorf("strconv.Atoi: parsing {}: invalid syntax", utils::GoQuote(text));
}

}  // namespace

base::Result<SVCLayers> ParseSVCLayers(std::string_view token) {
  // The length is counted in bytes and must be exact, which makes the reads at 1 and 3 valid and
  // limits each layer to one digit. The bytes at 0 and 2 are ignored.
  if (token.size() != 4) return base::Errorf("invalid input string {}", token);
  const char spatial = token[1];
  const char temporal = token[3];
  // Spatial is checked first, so when both characters are bad the error names the spatial one.
  if (spatial < '0' || spatial > '9') return base::Errorf("error atoi err={}", AtoiError(spatial));
  if (temporal < '0' || temporal > '9') return base::Errorf("error atoi err={}", AtoiError(temporal));
  const int sid = spatial - '0';
  const int tid = temporal - '0';
  if (sid > 2 || tid > 2) return base::Error::New("error set layers");
  return SVCLayers{static_cast<uint8_t>(sid), static_cast<uint8_t>(tid)};
}

namespace {

std::string JsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      // Numbers carry their own text, so 80.5 is reported as "number 80.5".
      return "number " + v.dump();
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Error UnmarshalText(std::string_view json, GatewayAddresses* list) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception...] " tag; the rest says where and why.
    std::string_view what = e.what();
    // The view points into the exception's text, so the message has to be formatted before this
    // handler ends.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return base::Errorf("invalid JSON: {}", what);
  }
  if (doc.is_null()) {
    // JSON null clears the list, which the required rule then reports.
    *list = std::nullopt;
    return {};
  }
  if (!doc.is_array()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type configs.GatewayAddresses", JsonKind(doc));
  }
  std::vector<GatewayAddress> parsed;
  parsed.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& entry = doc[i];
    // A null entry would leave a hole that the client would dial; refuse it here.
    if (entry.is_null()) return base::Errorf("json: gateway address {} is null", i);
    if (!entry.is_object()) {
      return base::Errorf("json: cannot unmarshal {} into Go value of type configs.GatewayAddress", JsonKind(entry));
    }
    GatewayAddress addr;
    // Unknown keys are skipped, and a missing or null field keeps its default. Keys come in sorted
    // order, so if both "HOST" and "host" are present, the lowercase one is read last and wins.
    for (const auto& [key, value] : entry.items()) {
      if (EqualFold(key, "host")) {
        if (value.is_null()) continue;
        if (!value.is_string()) {
          return base::Errorf("json: cannot unmarshal {} into Go struct field GatewayAddress.host of type string",
                              JsonKind(value));
        }
        addr.host = value.get<std::string>();
      } else if (EqualFold(key, "port")) {
        if (value.is_null()) continue;
        // Fractions are not integers and fail at once. Unsigned values need the upper bound,
        // because 18446744073709551615 would turn into -1 when read as int64_t; signed ones
        // already fit.
        const bool fits = value.is_number_integer() &&
                          (value.is_number_unsigned()
                               ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                               : true);
        if (!fits) {
          return base::Errorf("json: cannot unmarshal {} into Go struct field GatewayAddress.port of type int",
                              JsonKind(value));
        }
        addr.port = value.get<int64_t>();
      }
    }
    parsed.push_back(std::move(addr));
  }
  *list = std::move(parsed);
  return {};
}

}  // namespace configs
