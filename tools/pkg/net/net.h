#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace net {

// The address at `position` (0 = first) of the interface `name`, IPv4 or IPv6,
// in the order the kernel lists them, as text without prefix length or zone.
// An unknown interface, or one with no address (or fewer than position + 1),
// fails with "no ipv4 found on %s interface".
base::Result<std::string> NetAddrOfInterface(std::string_view name, size_t position = 0);

}  // namespace net
