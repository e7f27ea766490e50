#pragma once

#include <cstddef>

#include "webrtc/srtp/srtp_session.h"

namespace fanout {

// The least a forwarder can spend per forwarded packet on this machine: copy
// the packet into the subscriber's own buffer, protect it with that
// subscriber's SRTP context and send it on a UDP socket over loopback, in
// batches of sendmmsg. Runs on the calling thread for `subscribers` contexts
// until about `packets` packets went out; CPU microseconds per packet of that
// thread, or a negative value when the socket path does not work. `batch` is
// the datagrams per system call: 64 for one socket that carries every
// subscriber, 1 for what one socket per connection gets when each loop turn
// carries one packet per connection.
//
// With `live`, the datagrams go as the forwarder's do: from one unconnected
// socket, each to the subscriber's own socket, which a thread of its own
// reads (its CPU is not counted). The sender then also pays for what the
// kernel does for a reading receiver on loopback: the socket lookup, the
// queueing and the receiver's wake-up, all inside its system call. `received`,
// when given, gets the share of the datagrams the readers got.
//
// `options` places the readers' thread (on a core of its own, as a remote
// receiver would be; by default wherever the system puts it) and sends a
// stretch untimed first, so that the contexts, buffers and the sockets'
// kernel state are warm when the clock starts.
struct LimitOptions {
  int reader_core = -1;       // -1: unpinned
  size_t warmup_packets = 0;  // sent before the measured stretch
};
double MeasurePhysicalLimit(srtp::Profile profile, size_t subscribers, size_t packets, size_t packet_size,
                            size_t batch = 64, bool live = false, double* received = nullptr,
                            const LimitOptions& options = {});

}  // namespace fanout
