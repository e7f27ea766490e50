#pragma once

#include "pkg/base/clock.h"

namespace dtls::testing {

// OpenSSL 3.0 reads DTLS retransmission deadlines from gettimeofday and offers no
// way to give it another clock. Test binaries that link openssl_clock.cpp replace
// gettimeofday so that, while a clock is set here, OpenSSL sees that clock's wall
// time and a ManualClock moves its deadlines too. nullptr restores the real time.
void SetOpenSslClock(const base::Clock* clock);

}  // namespace dtls::testing
