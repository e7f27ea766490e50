#include "interceptor/pkg/nack/receive_log.h"

#include <algorithm>

#include "interceptor/internal/rtpbuffer/errors.h"

namespace nack {

base::Result<std::unique_ptr<ReceiveLog>> ReceiveLog::New(uint16_t size) {
  if (auto err = rtpbuffer::CheckSize(size, 6); err) return err;
  return std::make_unique<ReceiveLog>(size);
}

ReceiveLog::ReceiveLog(uint16_t size) : packets_(std::max<uint16_t>(size / 64, 1), 0), size_(size) {}

void ReceiveLog::Add(uint16_t seq) {
  if (!started_) {
    Set(seq);
    end_ = seq;
    started_ = true;
    last_consecutive_ = seq;
    return;
  }
  if (seq == end_) return;
  uint16_t diff = static_cast<uint16_t>(seq - end_);
  // A number older than the ring reaches shares its position with a newer one,
  // which marking it would wrongly report as received.
  if (diff >= 0x8000 && static_cast<uint16_t>(end_ - seq) >= size_) return;
  if (diff < 0x8000) {
    // Positions of the numbers skipped over may still hold marks from one ring
    // length earlier. A jump past the whole ring clears it at once: a peer
    // that skips far ahead with every packet must not cost a bit a number.
    if (static_cast<uint16_t>(diff - 1) >= size_) {
      std::fill(packets_.begin(), packets_.end(), 0);
    } else {
      for (uint16_t i = static_cast<uint16_t>(end_ + 1); i != seq; ++i) Clear(i);
    }
    end_ = seq;
    uint16_t since = static_cast<uint16_t>(seq - last_consecutive_);
    if (since == 1) {
      last_consecutive_ = seq;
    } else if (since > size_) {
      last_consecutive_ = static_cast<uint16_t>(seq - size_);
      FixLastConsecutive();
    }
  } else if (static_cast<uint16_t>(last_consecutive_ + 1) == seq) {
    last_consecutive_ = seq;
    FixLastConsecutive();
  }
  Set(seq);
}

void ReceiveLog::FixLastConsecutive() {
  uint16_t i = static_cast<uint16_t>(last_consecutive_ + 1);
  while (i != static_cast<uint16_t>(end_ + 1) && Get(i)) {
    last_consecutive_ = i;
    ++i;
  }
}

size_t ReceiveLog::MissingSeqNumbers(uint16_t skip_last_n, std::span<uint16_t> room) const {
  if (!started_ || !enabled_) return 0;
  uint16_t until = static_cast<uint16_t>(end_ - skip_last_n);
  if (!SeqAtOrAfter(until, last_consecutive_)) return 0;
  size_t n = 0;
  for (uint16_t i = static_cast<uint16_t>(last_consecutive_ + 1); i != static_cast<uint16_t>(until + 1); ++i) {
    if (Get(i)) continue;
    if (n == room.size()) break;
    room[n++] = i;
  }
  return n;
}

void ReceiveLog::ChangeIsEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled) {
    std::fill(packets_.begin(), packets_.end(), 0);
    end_ = 0;
    last_consecutive_ = 0;
    started_ = false;
  }
}

}  // namespace nack
