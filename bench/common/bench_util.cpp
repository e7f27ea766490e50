/*
 * Parses `flag=value` arguments and comma-separated lists for the load tools, and reads the
 * kernel's UDP drop counter from procfs.
 */
#include "bench/common/bench_util.h"

#include <fstream>
#include <sstream>

namespace benchutil {

std::optional<std::string> FlagValue(std::string_view arg, std::string_view flag) {
  // The strict size test keeps the '=' lookup in range; "--rate=" yields an empty string, not
  // nothing.
  if (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=') {
    return std::string(arg.substr(flag.size() + 1));
  }
  return std::nullopt;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

uint64_t UdpReceiveBufferErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  // Each protocol has a line of names, then one of values, matched by position.
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
  }
  // Also reached when the file cannot be opened.
  return 0;
}

}  // namespace benchutil
