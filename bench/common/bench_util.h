#pragma once

// Small pieces the load tools share: their flag lists and what the kernel
// says about the machine's UDP traffic.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace benchutil {

// "a,b,,c" -> {"a", "b", "c"}
std::vector<std::string> SplitComma(std::string_view s);

// Datagrams the kernel dropped for a full receive buffer, in this network
// namespace (every process in it counts).
uint64_t UdpReceiveBufferErrors();

}  // namespace benchutil
