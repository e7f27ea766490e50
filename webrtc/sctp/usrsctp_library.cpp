#include "webrtc/sctp/usrsctp_library.h"

#include <usrsctp.h>

#include <mutex>

namespace sctp::internal {
namespace {

struct Library {
  std::mutex mu;
  int users = 0;
  bool running = false;
  bool without_threads = false;
};

Library& Instance() {
  static Library* library = new Library();  // never destroyed: transports may outlive static destruction
  return *library;
}

}  // namespace

void AcquireUsrSctp(ConnOutput output) {
  Library& lib = Instance();
  std::lock_guard lock(lib.mu);
  ++lib.users;
  if (lib.running) return;
  // Port 0: no UDP encapsulation socket; packets only leave through output.
  if (lib.without_threads) {
    usrsctp_init_nothreads(0, output, nullptr);
  } else {
    usrsctp_init(0, output, nullptr);
  }
  // Over DTLS, ECN has no IP header to mark and ASCONF has no addresses to change;
  // AUTH is only needed by ASCONF, and DTLS already authenticates every packet.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  lib.running = true;
}

void UseUsrSctpWithoutThreads() {
  Library& lib = Instance();
  std::lock_guard lock(lib.mu);
  lib.without_threads = true;
}

void ReleaseUsrSctp() {
  Library& lib = Instance();
  std::lock_guard lock(lib.mu);
  if (lib.users == 0 || --lib.users > 0) return;
  // usrsctp_finish refuses while an aborted association is still being freed by
  // its timer; the stack then stays up and the next transport reuses it.
  if (usrsctp_finish() == 0) lib.running = false;
}

}  // namespace sctp::internal
