#pragma once

// The service information served on /service-info: the configured version text
// and, when it names a release, its parsed major, minor and patch numbers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace version {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0; }
  // "%d.%d.%d"
  std::string String() const;
  friend bool operator==(const Version&, const Version&) = default;
};

inline constexpr std::string_view kStandProd = "prod";
inline constexpr std::string_view kStandDev = "dev";

struct ServiceInfo {
  std::string Stand;  // "prod" or "dev"
  version::Version Version;
  std::string RawVersion;

  // True unless v equals RawVersion byte for byte.
  bool IsVersionChanged(std::string_view v) const;
  // For "prod": whether the own version is strictly lower than v; for "dev":
  // true only when RawVersion is empty.
  bool VersionLessThen(const version::Version& v) const;

  // {"stand":..,"version":{"Major":..,"Minor":..,"Patch":..},"rawVersion":..}
  nlohmann::ordered_json ToJSON() const;
};

// Reads a release version out of raw: "v1.2.3", "2024-05-17", "release-1-2-3"
// give prod; anything without three numbers in a row gives dev.
ServiceInfo NewServiceInfo(std::string_view raw);

// The version found in raw with the given separator; all zero when none.
Version ParseVersion(std::string_view raw, char separator);

}  // namespace version
