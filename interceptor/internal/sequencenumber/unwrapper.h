#pragma once

#include <cstdint>

namespace sequencenumber {

// Unwrapper turns 16-bit RTP sequence numbers into a continuous 64-bit count.
// A number is taken as the nearest one to the previous result; results never go
// below 0, so an older number right after the start is read as a forward jump.
class Unwrapper {
 public:
  int64_t Unwrap(uint16_t n) {
    if (!init_) {
      init_ = true;
      last_unwrapped_ = n;
      return last_unwrapped_;
    }
    uint16_t last = static_cast<uint16_t>(last_unwrapped_);
    int64_t diff = static_cast<uint16_t>(n - last);
    bool newer = (diff >= 1 && diff <= 0x7FFF) || (diff == 0x8000 && n > last);
    int64_t result = last_unwrapped_;
    if (newer) {
      result += diff;
    } else if (diff != 0) {
      result += diff - 0x10000;
      if (result < 0) result += 0x10000;
    }
    last_unwrapped_ = result;
    return result;
  }

 private:
  bool init_ = false;
  int64_t last_unwrapped_ = 0;
};

}  // namespace sequencenumber
