#pragma once

#include <glib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "loop/media_loop.h"
#include "pkg/base/result.h"
#include "webrtc/ice/stun_message.h"

namespace ice {

class UdpMux;

// One ICE agent as its loop's shared socket sees it.
class UdpMuxSink {
 public:
  virtual ~UdpMuxSink() = default;
  // A datagram from a remote address bound to this sink.
  virtual void OnMuxDatagram(UdpMux& mux, const SocketAddress& from, const uint8_t* data, size_t size) = 0;
  // A binding request from an address no sink has, whose USERNAME names this
  // sink's ufrag. False when the sink does not take it (integrity fails);
  // when it does, it binds the address.
  virtual bool OnMuxUnknownRequest(UdpMux& mux, const SocketAddress& from, const stun::Message& request) = 0;
};

struct UdpMuxStats {
  uint64_t datagrams_received = 0;
  uint64_t receive_calls = 0;
  // From an address no agent uses: not a binding request, or STUN that does not parse.
  uint64_t dropped_unknown_address = 0;
  uint64_t dropped_malformed = 0;
  // Binding requests from new addresses for no agent, or failing its integrity.
  uint64_t dropped_unknown_ufrag = 0;
  uint64_t dropped_unauthenticated = 0;
  // Bindings refused because another agent of the loop uses the address.
  uint64_t address_conflicts = 0;
};

// UdpMux is one non-blocking UDP socket per media loop and local address that
// the loop's ICE agents share: one poll entry, read with recvmmsg in batches.
// A datagram goes to the agent that uses its sender's address (a hash table,
// nothing allocated per datagram); a binding request from a new address goes
// to the agent named by the first half of its USERNAME, if that agent's
// password keys it. Everything else is dropped and counted.
//
// The tables are touched on the loop thread only (or once it has ended).
class UdpMux {
 public:
  struct Options {
    std::string ip;  // numeric, an IPv6 link-local one with its zone
    uint16_t port_min = 0;
    uint16_t port_max = 0;
    int receive_buffer = 0;
    int send_buffer = 0;
  };

  // The loop's mux for these options, made on first use and kept by the loop
  // until it is destroyed. Any thread.
  static base::Result<std::shared_ptr<UdpMux>> ForLoop(loop::MediaLoop& loop, const Options& options);
  // Alone, for tests.
  static base::Result<std::shared_ptr<UdpMux>> Open(loop::MediaLoop& loop, const Options& options);
  // A socket of one agent's own, read as the shared one is but watched by
  // the loop (one epoll set for all of them) while a sink is registered, so
  // that thousands of them cost a turn nothing while quiet: for a client
  // whose connections of one loop talk to one remote address, which a shared
  // socket cannot tell apart. Let it go once its sinks are unregistered, on
  // the loop (or once the loop has ended).
  static base::Result<std::shared_ptr<UdpMux>> OpenOwn(loop::MediaLoop& loop, const Options& options);

  ~UdpMux();
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  int fd() const { return fd_; }
  const SocketAddress& local_address() const { return local_; }
  loop::MediaLoop& loop() const { return loop_; }

  // Loop thread only. Binding fails (and counts) when another sink has the address.
  bool Bind(const SocketAddress& remote, UdpMuxSink* sink);
  bool RegisterUfrag(std::string_view ufrag, UdpMuxSink* sink);
  // Forgets every address and ufrag of sink.
  void Unregister(UdpMuxSink* sink);
  size_t bound_addresses() const { return by_address_.size(); }

  // One datagram now, outside the loop's batch (STUN). Any thread.
  bool SendTo(const SocketAddress& to, const uint8_t* data, size_t size);

  UdpMuxStats Stats() const;

 private:
  UdpMux(loop::MediaLoop& loop, int fd, SocketAddress local);
  static base::Result<std::shared_ptr<UdpMux>> Bound(loop::MediaLoop& loop, const Options& options);
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);
  void ReadAll();
  // A socket of its own is watched while any sink is in; false when the loop
  // would not watch it.
  bool WatchWhileUsed();

  struct Watcher final : loop::FdWatch {
    explicit Watcher(UdpMux& m) : mux(m) {}
    void OnReadable() override { mux.ReadAll(); }
    UdpMux& mux;
  };
  void Deliver(const SocketAddress& from, const uint8_t* data, size_t size);

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  loop::MediaLoop& loop_;
  const int fd_;
  const SocketAddress local_;
  GSource* source_ = nullptr;  // the shared socket's; null for one of an agent's own
  Watcher watcher_;
  bool watching_ = false;
  std::unordered_map<SocketAddress, UdpMuxSink*, SocketAddressHash> by_address_;
  std::unordered_map<std::string, UdpMuxSink*, StringHash, std::equal_to<>> by_ufrag_;

  static constexpr size_t kBatch = 32;
  static constexpr size_t kBufferSize = 2048;
  // Receive storage, made on the first read.
  struct Storage;
  std::unique_ptr<Storage> storage_;

  std::atomic<uint64_t> received_{0}, calls_{0}, unknown_address_{0}, malformed_{0}, unknown_ufrag_{0},
      unauthenticated_{0}, conflicts_{0};
};

}  // namespace ice
