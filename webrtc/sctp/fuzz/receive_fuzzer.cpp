// The SCTP receive path: packets from a peer into an association that is up,
// through the transport's inbound path (usrsctp, reassembly, notifications,
// message and DCEP dispatch). The peer is a second transport; an input is a
// run of records, each one of:
//   0: SCTP chunks, sent to us in a packet with the association's ports,
//      verification tag and checksum, so that they get past the header checks
//      and reach the parts above; with flag 4 the TSNs of DATA, I-DATA and
//      FORWARD-TSN count from the next one we expect, and those that SACK and
//      SHUTDOWN acknowledge back from the last one we sent;
//   1: a raw packet, as it comes;
//   2: a message the peer sends on its channel (flag 4: as text), which may
//      take many packets;
//   3: time passes (usrsctp's timers: retransmissions, SACKs, resets).
// A record is <kind><length, two bytes big-endian><bytes>. usrsctp runs without
// threads of its own, so a run repeats exactly.
#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/clock.h"
#include "webrtc/sctp/data_channel.h"
#include "webrtc/sctp/sctp_transport.h"
#include "webrtc/sctp/usrsctp_library.h"

namespace {

class QueueLink final : public sctp::DtlsLink {
 public:
  base::Error Send(std::span<const uint8_t> packet) override {
    packets.emplace_back(packet.begin(), packet.end());
    return {};
  }
  std::deque<std::vector<uint8_t>> packets;
};

uint32_t Load32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Calls f(type, chunk bytes) for every chunk from offset on.
template <typename F>
void ForEachChunk(std::span<uint8_t> packet, size_t offset, F&& f) {
  while (offset + 4 <= packet.size()) {
    const size_t length = static_cast<size_t>(packet[offset + 2]) << 8 | packet[offset + 3];
    if (length < 4 || offset + length > packet.size()) return;
    f(packet[offset], packet.subspan(offset, length));
    offset += (length + 3) & ~size_t{3};
  }
}

void SetChecksum(std::vector<uint8_t>& packet) {
  std::memset(packet.data() + 8, 0, 4);
  const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, 4);
}

struct Harness {
  base::ManualClock clock;
  QueueLink to_us;    // what the peer sends
  QueueLink to_peer;  // what we send
  std::shared_ptr<sctp::SctpTransport> us, peer;
  std::vector<std::shared_ptr<sctp::DataChannel>> channels;
  std::vector<uint8_t> header;  // ports and verification tag of the peer's packets
  uint32_t cumulative_tsn = 0;  // what our SACKs acknowledged last
  uint32_t our_tsn = 0;         // the last TSN we sent
  size_t messages = 0;

  void Deliver(sctp::SctpTransport& to, std::vector<uint8_t> packet, bool from_peer) {
    // The INIT carries no verification tag; every later packet carries ours.
    if (from_peer && packet.size() >= 12 && Load32(packet.data() + 4) != 0) {
      header.assign(packet.begin(), packet.begin() + 8);
    }
    if (!from_peer && packet.size() >= 12) {
      ForEachChunk(packet, 12, [&](uint8_t type, std::span<uint8_t> chunk) {
        if (type == 3 && chunk.size() >= 8) cumulative_tsn = Load32(chunk.data() + 4);  // SACK
        if ((type == 1 || type == 2) && chunk.size() >= 20) our_tsn = Load32(chunk.data() + 16) - 1;  // INIT (ACK)
        if ((type == 0 || type == 64) && chunk.size() >= 8) our_tsn = Load32(chunk.data() + 4);  // DATA, I-DATA
      });
    }
    to.HandleIncoming(packet);
  }

  // Runs the loop and carries packets both ways until all is quiet.
  void Pump(uint32_t timer_ms = 0) {
    if (timer_ms > 0) usrsctp_handle_timers(timer_ms);
    for (int round = 0; round < 200; ++round) {
      clock.RunPending();
      if (to_us.packets.empty() && to_peer.packets.empty()) return;
      while (!to_us.packets.empty()) {
        auto p = std::move(to_us.packets.front());
        to_us.packets.pop_front();
        Deliver(*us, std::move(p), true);
      }
      while (!to_peer.packets.empty()) {
        auto p = std::move(to_peer.packets.front());
        to_peer.packets.pop_front();
        Deliver(*peer, std::move(p), false);
      }
    }
  }
};

std::shared_ptr<sctp::SctpTransport> Make(base::Scheduler& loop, sctp::DtlsLink& link, dtls::Role role,
                                          sctp::SctpTransport::Callbacks callbacks = {}) {
  sctp::SctpTransport::Config config;
  config.role = role;
  config.streams = 16;
  auto t = sctp::NewSctpTransport(loop, link, config, std::move(callbacks));
  if (!t.ok()) __builtin_trap();
  return *t;
}

// Keeps the stack up between inputs, so that each one does not start it anew.
void Once() {
  static bool done = [] {
    sctp::internal::UseUsrSctpWithoutThreads();
    static base::ManualClock clock;
    static QueueLink link;
    static auto keeper = Make(clock, link, dtls::Role::kServer);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Once();
  if (size == 0) return 0;
  Harness h;
  sctp::SctpTransport::Callbacks ours;
  ours.on_data_channel = [&h](std::shared_ptr<sctp::DataChannel> channel) {
    channel->OnMessage([&h](const sctp::DataChannelMessage&) { ++h.messages; });
    h.channels.push_back(std::move(channel));
  };
  h.us = Make(h.clock, h.to_peer, dtls::Role::kServer, std::move(ours));
  h.peer = Make(h.clock, h.to_us, dtls::Role::kClient);
  if (h.us->Start() || h.peer->Start()) __builtin_trap();
  h.Pump();
  h.Pump(10);
  if (h.us->state() != sctp::SctpState::kConnected || h.peer->state() != sctp::SctpState::kConnected) return 0;

  // The peer opens one in-band channel; with flag 1 both sides also agree on a
  // negotiated one.
  const uint8_t setup = data[0];
  auto channel = h.peer->CreateDataChannel("fuzz", {});
  if (!channel.ok()) __builtin_trap();
  if ((setup & 1) != 0) {
    sctp::DataChannelInit negotiated;
    negotiated.negotiated = true;
    negotiated.id = 6;
    negotiated.ordered = (setup & 2) == 0;
    if (!h.us->CreateDataChannel("negotiated", negotiated).ok()) __builtin_trap();
    if (!h.peer->CreateDataChannel("negotiated", negotiated).ok()) __builtin_trap();
  }
  h.Pump();
  h.Pump(250);  // delayed SACK

  std::span<const uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 3) {
    const uint8_t kind = rest[0];
    size_t n = static_cast<size_t>(rest[1]) << 8 | rest[2];
    rest = rest.subspan(3);
    n = std::min(n, rest.size());
    std::span<const uint8_t> bytes = rest.first(n);
    rest = rest.subspan(n);
    switch (kind & 3) {
      case 0: {
        if (h.header.size() != 8) break;
        std::vector<uint8_t> packet(h.header);
        packet.resize(12);
        packet.insert(packet.end(), bytes.begin(), bytes.end());
        if ((kind & 4) != 0) {
          // TSNs are random per association: the input's count from the
          // association's own, so that a run means the same every time.
          ForEachChunk(packet, 12, [&](uint8_t type, std::span<uint8_t> chunk) {
            if (chunk.size() < 8) return;
            uint8_t* tsn = chunk.data() + 4;
            switch (type) {
              case 0:    // DATA
              case 64:   // I-DATA
              case 192:  // FORWARD-TSN
              case 194:  // I-FORWARD-TSN
                Store32(tsn, h.cumulative_tsn + 1 + Load32(tsn));
                break;
              case 3:  // SACK
              case 7:  // SHUTDOWN
                Store32(tsn, h.our_tsn - Load32(tsn));
                break;
              default:
                break;
            }
          });
        }
        SetChecksum(packet);
        h.us->HandleIncoming(packet);
        break;
      }
      case 1:
        h.us->HandleIncoming(bytes);
        break;
      case 2:
        if ((kind & 4) != 0) {
          (void)(*channel)->SendText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else {
          (void)(*channel)->Send(bytes);
        }
        break;
      default:
        h.Pump(static_cast<uint32_t>(n) * 10);
        break;
    }
    h.Pump();
  }

  h.peer->Close();
  h.us->Close();
  h.Pump(1000);
  h.channels.clear();
  h.us.reset();
  h.peer.reset();
  // Lets usrsctp free what the aborted associations held.
  usrsctp_handle_timers(1000);
  return 0;
}
