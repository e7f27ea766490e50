#pragma once

#include <cstddef>
#include <cstdint>

namespace sctp::internal {

// usrsctp is one process-wide stack with one output callback for every AF_CONN
// socket; the callback's address argument tells the transports apart. The stack
// is started by the first transport and stopped after the last one is gone.
using ConnOutput = int (*)(void* address, void* packet, size_t length, uint8_t tos, uint8_t set_df);

void AcquireUsrSctp(ConnOutput output);

// Before the first transport only: the stack then runs no threads of its own,
// and its timers move only through usrsctp_handle_timers. For runs that must be
// repeatable, such as fuzzing the receive path.
void UseUsrSctpWithoutThreads();
void ReleaseUsrSctp();

}  // namespace sctp::internal
