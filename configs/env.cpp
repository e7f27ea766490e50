// Environment overrides of the configuration. Deployments set addresses, ports,
// keys and the version through the environment; an unset or empty variable
// leaves the file's value. Every bad variable is reported, not only the first,
// each under its own name (several sections share a field name such as "Port").

#include <fmt/format.h>

#include <limits>

#include "configs/load_internal.h"

namespace configs::internal {
namespace {

// Each setter writes its target only when the variable is set and parses; failures are collected,
// so Finish must come after the last setter.
class EnvBinder {
 public:
  explicit EnvBinder(const EnvLookup& env) : env_(env) {}

  void Text(const char* var, std::string& out) {
    if (auto v = Get(var)) out = *v;
  }

  // Integers are decimal and within the signed 32-bit range.
  void Int(const char* var, std::string_view field, int64_t& out) {
    auto v = Get(var);
    if (!v) return;
    std::string_view s = *v;
    bool neg = false;
    // Reading the first character is valid because Get never returns an empty string.
    if (s[0] == '+' || s[0] == '-') {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    const char* reason = nullptr;
    int64_t value = 0;
    // Catches a lone sign: "-" is empty once its sign is removed, and the digit loop would
    // otherwise leave a valid-looking 0.
    if (s.empty()) reason = "invalid syntax";
    for (char c : s) {
      if (c < '0' || c > '9') {
        reason = "invalid syntax";
        break;
      }
      // Stops accumulating above 2^32, so long input cannot overflow int64_t, yet the value stays
      // too big for the range check. "99999999999" stops at 9999999999 after ten digits. The loop
      // still visits the remaining characters, so a later non-digit is reported as invalid syntax
      // rather than out of range.
      if (value <= int64_t{1} << 32) value = value * 10 + (c - '0');
    }
    if (!reason) {
      // The sign is applied before the range check because the negative side reaches one further:
      // "-2147483648" is accepted, "2147483648" is not.
      if (neg) value = -value;
      if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
        reason = "value out of range";
      }
    }
    if (reason) {
      // Quotes the full value, including the sign that was stripped from s.
      Fail(var, fmt::format("env: parse error on field \"{}\" of type \"int\": strconv.ParseInt: parsing {}: {}",
                            field, utils::GoQuote(*v), reason));
      return;
    }
    out = value;
  }

  void Bool(const char* var, std::string_view field, bool& out) {
    auto v = Get(var);
    if (!v) return;
    const std::string& s = *v;
    // Only these spellings count; mixed forms such as "tRUE", or words such as "yes", fail and
    // leave the field as it was.
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      out = true;
    } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      out = false;
    } else {
      Fail(var, fmt::format(
                    "env: parse error on field \"{}\" of type \"bool\": strconv.ParseBool: parsing {}: invalid syntax",
                    field, utils::GoQuote(s)));
    }
  }

  void Addresses(const char* var, std::string_view field, GatewayAddresses& out) {
    auto v = Get(var);
    if (!v) return;
    // The parser gets the destination itself, with no temporary in between, so what the field
    // holds after a failure is up to UnmarshalText.
    if (auto err = UnmarshalText(*v, &out)) {
      Fail(var, fmt::format("env: parse error on field \"{}\" of type \"configs.GatewayAddresses\": {}", field,
                            err.message()));
    }
  }

  // Joins the failures with "; " in the order the setters ran, or returns a default-constructed
  // Error when there were none.
  base::Error Finish() const {
    if (errors_.empty()) return {};
    std::string text;
    for (const auto& e : errors_) {
      if (!text.empty()) text += "; ";
      text += e;
    }
    return base::Error::New(std::move(text));
  }

 private:
  void Fail(const char* var, std::string text) { errors_.push_back(fmt::format("{}: {}", var, text)); }

  std::optional<std::string> Get(const char* var) const {
    auto v = env_(var);
    // Treating empty as unset here gives every setter the same rule, so a variable cannot be used
    // to clear a value from the file.
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

  // Held by reference, so the lookup must outlive the binder.
  const EnvLookup& env_;
  std::vector<std::string> errors_;
};

}  // namespace

// Valid variables are applied even when others fail, so after an error cfg may already be partly
// overridden. The order of the calls below is also the order of the messages.
base::Error ApplyEnv(const EnvLookup& env, Config* cfg) {
  EnvBinder b(env);
  b.Text("VEXO_SFU_VERSION", cfg->serviceVersion);
  b.Text("HTTP_HOST", cfg->http.host);
  b.Int("HTTP_PORT", "Port", cfg->http.port);
  b.Text("GRPC_HOST", cfg->grpc.host);
  b.Int("GRPC_PORT", "Port", cfg->grpc.port);
  b.Text("PPROF_HOST", cfg->pprof.host);
  b.Int("PPROF_PORT", "Port", cfg->pprof.port);
  b.Addresses("MEDIACONTROLLER_GATEWAY_ADDRESSES", "Addresses", cfg->mediacontrollerGateway.addresses);
  b.Int("MIN_INTERNAL_UDP_PORT", "MinInternalUDPPort", cfg->lumo.minInternalUDPPort);
  b.Int("MAX_INTERNAL_UDP_PORT", "MaxInternalUDPPort", cfg->lumo.maxInternalUDPPort);
  b.Int("MIN_WEBRTC_PORT", "MinWebRtcPort", cfg->lumo.minWebrtcPort);
  b.Int("MAX_WEBRTC_PORT", "MaxWebRtcPort", cfg->lumo.maxWebrtcPort);
  b.Text("S3_ACCESS_KEY", cfg->s3.accessKey);
  b.Text("S3_SECRET_KEY", cfg->s3.secretKey);
  b.Bool("CONSUL_ENABLED", "Enabled", cfg->consul.enabled);
  b.Text("CONSUL_AGENT_HTTP_ADDR", cfg->consul.agentHTTPAddr);
  b.Text("CONSUL_TOKEN", cfg->consul.token);
  b.Text("CONSUL_LOGICAL_DATACENTER", cfg->consul.logicalDatacenter);
  return b.Finish();
}

}  // namespace configs::internal
