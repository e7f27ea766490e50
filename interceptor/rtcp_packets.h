#pragma once

#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "rtp/rtcp.h"

namespace interceptor {

// One RTCP compound as the stages see it: its parsed packets in order. Types the
// packet library does not read come through as RawPacket, never as an error.
using RTCPPackets = std::span<const rtp::rtcp::Packet>;

}  // namespace interceptor
