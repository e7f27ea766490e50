#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/sctp/data_channel.h"
#include "webrtc/sctp/dtls_link.h"

struct socket;

namespace sctp {
namespace internal {
struct Gate;
}

constexpr uint16_t kDefaultSctpPort = 5000;
// RFC 8841 6: a peer that announces no a=max-message-size accepts 64 KiB.
constexpr size_t kDefaultMaxMessageSize = 65536;

enum class SctpState { kNew, kConnecting, kConnected, kClosed, kFailed };
std::string_view ToString(SctpState state);

// Counters of one association; peer-driven drops are counted, never fatal.
struct SctpStats {
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t messages_sent = 0;
  uint64_t messages_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  // DCEP messages refused: malformed, unknown type, stream in use, ACK without OPEN.
  uint64_t dcep_refused = 0;
  // Messages on a stream without a channel, or with a PPID we do not know.
  uint64_t messages_dropped = 0;
  // Messages larger than we accept.
  uint64_t messages_too_large = 0;
  // Messages SCTP gave up on (partial reliability) or refused to send.
  uint64_t send_failures = 0;
  uint64_t link_errors = 0;
};

// SctpTransport is one SCTP association (usrsctp, AF_CONN) over a DTLS link
// with its data channels. Every packet carries its CRC32c: usrsctp 0.9.5 cannot
// negotiate the zero checksum of draft-ietf-tsvwg-sctp-zero-checksum, and it is
// only allowed where the peer agreed. It belongs to one loop: Start and HandleIncoming run
// there, and so do all callbacks. CreateDataChannel, Close, state and stats may
// be called from any thread. usrsctp calls in from its own threads; those calls
// only queue work and post it to the loop, so no callback ever runs inside
// usrsctp and nothing of ours calls into usrsctp while usrsctp calls us.
// The loop and the link must outlive the transport.
class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Config {
    // The DTLS role: the client opens channels on even streams, the server on odd.
    dtls::Role role = dtls::Role::kServer;
    // a=sctp-port of each side.
    uint16_t local_port = kDefaultSctpPort;
    uint16_t remote_port = kDefaultSctpPort;
    // The peer's a=max-message-size; 0 means it set no limit.
    size_t max_message_size = kDefaultMaxMessageSize;
    // Our a=max-message-size; larger messages from the peer are dropped.
    size_t max_receive_message_size = 262144;
    // Streams asked for in each direction, at the least: the association asks
    // for more when a channel made before Start has a higher stream id. Each
    // stream costs usrsctp about 100 bytes in each association, so the few
    // that conferences open are not paid for as a thousand.
    uint16_t streams = 64;
    // Largest SCTP packet: it must fit one DTLS record inside one datagram.
    uint32_t mtu = 1150;
    // usrsctp's send and receive buffers; a message must fit the send buffer.
    int buffer_size = 1 << 20;
  };

  struct Callbacks {
    // A channel the peer opened with DCEP; install its handlers here, on_open follows.
    std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
    std::function<void(SctpState, const base::Error&)> on_state;
  };

  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Creates the socket and connects (both sides connect; SCTP sorts out the
  // collision). Call once the DTLS link is up.
  base::Error Start();
  // One packet from the DTLS link.
  void HandleIncoming(std::span<const uint8_t> packet);
  // Before Start, on the loop: the DTLS role and the peer's a=sctp-port and
  // a=max-message-size, for an offerer that learns them from the answer after
  // its channels were made. In-band channels made so far move to free streams
  // of the role's parity; pre-negotiated ones keep theirs.
  base::Error Configure(dtls::Role role, uint16_t remote_port, size_t max_message_size);

  // A channel on the given stream, or for an in-band one without an id the next
  // free stream of our parity. Before the association is up the channel waits in
  // kConnecting; then a negotiated one opens at once and an in-band one sends its
  // DATA_CHANNEL_OPEN. Errors (stream in use or beyond those granted, bad
  // options, transport closed) come back here, synchronously.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label, const DataChannelInit& init = {});

  // Aborts the association without a graceful shutdown; every open channel
  // closes. Runs once, never waits for the loop.
  void Close();

  SctpState state() const { return state_.load(std::memory_order_acquire); }
  SctpStats stats() const;
  // The largest message Send accepts.
  size_t max_message_size() const { return max_send_size_.load(std::memory_order_acquire); }
  const Config& config() const { return config_; }

 private:
  friend class DataChannel;
  friend struct internal::Gate;
  friend base::Result<std::shared_ptr<SctpTransport>> NewSctpTransport(base::Scheduler&, DtlsLink&, Config, Callbacks);
  struct Inbound;
  struct Outgoing {
    std::shared_ptr<DataChannel> channel;
    Ppid ppid = Ppid::kBinary;
    bool reset = false;  // a stream reset, kept in line behind the channel's messages
    std::vector<uint8_t> data;
  };
  struct Counters;

  SctpTransport(base::Scheduler& loop, DtlsLink& link, Config config, Callbacks callbacks);

  // Any thread.
  void Enqueue(Outgoing item);
  void CloseChannel(std::shared_ptr<DataChannel> channel);

  // Loop only.
  void FlushOutbound();
  void DrainInbound();
  void FlushSends();
  void OnWritable();
  void HandleNotification(std::span<const uint8_t> data);
  void HandleMessage(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data);
  void HandleDcep(uint16_t sid, std::span<const uint8_t> data);
  void HandleStreamReset(uint16_t flags, std::span<const uint16_t> streams);
  void OnConnected();
  void OpenChannel(const std::shared_ptr<DataChannel>& channel);
  void RefuseStream(uint16_t sid);
  void RequestResets();
  void FinishChannel(const std::shared_ptr<DataChannel>& channel);
  bool SendOne(const Outgoing& item, bool* would_block);
  void Shutdown(SctpState final_state, const base::Error& error);
  void SetState(SctpState state, const base::Error& error);
  void CloseSocket();
  std::shared_ptr<DataChannel> FindChannel(uint16_t sid);

  base::Scheduler& loop_;
  DtlsLink& link_;
  Config config_;  // changed only by Configure, before Start
  Callbacks callbacks_;
  std::atomic<size_t> max_send_size_;
  std::shared_ptr<internal::Gate> gate_;
  std::unique_ptr<Counters> counters_;

  // Streams we may send on: before the association any but the reserved one
  // (Start asks for what the channels made by then need), then what the peer
  // granted.
  std::atomic<uint32_t> outbound_streams_;
  std::atomic<SctpState> state_{SctpState::kNew};
  std::atomic<bool> close_called_{false};

  // Lock order: channels_mu_ and send_mu_ are never held together, and neither
  // while calling usrsctp or a callback.
  std::mutex channels_mu_;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  uint32_t next_stream_;  // next in-band stream of our parity to try

  std::mutex send_mu_;
  std::deque<Outgoing> sends_;
  bool sends_posted_ = false;
  bool send_blocked_ = false;  // usrsctp's buffer is full; its writable callback resumes

  // Loop only.
  struct socket* socket_ = nullptr;
  std::vector<uint16_t> pending_resets_;
  bool reset_retry_armed_ = false;
  std::map<uint16_t, std::vector<uint8_t>> partial_;  // messages delivered in pieces
  std::map<uint16_t, bool> discarding_;             // the rest of a message too large to keep
};

base::Result<std::shared_ptr<SctpTransport>> NewSctpTransport(base::Scheduler& loop, DtlsLink& link,
                                                              SctpTransport::Config config,
                                                              SctpTransport::Callbacks callbacks);

}  // namespace sctp
