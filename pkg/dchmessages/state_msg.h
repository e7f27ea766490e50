#pragma once

// The state message between SFUs on "data_state_dch": the viewer SFU tells
// the publisher's SFU whether anybody there watches the publisher's camera
// and screen share.

#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/result.h"

namespace dchmessages {

struct StateMsg {
  bool VideoState = false;
  bool ContentState = false;
  bool operator==(const StateMsg&) const = default;
};

// {"video_state":..,"content_state":..}, compact, keys in this order.
std::string MarshalStateMsg(const StateMsg& msg);
// A missing (or null) key reads false; anything but a JSON object, or a key
// of another type, is an error. Peer input: never throws.
base::Result<StateMsg> UnmarshalStateMsg(std::span<const uint8_t> data);

}  // namespace dchmessages
