// Feeds arbitrary bytes as the agent's answers (catalog entries, the
// datacenter list, health entries): the client reads what it can and never
// crashes on what it cannot.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/pkg/consul/consul.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto services = consul::ParseCatalogService(body);
      if (services.ok() && services->size() > body.size()) __builtin_trap();
      break;
    }
    case 1: {
      auto dcs = consul::ParseDatacenters(body);
      if (dcs.ok() && dcs->size() > body.size()) __builtin_trap();
      break;
    }
    default:
      (void)consul::ParseHealthStatus(body, "sfu-1");
      break;
  }
  return 0;
}
