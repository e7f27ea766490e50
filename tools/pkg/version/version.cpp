/*
 * Turns a configured version text into numbers and a prod or dev stand. NewServiceInfo runs
 * ParseVersion with '-' and then with '.', and an all-zero version stands for "none found" between
 * them. The comparisons then branch on the stand chosen there.
 */
#include "tools/pkg/version/version.h"

#include <charconv>
#include <vector>

namespace version {

namespace {

// A decimal integer with an optional sign, nothing else around it.
bool ParseInt(std::string_view s, int64_t* out) {
  // from_chars takes a minus but no plus, so the plus is removed here. The second sign check keeps
  // "+-1" from being read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // An overflowing number sets ec, and a piece such as "3-rc1" leaves end short of the text's end.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Version ParseVersion(std::string_view raw, char separator) {
  if (!raw.empty() && raw.front() == 'v') raw.remove_prefix(1);
  std::vector<int64_t> nums;
  size_t start = 0;
  while (nums.size() < 3) {
    size_t at = raw.find(separator, start);
    std::string_view piece = raw.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    int64_t n = 0;
    if (ParseInt(piece, &n)) {
      nums.push_back(n);
    } else {
      // The three numbers must be adjacent, so a bad piece drops those gathered before it.
      nums.clear();
    }
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (nums.size() != 3) return {};
  return Version{nums[0], nums[1], nums[2]};
}

ServiceInfo NewServiceInfo(std::string_view raw) {
  Version v = ParseVersion(raw, '-');
  // "1.2.3" has no '-', so the first pass sees one unreadable piece and this one finds the
  // numbers.
  if (v.IsZero()) v = ParseVersion(raw, '.');
  if (!v.IsZero()) return ServiceInfo{std::string(kStandProd), v, std::string(raw)};
  return ServiceInfo{std::string(kStandDev), Version{}, std::string(raw)};
}

bool ServiceInfo::IsVersionChanged(std::string_view v) const { return v != RawVersion; }

bool ServiceInfo::VersionLessThen(const version::Version& v) const {
  if (Stand == kStandProd) {
    if (Version.Major != v.Major) return Version.Major < v.Major;
    if (Version.Minor != v.Minor) return Version.Minor < v.Minor;
    return Version.Patch < v.Patch;
  }
  if (Stand == kStandDev) return RawVersion.empty();
  return false;
}

nlohmann::ordered_json ServiceInfo::ToJSON() const {
  nlohmann::ordered_json v;
  v["Major"] = Version.Major;
  v["Minor"] = Version.Minor;
  v["Patch"] = Version.Patch;
  nlohmann::ordered_json j;
  j["stand"] = Stand;
  j["version"] = std::move(v);
  j["rawVersion"] = RawVersion;
  return j;
}

}  // namespace version
