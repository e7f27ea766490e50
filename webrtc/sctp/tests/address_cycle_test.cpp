// Every transport registers its own AF_CONN address with usrsctp and takes it
// back when it goes; taking one back leaves address work behind, for a thread
// that usrsctp would run and we do not. This holds a server's life as
// connections come and go: the allocator's live bytes after a tenth of the
// cycles and after all of them stay the same.
//
// A binary of its own: usrsctp runs here without our timer thread (the test
// moves its timers), and that is chosen before the process's first transport.
// SCTP_ADDRESS_CYCLES sets the number of cycles: 100,000 by default; 20,000
// under AddressSanitizer and 10,000 under ThreadSanitizer, where a cycle
// costs five and ten times as much.
#include <gtest/gtest.h>
#include <malloc.h>
#include <usrsctp.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "webrtc/sctp/sctp_transport.h"
#include "webrtc/sctp/usrsctp_library.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold the heap; mallinfo2 sees none of it.
#define SFU_SANITIZER_HEAP 1
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// g++ 12 ships no such header; its runtime has the function all the same.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultCycles = 10'000;
#else
constexpr uint64_t kDefaultCycles = 20'000;
#endif
#else
constexpr uint64_t kDefaultCycles = 100'000;
#endif

namespace sctp {
namespace {

class QueueLink final : public DtlsLink {
 public:
  base::Error Send(std::span<const uint8_t> packet) override {
    packets.emplace_back(packet.begin(), packet.end());
    return {};
  }
  std::deque<std::vector<uint8_t>> packets;
};

// Bytes the program holds from the allocator now.
size_t LiveBytes() {
#if defined(SFU_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

uint64_t Cycles() {
  const char* text = std::getenv("SCTP_ADDRESS_CYCLES");
  if (text == nullptr || *text == '\0') return kDefaultCycles;
  return std::strtoull(text, nullptr, 10);
}

std::shared_ptr<SctpTransport> Make(base::Scheduler& loop, DtlsLink& link, dtls::Role role) {
  SctpTransport::Config config;
  config.role = role;
  auto t = NewSctpTransport(loop, link, config, {});
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? *t : nullptr;
}

// Carries packets both ways until none is left.
void Pump(base::ManualClock& clock, QueueLink& to_a, SctpTransport& a, QueueLink& to_b, SctpTransport& b) {
  for (int round = 0; round < 100; ++round) {
    clock.RunPending();
    if (to_a.packets.empty() && to_b.packets.empty()) return;
    for (; !to_a.packets.empty(); to_a.packets.pop_front()) a.HandleIncoming(to_a.packets.front());
    for (; !to_b.packets.empty(); to_b.packets.pop_front()) b.HandleIncoming(to_b.packets.front());
  }
}

// One association's life: both addresses registered, the handshake, the
// abort, both addresses taken back, and time for usrsctp's timers.
bool Cycle() {
  base::ManualClock clock;
  QueueLink to_client, to_server;
  auto client = Make(clock, to_server, dtls::Role::kClient);
  auto server = Make(clock, to_client, dtls::Role::kServer);
  if (!client || !server) return false;
  if (auto err = client->Start()) return false;
  if (auto err = server->Start()) return false;
  Pump(clock, to_client, *client, to_server, *server);
  const bool connected = client->state() == SctpState::kConnected && server->state() == SctpState::kConnected;
  client->Close();
  server->Close();
  Pump(clock, to_client, *client, to_server, *server);
  client.reset();
  server.reset();
  usrsctp_handle_timers(static_cast<uint32_t>(internal::kTimerTick.count()));
  return connected;
}

TEST(SctpAddressCycles, LiveBytesStayFlatOverManyConnections) {
  internal::UseUsrSctpWithoutThreads();
  // Keeps the stack up as a server's other connections do, so that nothing
  // is freed by usrsctp stopping.
  base::ManualClock clock;
  QueueLink sink;
  auto keeper = Make(clock, sink, dtls::Role::kServer);
  ASSERT_TRUE(keeper);
  // usrsctp keeps the verification tag of every closed association for 60 s
  // of wall time, in blocks that later tags reuse: a server holds a minute of
  // its connections' tags (13 bytes each), while this test, which makes
  // 100,000 associations in less than that, would see every one of them.
  // Without the wait only what stays for good is left to show.
  usrsctp_sysctl_set_sctp_vtag_time_wait(0);

  const uint64_t cycles = Cycles();
  ASSERT_GE(cycles, 10u);
  size_t at_tenth = 0;
  for (uint64_t i = 1; i <= cycles; ++i) {
    ASSERT_TRUE(Cycle()) << "cycle " << i << " did not connect";
    // Enough time for every timer that a closed association leaves.
    if (i % 100 == 0) usrsctp_handle_timers(1000);
    if (i == cycles / 10) at_tenth = LiveBytes();
  }
  usrsctp_handle_timers(1000);
  const size_t at_end = LiveBytes();
  const double per_cycle =
      (static_cast<double>(at_end) - static_cast<double>(at_tenth)) / static_cast<double>(cycles - cycles / 10);
  std::printf("live bytes after %llu cycles: %zu, after %llu: %zu (%.2f bytes a cycle)\n",
              static_cast<unsigned long long>(cycles / 10), at_tenth, static_cast<unsigned long long>(cycles), at_end,
              per_cycle);
  // Well under one byte a cycle: a leak of even one small block a cycle shows.
  EXPECT_LT(per_cycle, 1.0);
}

}  // namespace
}  // namespace sctp
