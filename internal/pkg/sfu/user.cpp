/*
 * Picks the platform entry for a client in one pass over the list, keeping the latest default seen
 * in case no name matches. The entry returned shares ownership with the list, so it outlives a
 * config that is dropped.
 */
#include "internal/pkg/sfu/user.h"

#include <strings.h>

#include "configs/speeds.h"

namespace sfu {

base::Result<std::shared_ptr<const configs::Platform>> ChoosePlatform(const configs::Config& config,
                                                                      signalling::ClientName clientName) {
  const std::string_view name = configs::PlatformNameFromProto(clientName);
  // Equal sizes come first: strncasecmp sees only a's length and would take a prefix for a match.
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  };
  std::shared_ptr<const configs::Platform> fallback;
  if (config.platforms) {
    for (const auto& p : *config.platforms) {
      if (!p) continue;
      // The "default" name itself takes the last "default" entry.
      if (name != "default" && same(p->name, name)) return p;
      if (same(p->name, "default")) fallback = p;
    }
  }
  if (!fallback) return base::Errorf("no platform configured for client {} and no default platform", name);
  return fallback;
}

}  // namespace sfu
