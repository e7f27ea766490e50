#pragma once

// Small pieces the load tools share: their flags and flag lists and what the kernel
// says about the machine's UDP traffic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace benchutil {

// The value of `arg` when it is `flag=value`, else nothing.
std::optional<std::string> FlagValue(std::string_view arg, std::string_view flag);

// "a,b,,c" -> {"a", "b", "c"}
std::vector<std::string> SplitComma(std::string_view s);

// Datagrams the kernel dropped for a full receive buffer, in this network
// namespace (every process in it counts).
uint64_t UdpReceiveBufferErrors();

}  // namespace benchutil
