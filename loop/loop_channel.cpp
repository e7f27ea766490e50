#include "loop/loop_channel.h"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace loop {
namespace channel_detail {
namespace {

// Every channel of the process, for the totals; changed only when a channel
// is made or goes.
struct Channels {
  std::mutex mu;
  std::vector<const ChannelBase*> all;
  uint64_t refused_by_gone = 0;
};

Channels& AllChannels() {
  static Channels* channels = new Channels();  // outlives every loop, like the channels' users
  return *channels;
}

}  // namespace

ChannelBase::ChannelBase(size_t own_bytes) : bytes_(own_bytes) {
  Channels& c = AllChannels();
  std::lock_guard lock(c.mu);
  c.all.push_back(this);
}

ChannelBase::~ChannelBase() {
  Channels& c = AllChannels();
  std::lock_guard lock(c.mu);
  std::erase(c.all, this);
  c.refused_by_gone += refused();
}

void* ChannelBase::MapSegment() {
  // Populated at once: one call instead of a fault per page, and what the
  // channels count as held is what they hold in resident memory.
  void* mem =
      ::mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  bytes_.store(bytes_.load(std::memory_order_relaxed) + kSegmentBytes, std::memory_order_relaxed);
  return mem;
}

void ChannelBase::UnmapSegment(void* segment) {
  ::munmap(segment, kSegmentBytes);
  bytes_.store(bytes_.load(std::memory_order_relaxed) - kSegmentBytes, std::memory_order_relaxed);
}

}  // namespace channel_detail

LoopChannelFigures LoopChannelTotals() {
  channel_detail::Channels& c = channel_detail::AllChannels();
  std::lock_guard lock(c.mu);
  LoopChannelFigures f;
  f.channels = c.all.size();
  f.refused = c.refused_by_gone;
  for (const channel_detail::ChannelBase* ch : c.all) {
    f.bytes_held += ch->bytes_held();
    f.refused += ch->refused();
  }
  return f;
}

}  // namespace loop
