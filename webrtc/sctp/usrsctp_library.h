#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sctp::internal {

// usrsctp is one process-wide stack with one output callback for every AF_CONN
// socket; the callback's address argument tells the transports apart. The stack
// is started by the first transport and stopped after the last one is gone.
using ConnOutput = int (*)(void* address, void* packet, size_t length, uint8_t tos, uint8_t set_df);

void AcquireUsrSctp(ConnOutput output);

// How often our thread moves usrsctp's timers; each fires within a tick of
// its time, early or late.
inline constexpr std::chrono::milliseconds kTimerTick{50};

// The stack runs none of its own threads; one thread of ours moves its timers
// while a transport is up. Before the first transport only: no thread at all,
// and the timers move only through usrsctp_handle_timers. For runs that must
// be repeatable, such as fuzzing the receive path.
void UseUsrSctpWithoutThreads();
void ReleaseUsrSctp();

}  // namespace sctp::internal
