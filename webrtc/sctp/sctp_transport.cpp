/*
 * Runs SCTP data channels over a packet link, with usrsctp as the protocol engine. Packets enter
 * through HandleIncoming, usrsctp's upcalls queue their results in a Gate, and tasks on the loop
 * drain those queues into messages, notifications and outgoing packets. Sends go the other way:
 * Enqueue queues an item from any thread and FlushSends hands it to usrsctp on the loop. The
 * channel map and state changes share channels_mu_, while the socket, reassembly buffers and
 * pending resets belong to the loop. NewSctpTransport must come first, then optionally Configure,
 * then Start; Shutdown is the single way into a final state.
 */
#include "webrtc/sctp/sctp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "webrtc/sctp/usrsctp_library.h"

namespace sctp {

std::string_view ToString(SctpState state) {
  switch (state) {
    case SctpState::kNew:
      return "new";
    case SctpState::kConnecting:
      return "connecting";
    case SctpState::kConnected:
      return "connected";
    case SctpState::kClosed:
      return "closed";
    case SctpState::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enum. With no default label, a compiler can warn when a
  // new state has no case above.
  return "unknown";
}

// Running totals bumped with relaxed atomics, so stats() can read them without a lock. Each stands
// alone: nothing may infer the order of events from two of them.
struct SctpTransport::Counters {
  std::atomic<uint64_t> packets_sent{0};
  // Counted before usrsctp looks at the packet, so a packet it rejects is included.
  std::atomic<uint64_t> packets_received{0};
  std::atomic<uint64_t> messages_sent{0};
  std::atomic<uint64_t> messages_received{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> dcep_refused{0};
  // Messages with an unknown payload protocol id, or for a stream whose channel is missing, closed
  // or not yet able to open.
  std::atomic<uint64_t> messages_dropped{0};
  // Goes up once per oversized message, not once per piece: the remaining pieces are skipped
  // through discarding_.
  std::atomic<uint64_t> messages_too_large{0};
  // Fed from three places: a send usrsctp refuses outright, a send-failed notification, and a
  // stream reset request that fails for good.
  std::atomic<uint64_t> send_failures{0};
  std::atomic<uint64_t> link_errors{0};
};

// One upcall of usrsctp's receive callback: a message (or a piece of one) or a
// notification, in a buffer usrsctp allocated with malloc.
struct SctpTransport::Inbound {
  std::unique_ptr<void, void (*)(void*)> data{nullptr, &std::free};
  size_t length = 0;
  uint16_t sid = 0;
  uint32_t ppid = 0;
  // MSG_NOTIFICATION marks a notification instead of user data; MSG_EOR marks the last piece of a
  // message.
  int flags = 0;
};

namespace internal {

// Gate is all that usrsctp's threads may reach of a transport: queues and a
// weak reference. Its callbacks take only the gate's own lock, and post the work
// to the loop, so none of ours ever runs inside usrsctp.
struct Gate {
  Gate(uintptr_t gate_id, base::Scheduler& scheduler) : id(gate_id), loop(&scheduler) {}

  // The address usrsctp hands back to the output callback.
  void* address() const { return reinterpret_cast<void*>(id); }

  // The caller must hold mu. The posted flag folds a burst of upcalls into one task: the first
  // sets it and posts, later ones only add to the queue, and the task clears it as it takes the
  // queue. The task holds a weak reference, so it does nothing if the transport has died
  // meanwhile.
  void PostLocked(bool& posted, void (SctpTransport::*method)()) {
    if (loop == nullptr || posted) return;
    posted = true;
    loop->Post([weak = owner, method] {
      if (auto transport = weak.lock()) ((*transport).*method)();
    });
  }

  // No posts after this returns; a callback already holding the gate finds it detached.
  void Detach();

  static std::shared_ptr<Gate> Find(uintptr_t id);
  static std::shared_ptr<Gate> Make(base::Scheduler& loop);

  static int Output(void* address, void* packet, size_t length, uint8_t tos, uint8_t set_df);
  static int Receive(struct socket* sock, union sctp_sockstore from, void* data, size_t length,
                     struct sctp_rcvinfo info, int flags, void* ulp_info);
  static int Writable(struct socket* sock, uint32_t free_space, void* ulp_info);

  const uintptr_t id;
  std::mutex mu;
  base::Scheduler* loop;  // null once detached
  std::weak_ptr<SctpTransport> owner;
  std::vector<std::vector<uint8_t>> outbound;
  bool outbound_posted = false;
  std::vector<SctpTransport::Inbound> inbound;
  bool inbound_posted = false;
  // Set by FlushSends when the send buffer is full and cleared by the first Writable upcall after
  // that, so upcalls nobody asked for cost no loop task.
  bool writable_wanted = false;
};

namespace {

// Ids are never reused, so a late upcall for a closed transport finds nothing.
struct Registry {
  std::mutex mu;
  // Starts at 1 so that no gate's address is ever null.
  uintptr_t next_id = 1;
  std::unordered_map<uintptr_t, std::shared_ptr<Gate>> gates;
};

// The function-local static makes the first call build the registry exactly once, even with
// several threads racing.
Registry& Gates() {
  static Registry* registry = new Registry();  // never destroyed: usrsctp's thread may outlive statics
  return *registry;
}

}  // namespace

std::shared_ptr<Gate> Gate::Make(base::Scheduler& loop) {
  Registry& r = Gates();
  std::lock_guard lock(r.mu);
  auto gate = std::make_shared<Gate>(r.next_id++, loop);
  r.gates.emplace(gate->id, gate);
  return gate;
}

// Returns a shared_ptr, so a gate found here stays alive through the upcall even if Detach erases
// it at the same moment. The registry lock is released before the caller takes the gate's own.
std::shared_ptr<Gate> Gate::Find(uintptr_t id) {
  Registry& r = Gates();
  std::lock_guard lock(r.mu);
  auto it = r.gates.find(id);
  return it == r.gates.end() ? nullptr : it->second;
}

// The two locks are taken one after the other, never nested, so no lock order arises between a
// gate and the registry. A second call is harmless: it clears empty queues and erases an absent
// id.
void Gate::Detach() {
  {
    std::lock_guard lock(mu);
    loop = nullptr;
    outbound.clear();
    inbound.clear();
  }
  Registry& r = Gates();
  std::lock_guard lock(r.mu);
  r.gates.erase(id);
}

int Gate::Output(void* address, void* packet, size_t length, uint8_t, uint8_t) {
  auto gate = Find(reinterpret_cast<uintptr_t>(address));
  if (!gate) return 0;  // the transport is gone; so is the packet's destination
  std::lock_guard lock(gate->mu);
  if (gate->loop == nullptr) return 0;
  const auto* bytes = static_cast<const uint8_t*>(packet);
  // Copies the packet, because the buffer is usrsctp's and is valid only during this call.
  gate->outbound.emplace_back(bytes, bytes + length);
  gate->PostLocked(gate->outbound_posted, &SctpTransport::FlushOutbound);
  return 0;
}

int Gate::Receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
                  int flags, void* ulp_info) {
  SctpTransport::Inbound item;
  item.data.reset(data);  // ours to free, whatever happens
  auto gate = Find(reinterpret_cast<uintptr_t>(ulp_info));
  if (!gate || data == nullptr) return 1;  // null data: the socket reached its end; the notification says why
  item.length = length;
  item.sid = info.rcv_sid;
  // The payload protocol id arrives in network byte order, while the stream id is already in host
  // order.
  item.ppid = ntohl(info.rcv_ppid);
  item.flags = flags;
  std::lock_guard lock(gate->mu);
  if (gate->loop == nullptr) return 1;
  gate->inbound.push_back(std::move(item));
  gate->PostLocked(gate->inbound_posted, &SctpTransport::DrainInbound);
  return 1;
}

int Gate::Writable(struct socket*, uint32_t, void* ulp_info) {
  auto gate = Find(reinterpret_cast<uintptr_t>(ulp_info));
  if (!gate) return 0;
  std::lock_guard lock(gate->mu);
  if (!gate->writable_wanted) return 0;
  gate->writable_wanted = false;
  // A local flag is enough here: writable_wanted has just been cleared under the lock, so one
  // request leads to at most one post.
  bool posted = false;
  gate->PostLocked(posted, &SctpTransport::OnWritable);
  return 0;
}

}  // namespace internal

namespace {

// Builds an address for usrsctp's AF_CONN family, where the peer is an opaque pointer instead of
// an IP address. That pointer is the gate's id, which usrsctp passes back to Output without
// dereferencing it.
struct sockaddr_conn ConnAddress(void* address, uint16_t port) {
  struct sockaddr_conn a;
  std::memset(&a, 0, sizeof(a));
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = address;
  return a;
}

// Reads errno, so it must run right after the failing call, before anything else can overwrite it.
base::Error Errno(std::string_view what) { return base::Errorf("sctp: {}: {}", what, std::strerror(errno)); }

template <typename T>
base::Error SetOption(struct socket* s, int level, int name, const T& value, std::string_view what) {
  if (usrsctp_setsockopt(s, level, name, &value, sizeof(value)) < 0) return Errno(what);
  return {};
}

// Errors that mean "not now". For a stream reset the usual reason is an earlier request still
// outstanding, so the same request can succeed later.
bool IsRetryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EALREADY || error == EBUSY || error == EINPROGRESS;
}

// Doubles as the "none found" marker in CreateDataChannel and as the stream count assumed until
// Start sets one.
constexpr uint16_t kNoStream = std::numeric_limits<uint16_t>::max();  // 65535 is reserved (RFC 8831 6.5)
constexpr auto kResetRetry = std::chrono::milliseconds(50);

// A max_message_size of 0 means no limit from the peer, leaving the send buffer as the only bound,
// since each message goes to usrsctp in one call. With a buffer of 262144, a limit of 0 gives
// 262144 and a limit of 65536 gives 65536.
size_t MaxSendSize(const SctpTransport::Config& config) {
  return config.max_message_size == 0 ? static_cast<size_t>(config.buffer_size)
                                      : std::min(config.max_message_size, static_cast<size_t>(config.buffer_size));
}

}  // namespace

// The DTLS client picks even stream ids and the server odd ones, so both sides can open channels
// at once without colliding. Configure may change the role later and then moves the channels to
// match.
SctpTransport::SctpTransport(base::Scheduler& loop, DtlsLink& link, Config config, Callbacks callbacks)
    : loop_(loop),
      link_(link),
      config_(config),
      callbacks_(std::move(callbacks)),
      max_send_size_(MaxSendSize(config)),
      gate_(internal::Gate::Make(loop)),
      counters_(std::make_unique<Counters>()),
      outbound_streams_(kNoStream),
      next_stream_(config.role == dtls::Role::kClient ? 0 : 1) {}

// The checks come before AcquireUsrSctp, so an error return has nothing to release; from there on
// the destructor pairs with the acquire.
base::Result<std::shared_ptr<SctpTransport>> NewSctpTransport(base::Scheduler& loop, DtlsLink& link,
                                                              SctpTransport::Config config,
                                                              SctpTransport::Callbacks callbacks) {
  if (config.streams == 0 || config.streams == kNoStream) {
    return base::Errorf("sctp: {} streams, want 1..{}", config.streams, kNoStream - 1);
  }
  if (config.mtu < 256) return base::Errorf("sctp: mtu {} is too small", config.mtu);
  if (config.buffer_size <= 0) return base::Errorf("sctp: buffer size {}, want more than 0", config.buffer_size);
  internal::AcquireUsrSctp(&internal::Gate::Output);
  std::shared_ptr<SctpTransport> transport(new SctpTransport(loop, link, config, std::move(callbacks)));
  // Set here because a weak reference needs the shared_ptr, which does not exist yet inside the
  // constructor. No socket exists before Start, so no upcall can run earlier.
  transport->gate_->owner = transport;
  usrsctp_register_address(transport->gate_->address());
  return transport;
}

SctpTransport::~SctpTransport() {
  // Silent: no callbacks and no ABORT, the owner is gone.
  gate_->Detach();
  // The gate is already detached, so the ABORT that this close produces finds no gate in Output
  // and is dropped.
  if (socket_ != nullptr) usrsctp_close(socket_);
  socket_ = nullptr;
  usrsctp_deregister_address(gate_->address());
  // Last, because the close and the deregistration above still need the library running.
  internal::ReleaseUsrSctp();
}

// Configures the socket, binds it and begins the handshake. Success means only that the handshake
// has begun; the connected state comes later through SCTP_COMM_UP. Each failure after the two
// opening checks goes through Shutdown, so the caller gets the error both as the return value and
// through on_state.
base::Error SctpTransport::Start() {
  if (!loop_.IsCurrent()) return base::Errorf("sctp: Start must run on the transport's loop");
  if (state() != SctpState::kNew) return base::Errorf("sctp: Start in state {}", ToString(state()));
  // The buffer_size / 2 argument is the free space at which usrsctp calls Writable: with a 262144
  // byte buffer, a blocked sender is woken once 131072 bytes are free.
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &internal::Gate::Receive, &internal::Gate::Writable,
                           static_cast<uint32_t>(config_.buffer_size / 2), gate_->address());
  if (socket_ == nullptr) {
    auto err = Errno("socket");
    Shutdown(SctpState::kFailed, err);
    return err;
  }

  auto configure = [&]() -> base::Error {
    if (usrsctp_set_non_blocking(socket_, 1) < 0) return Errno("non-blocking");
    // Closing aborts: a peer connection that goes away does not linger in SHUTDOWN.
    struct linger abort_on_close = {1, 0};
    if (auto err = SetOption(socket_, SOL_SOCKET, SO_LINGER, abort_on_close, "linger")) return err;
    if (auto err = SetOption(socket_, SOL_SOCKET, SO_SNDBUF, config_.buffer_size, "send buffer")) return err;
    if (auto err = SetOption(socket_, SOL_SOCKET, SO_RCVBUF, config_.buffer_size, "receive buffer")) return err;
    // SCTP_FUTURE_ASSOC applies the option to the association that connect will create, as none
    // exists yet. Without it, channels could not be closed by resetting their streams.
    struct sctp_assoc_value reset = {SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    if (auto err = SetOption(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset")) return err;
    const int on = 1;
    if (auto err = SetOption(socket_, IPPROTO_SCTP, SCTP_NODELAY, on, "nodelay")) return err;
    // Makes usrsctp fill in the rcvinfo that Receive takes the stream id and payload protocol id
    // from.
    if (auto err = SetOption(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "rcvinfo")) return err;
    // Enough streams for every channel made so far (pre-negotiated ones may
    // sit on any stream id), and the configured floor for those to come.
    uint32_t streams = config_.streams;
    {
      std::lock_guard lock(channels_mu_);
      // The map is ordered, so its last key is the highest id. With 16 configured streams and a
      // channel on id 100, the count becomes 101.
      if (!channels_.empty()) streams = std::max<uint32_t>(streams, channels_.rbegin()->first + 1u);
      // Stored under the lock, so a CreateDataChannel on another thread either is already in the
      // map counted above or checks its id against this new count.
      outbound_streams_.store(streams, std::memory_order_release);
    }
    struct sctp_initmsg init;
    std::memset(&init, 0, sizeof(init));
    init.sinit_num_ostreams = static_cast<uint16_t>(streams);
    init.sinit_max_instreams = static_cast<uint16_t>(streams);
    if (auto err = SetOption(socket_, IPPROTO_SCTP, SCTP_INITMSG, init, "init")) return err;
    // RTO.Initial of 3 s and RTO.Min of 1 s suit the open Internet of RFC 4960;
    // a conference wants a lost message back sooner. A timer may fire a tick
    // early, so the floor is a tick above 400 ms: no retransmission comes
    // sooner than that after its send.
    struct sctp_rtoinfo rto = {0, 1000, 10000, static_cast<uint32_t>(400 + internal::kTimerTick.count())};
    // The fields are the association id, then the initial, maximum and minimum timeouts in
    // milliseconds.
    if (auto err = SetOption(socket_, IPPROTO_SCTP, SCTP_RTOINFO, rto, "rto")) return err;
    // Notifications must be subscribed to one by one. HandleNotification relies on the first two
    // to learn of connection, loss and channel closing.
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_SHUTDOWN_EVENT}) {
      struct sctp_event event = {SCTP_FUTURE_ASSOC, type, 1};
      if (auto err = SetOption(socket_, IPPROTO_SCTP, SCTP_EVENT, event, "event")) return err;
    }
    // Local and remote addresses carry the same pointer and differ only in their port.
    auto local = ConnAddress(gate_->address(), config_.local_port);
    if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) return Errno("bind");
    return {};
  };
  if (auto err = configure()) {
    Shutdown(SctpState::kFailed, err);
    return err;
  }

  SetState(SctpState::kConnecting, {});
  auto remote = ConnAddress(gate_->address(), config_.remote_port);
  // On a non-blocking socket EINPROGRESS is the normal result: the handshake has started and its
  // outcome arrives as a notification.
  if (usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) < 0 &&
      errno != EINPROGRESS) {
    auto err = Errno("connect");
    Shutdown(SctpState::kFailed, err);
    return err;
  }
  // The path MTU is fixed: there is no ICMP below DTLS to discover it. usrsctp
  // fills an AF_CONN path up to its MTU plus the common header (packets were seen
  // to reach mtu + 12), so the header is taken off here.
  // No heartbeats either: the one path is the ICE pair, whose consent checks
  // already tell whether the peer is there, and each association's heartbeat
  // timer would sit on usrsctp's single timer list, which every 10 ms tick
  // walks whole: with many idle connections that walk was the largest part
  // of the server's fixed cost.
  struct sctp_paddrparams params;
  std::memset(&params, 0, sizeof(params));
  std::memcpy(&params.spp_address, &remote, sizeof(remote));
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_DISABLE;
  // The common header is 12 bytes, so a configured mtu of 1200 gives a path MTU of 1188.
  params.spp_pathmtu = config_.mtu - static_cast<uint32_t>(sizeof(struct sctp_common_header));
  if (auto err = SetOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params, "path mtu")) {
    Shutdown(SctpState::kFailed, err);
    return err;
  }
  return {};
}

// Applies what is learned about the peer before Start. Negotiated channels keep their ids, since
// both sides agreed on them, while the others are renumbered to the parity of the role. As client
// with a negotiated channel on 0 and two in-band ones, those get 2 and 4, and next_stream_ becomes
// 6.
base::Error SctpTransport::Configure(dtls::Role role, uint16_t remote_port, size_t max_message_size) {
  if (state() != SctpState::kNew) return base::Errorf("sctp: configure in state {}", ToString(state()));
  std::lock_guard lock(channels_mu_);
  std::map<uint16_t, std::shared_ptr<DataChannel>> placed;
  std::vector<std::shared_ptr<DataChannel>> in_band;
  for (auto& [sid, channel] : channels_) {
    if (channel->negotiated()) {
      placed.emplace(sid, channel);
    } else {
      in_band.push_back(channel);
    }
  }
  // Every in-band channel gets its stream before anything changes, so a
  // failure leaves the transport as it was.
  uint32_t sid = role == dtls::Role::kClient ? 0 : 1;
  for (auto& channel : in_band) {
    while (placed.count(static_cast<uint16_t>(sid)) > 0) sid += 2;
    if (sid >= kNoStream) return base::Errorf("sctp: configure: no free stream for \"{}\"", channel->label());
    placed.emplace(static_cast<uint16_t>(sid), channel);
  }
  // From here nothing can fail, so the new ids, the settings and the map change together.
  for (auto& [stream, channel] : placed) {
    if (!channel->negotiated()) channel->id_.store(stream, std::memory_order_release);
  }
  config_.role = role;
  config_.remote_port = remote_port;
  config_.max_message_size = max_message_size;
  max_send_size_.store(MaxSendSize(config_), std::memory_order_release);
  next_stream_ = sid + (in_band.empty() ? 0 : 2);
  channels_.swap(placed);
  return {};
}

void SctpTransport::HandleIncoming(std::span<const uint8_t> packet) {
  if (socket_ == nullptr || packet.empty()) return;
  counters_->packets_received.fetch_add(1, std::memory_order_relaxed);
  // usrsctp may call Output and Receive from inside this call. They only queue and post, so no
  // channel callback runs before it returns, but the gate's lock must not be held here.
  usrsctp_conninput(gate_->address(), packet.data(), packet.size(), 0);
}

// Takes the whole queue under the lock and sends after releasing it, so a slow link does not hold
// up usrsctp's threads. Clearing the flag together with the swap lets the next packet post a new
// task.
void SctpTransport::FlushOutbound() {
  std::vector<std::vector<uint8_t>> packets;
  {
    std::lock_guard lock(gate_->mu);
    packets.swap(gate_->outbound);
    gate_->outbound_posted = false;
  }
  for (const auto& p : packets) {
    if (auto err = link_.Send(p)) {
      counters_->link_errors.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters_->packets_sent.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Puts messages back together from their pieces, one buffer per stream, and passes them on in
// arrival order. Notifications share the queue, so a stream reset is handled after the messages
// that came before it.
void SctpTransport::DrainInbound() {
  std::vector<Inbound> items;
  {
    std::lock_guard lock(gate_->mu);
    items.swap(gate_->inbound);
    gate_->inbound_posted = false;
  }
  for (auto& item : items) {
    if (socket_ == nullptr) return;  // a callback closed us
    std::span<const uint8_t> data(static_cast<const uint8_t*>(item.data.get()), item.length);
    if (item.flags & MSG_NOTIFICATION) {
      HandleNotification(data);
      continue;
    }
    const bool complete = (item.flags & MSG_EOR) != 0;
    const uint16_t sid = item.sid;
    // The rest of an oversized message is skipped up to and including its last piece; the next
    // message on the stream is then read normally.
    if (auto d = discarding_.find(sid); d != discarding_.end()) {
      if (complete) discarding_.erase(d);
      continue;
    }
    auto it = partial_.find(sid);
    const size_t held = it == partial_.end() ? 0 : it->second.size();
    // With a limit of 100 bytes, 80 held and a piece of 30 make 110: the message is counted, its
    // buffer freed and the stream marked for discarding. A message of exactly 100 bytes passes.
    if (held + data.size() > config_.max_receive_message_size) {
      counters_->messages_too_large.fetch_add(1, std::memory_order_relaxed);
      if (it != partial_.end()) partial_.erase(it);
      if (!complete) discarding_[sid] = true;
      continue;
    }
    // A message that came in one piece is delivered straight from usrsctp's buffer without a copy.
    if (complete && it == partial_.end()) {
      HandleMessage(sid, item.ppid, data);
      continue;
    }
    auto& buffer = partial_[sid];
    buffer.insert(buffer.end(), data.begin(), data.end());
    if (complete) {
      // The message leaves the map before delivery, because a callback may close the channel or
      // the transport and so erase entries of partial_.
      std::vector<uint8_t> message = std::move(buffer);
      partial_.erase(sid);
      HandleMessage(sid, item.ppid, message);
    }
  }
}

// Copies each structure out of the bytes after a length check, since the buffer is untyped.
// Notifications shorter than their structure are ignored.
void SctpTransport::HandleNotification(std::span<const uint8_t> data) {
  decltype(sctp_notification::sn_header) header;
  if (data.size() < sizeof(header)) return;
  std::memcpy(&header, data.data(), sizeof(header));
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      struct sctp_assoc_change change;
      if (data.size() < sizeof(change)) return;
      std::memcpy(&change, data.data(), sizeof(change));
      switch (change.sac_state) {
        case SCTP_COMM_UP:
          // The peer may grant fewer streams than asked for; OpenChannel compares channel ids with
          // this number.
          outbound_streams_.store(change.sac_outbound_streams, std::memory_order_release);
          if (state() == SctpState::kConnecting) OnConnected();
          break;
        case SCTP_COMM_LOST:
          Shutdown(SctpState::kClosed, base::Errorf("sctp: association lost"));
          break;
        case SCTP_SHUTDOWN_COMP:
          Shutdown(SctpState::kClosed, {});
          break;
        case SCTP_CANT_STR_ASSOC:
          Shutdown(SctpState::kFailed, base::Errorf("sctp: association could not be set up"));
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      struct sctp_stream_reset_event event;
      if (data.size() < sizeof(event)) return;
      std::memcpy(&event, data.data(), sizeof(event));
      // The end is held between the fixed part and the bytes received, so the subtraction below
      // cannot go under zero. Four bytes past the fixed part mean two stream ids, and none means
      // every stream.
      const size_t end = std::max(sizeof(event), std::min<size_t>(event.strreset_length, data.size()));
      std::vector<uint16_t> streams((end - sizeof(event)) / sizeof(uint16_t));
      std::memcpy(streams.data(), data.data() + sizeof(event), streams.size() * sizeof(uint16_t));
      HandleStreamReset(event.strreset_flags, streams);
      break;
    }
    case SCTP_SEND_FAILED_EVENT:
      counters_->send_failures.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

// Sorts a whole message by payload protocol id: DCEP control goes to HandleDcep, user data to its
// channel.
void SctpTransport::HandleMessage(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data) {
  counters_->messages_received.fetch_add(1, std::memory_order_relaxed);
  counters_->bytes_received.fetch_add(data.size(), std::memory_order_relaxed);
  bool is_string = false;
  switch (static_cast<Ppid>(ppid)) {
    case Ppid::kDcep:
      HandleDcep(sid, data);
      return;
    case Ppid::kString:
      is_string = true;
      break;
    case Ppid::kBinary:
      break;
    case Ppid::kStringEmpty:
      is_string = true;
      // SCTP needs at least one byte of payload, so an empty message carries a placeholder that is
      // dropped here.
      data = {};
      break;
    case Ppid::kBinaryEmpty:
      data = {};
      break;
    default:
      counters_->messages_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
  }
  auto channel = FindChannel(sid);
  // Data can overtake the posted task that opens a new channel, so the channel is opened now
  // instead of losing the message.
  if (channel && channel->ready_state() == DataChannelState::kConnecting) OpenChannel(channel);
  if (!channel || channel->ready_state() == DataChannelState::kConnecting ||
      channel->ready_state() == DataChannelState::kClosed) {
    counters_->messages_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  channel->Deliver(DataChannelMessage{is_string, data});
}

// Handles the in-band opening protocol: an ACK finishes a channel opened here, an OPEN creates one
// for the peer.
void SctpTransport::HandleDcep(uint16_t sid, std::span<const uint8_t> data) {
  auto refuse = [&] { counters_->dcep_refused.fetch_add(1, std::memory_order_relaxed); };
  if (data.empty()) return refuse();
  auto existing = FindChannel(sid);
  if (data[0] == kDcepMessageAck) {
    if (!existing || !existing->waiting_ack_) return refuse();
    // From now on SendOne may send this channel's messages unordered, if it was created that way.
    existing->waiting_ack_ = false;
    return;
  }
  if (data[0] != kDcepMessageOpen) return refuse();
  // A stream in use stays as it is: resetting it would close a working channel.
  if (existing) return refuse();
  // Any free stream is taken, whatever its parity: some peers (aiortc) pick
  // theirs by ICE role rather than DTLS role. Our own picks skip streams in use.
  auto open = ParseDcepOpen(data);
  if (!open.ok()) {
    refuse();
    // Tell the opener, which is waiting on a channel that will never work.
    return RefuseStream(sid);
  }

  DataChannelInit init;
  init.ordered = open->reliability.ordered;
  init.max_retransmits = open->reliability.max_retransmits;
  init.max_packet_life_time = open->reliability.max_packet_life_time;
  init.protocol = std::move(open->protocol);
  init.priority = open->priority;
  std::shared_ptr<DataChannel> channel(new DataChannel(weak_from_this(), loop_, sid, std::move(open->label), init));
  {
    std::lock_guard lock(channels_mu_);
    // Another thread may have created a channel on this stream since FindChannel let go of the
    // lock, so the insertion itself decides.
    if (!channels_.emplace(sid, channel).second) return refuse();
  }
  // Marks the channel as opened by the peer, so OpenChannel never sends an OPEN of its own for it.
  channel->open_started_ = true;
  // Queued before the callback, so the ACK goes out ahead of anything the application sends from
  // it.
  Enqueue(Outgoing{channel, Ppid::kDcep, false, EncodeDcepAck()});
  if (callbacks_.on_data_channel) callbacks_.on_data_channel(channel);
  // Opening comes after on_data_channel, which gives the application a chance to attach handlers
  // first. The callback may also have closed the transport, hence the check.
  if (socket_ != nullptr) channel->SetOpen();
}

void SctpTransport::RefuseStream(uint16_t sid) {
  pending_resets_.push_back(sid);
  RequestResets();
}

// A channel is finished once both directions are reset. When the peer closes, the incoming reset
// arrives first and queues ours; when we close, ours completes first and the peer's answer
// follows. The channels are copied out because FinishChannel takes the same lock and erases from
// the map.
void SctpTransport::HandleStreamReset(uint16_t flags, std::span<const uint16_t> streams) {
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(channels_mu_);
    if (streams.empty()) {  // every stream
      for (const auto& [sid, channel] : channels_) channels.push_back(channel);
    } else {
      for (uint16_t sid : streams) {
        if (auto it = channels_.find(sid); it != channels_.end()) channels.push_back(it->second);
      }
    }
  }
  const bool failed = (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
  for (const auto& channel : channels) {
    if (socket_ == nullptr) return;
    if (failed) {
      // The peer will not reset; the channel is unusable either way.
      FinishChannel(channel);
      continue;
    }
    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      channel->incoming_reset_ = true;
      if (!channel->reset_queued_) {
        // The peer closed: answer with our own reset (RFC 8831 6.7).
        channel->reset_queued_ = true;
        channel->SetClosing();
        // The reset goes through the send queue, behind messages already waiting there, so they
        // reach usrsctp first.
        Enqueue(Outgoing{channel, Ppid::kDcep, true, {}});
      }
    }
    if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) channel->outgoing_reset_ = true;
    if (channel->incoming_reset_ && channel->outgoing_reset_) FinishChannel(channel);
  }
  // Only one reset request is outstanding at a time; the next may go now.
  if (!pending_resets_.empty()) RequestResets();
}

// Sends one request for all pending streams. The list is cleared only on success, so a retry also
// carries streams added in the meantime.
void SctpTransport::RequestResets() {
  if (socket_ == nullptr || pending_resets_.empty()) return;
  const size_t count = pending_resets_.size();
  const size_t size = sizeof(struct sctp_reset_streams) + count * sizeof(uint16_t);
  // Rounds up to whole 32-bit words: three streams need 8 + 6 = 14 bytes, which takes 4 words.
  std::vector<uint32_t> storage((size + sizeof(uint32_t) - 1) / sizeof(uint32_t));  // aligned for the struct
  auto* request = reinterpret_cast<struct sctp_reset_streams*>(storage.data());
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = static_cast<uint16_t>(count);
  std::memcpy(reinterpret_cast<uint8_t*>(request) + sizeof(struct sctp_reset_streams), pending_resets_.data(),
              count * sizeof(uint16_t));
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, static_cast<socklen_t>(size)) == 0) {
    pending_resets_.clear();
    return;
  }
  if (IsRetryable(errno)) {
    // One timer at a time is enough, since it resends the whole list.
    if (reset_retry_armed_) return;
    reset_retry_armed_ = true;
    loop_.PostDelayed(kResetRetry, [weak = weak_from_this()] {
      if (auto t = weak.lock()) {
        t->reset_retry_armed_ = false;
        t->RequestResets();
      }
    });
    return;
  }
  counters_->send_failures.fetch_add(1, std::memory_order_relaxed);
  std::vector<uint16_t> streams;
  // Emptied before any channel is finished, as the callbacks may queue new resets. A refused
  // stream has no channel and is simply dropped.
  streams.swap(pending_resets_);
  for (uint16_t sid : streams) {
    if (auto channel = FindChannel(sid)) FinishChannel(channel);
  }
}

void SctpTransport::FinishChannel(const std::shared_ptr<DataChannel>& channel) {
  {
    std::lock_guard lock(channels_mu_);
    auto it = channels_.find(channel->id());
    // The id may already belong to a newer channel, which must stay in the map.
    if (it != channels_.end() && it->second == channel) channels_.erase(it);
  }
  partial_.erase(channel->id());
  discarding_.erase(channel->id());
  // Outside the lock, so that a callback can create a channel without deadlocking.
  channel->SetClosed();
}

// State and snapshot change under one lock. A channel created concurrently is therefore either in
// the snapshot and opened here, or sees kConnected in CreateDataChannel and posts its own
// OpenChannel.
void SctpTransport::OnConnected() {
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(channels_mu_);
    state_.store(SctpState::kConnected, std::memory_order_release);
    for (const auto& [sid, channel] : channels_) channels.push_back(channel);
  }
  if (callbacks_.on_state) callbacks_.on_state(SctpState::kConnected, {});
  for (const auto& channel : channels) OpenChannel(channel);
}

// May be reached from OnConnected, a posted task and HandleMessage for the same channel;
// open_started_ lets only the first through.
void SctpTransport::OpenChannel(const std::shared_ptr<DataChannel>& channel) {
  if (channel->open_started_ || state() != SctpState::kConnected) return;
  // Closed before it could open, or on a stream the peer did not grant.
  if (channel->ready_state() != DataChannelState::kConnecting || channel->id() >= outbound_streams_.load()) {
    FinishChannel(channel);
    return;
  }
  channel->open_started_ = true;
  // Negotiated channels are set up by both sides on their own, so no OPEN is sent and no ACK
  // awaited.
  if (!channel->negotiated()) {
    channel->waiting_ack_ = true;
    DcepOpen open{channel->reliability(), channel->priority(), channel->label(), channel->protocol()};
    Enqueue(Outgoing{channel, Ppid::kDcep, false, EncodeDcepOpen(open)});
  }
  // Like browsers, the opener does not wait for the ACK: messages stay ordered
  // until it comes, so the peer sees the OPEN first.
  channel->SetOpen();
}

base::Result<std::shared_ptr<DataChannel>> SctpTransport::CreateDataChannel(std::string label,
                                                                            const DataChannelInit& init) {
  if (close_called_.load() || state() == SctpState::kClosed || state() == SctpState::kFailed) {
    return base::Errorf("sctp: create data channel \"{}\": transport is closed", label);
  }
  if (init.max_retransmits && init.max_packet_life_time) {
    return base::Errorf("sctp: create data channel \"{}\": both max retransmits and max packet life time", label);
  }
  if (label.size() > UINT16_MAX || init.protocol.size() > UINT16_MAX) {
    return base::Errorf("sctp: create data channel: label or protocol longer than {} bytes", UINT16_MAX);
  }
  if (init.negotiated && !init.id) {
    return base::Errorf("sctp: create data channel \"{}\": negotiated without a stream id", label);
  }
  std::shared_ptr<DataChannel> channel;
  bool connected = false;
  {
    std::lock_guard lock(channels_mu_);
    uint16_t id = kNoStream;
    // Until Start this is 65535, so any lower id is accepted, and Start later asks for enough
    // streams to cover it.
    const uint32_t streams = outbound_streams_.load();
    if (init.id) {
      id = *init.id;
      if (id >= streams) {
        return base::Errorf("sctp: create data channel \"{}\": stream id {} is beyond the {} streams", label, id,
                            streams);
      }
      if (channels_.count(id) > 0) {
        return base::Errorf("sctp: create data channel \"{}\": stream id {} is in use", label, id);
      }
    } else {
      // From where the last one was taken, wrapping once to reuse freed streams.
      const uint32_t first = config_.role == dtls::Role::kClient ? 0 : 1;
      // With 8 streams, role client and next_stream_ at 6, the ids tried are 6, 0, 2, 4 and 6
      // again. The extra round matters for odd counts: 5 streams hold the three even ids 0, 2 and
      // 4, while 5 / 2 is only 2.
      for (uint32_t n = 0, sid = next_stream_; n < streams / 2 + 1; ++n, sid += 2) {
        if (sid >= streams) sid = first;
        if (channels_.count(static_cast<uint16_t>(sid)) == 0) {
          id = static_cast<uint16_t>(sid);
          next_stream_ = sid + 2;
          break;
        }
      }
      if (id == kNoStream) return base::Errorf("sctp: create data channel \"{}\": no free stream", label);
    }
    channel.reset(new DataChannel(weak_from_this(), loop_, id, std::move(label), init));
    channels_.emplace(id, channel);
    connected = state() == SctpState::kConnected;
  }
  // Opening is posted because the caller may be on another thread, and so that it gets the channel
  // back before any open event.
  if (connected) {
    loop_.Post([weak = weak_from_this(), channel] {
      if (auto t = weak.lock()) t->OpenChannel(channel);
    });
  }
  return channel;
}

std::shared_ptr<DataChannel> SctpTransport::FindChannel(uint16_t sid) {
  std::lock_guard lock(channels_mu_);
  auto it = channels_.find(sid);
  return it == channels_.end() ? nullptr : it->second;
}

// Callable from any thread. When a flush is already posted, or usrsctp's buffer is full, the item
// just waits: that flush or OnWritable will pick it up.
void SctpTransport::Enqueue(Outgoing item) {
  {
    std::lock_guard lock(send_mu_);
    sends_.push_back(std::move(item));
    if (sends_posted_ || send_blocked_) return;
    sends_posted_ = true;
  }
  loop_.Post([weak = weak_from_this()] {
    if (auto t = weak.lock()) t->FlushSends();
  });
}

void SctpTransport::CloseChannel(std::shared_ptr<DataChannel> channel) {
  loop_.Post([weak = weak_from_this(), channel = std::move(channel)] {
    auto t = weak.lock();
    if (!t) return;
    if (channel->ready_state() == DataChannelState::kClosed) return;
    // Nothing has been sent for this channel, so there is no stream to reset and it ends locally.
    if (t->state() != SctpState::kConnected || !channel->open_started_) return t->FinishChannel(channel);
    if (channel->reset_queued_) return;
    // Also tells HandleStreamReset not to queue a second reset when the peer's arrives.
    channel->reset_queued_ = true;
    t->Enqueue(Outgoing{channel, Ppid::kDcep, true, {}});
  });
}

void SctpTransport::OnWritable() {
  {
    std::lock_guard lock(send_mu_);
    send_blocked_ = false;
  }
  FlushSends();
}

// Sends queued items in order until the queue is empty or usrsctp's buffer is full. Resets are
// collected on the way and requested together at the end.
void SctpTransport::FlushSends() {
  while (true) {
    Outgoing item;
    {
      std::lock_guard lock(send_mu_);
      if (sends_.empty() || send_blocked_ || socket_ == nullptr) {
        // Cleared under the lock that covers the emptiness check, so an item added just afterwards
        // posts a new flush instead of being stranded.
        sends_posted_ = false;
        break;
      }
      item = std::move(sends_.front());
      sends_.pop_front();
    }
    if (item.reset) {
      if (item.channel->ready_state() != DataChannelState::kClosed) pending_resets_.push_back(item.channel->id());
      continue;
    }
    bool would_block = false;
    SendOne(item, &would_block);
    if (would_block) {
      // Ask for the writable upcall, then look once more: space freed before the
      // request would otherwise never be announced.
      {
        std::lock_guard lock(gate_->mu);
        gate_->writable_wanted = true;
      }
      would_block = false;
      SendOne(item, &would_block);
      if (would_block) {
        std::lock_guard lock(send_mu_);
        // Back to the front, so the order of messages is kept.
        sends_.push_front(std::move(item));
        // A Writable upcall may already have fired, but it only posts OnWritable to the loop,
        // where it runs after this function. It therefore clears the flag after it is set here.
        send_blocked_ = true;
        sends_posted_ = false;
        break;
      }
    }
    // Reports the application's byte count, so an empty message counts as 0 although one byte was
    // sent. This also runs for a message usrsctp refused for good, as it has left the queue either
    // way.
    if (item.ppid != Ppid::kDcep) item.channel->Sent(item.data.size());
  }
  RequestResets();
}

// Returns true once usrsctp has taken the message. A full buffer sets would_block and leaves the
// item for another try; other errors are counted and the item is not retried.
bool SctpTransport::SendOne(const Outgoing& item, bool* would_block) {
  if (socket_ == nullptr) return false;
  const DataChannel& channel = *item.channel;
  struct sctp_sendv_spa spa;
  std::memset(&spa, 0, sizeof(spa));
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = channel.id();
  spa.sendv_sndinfo.snd_ppid = htonl(static_cast<uint32_t>(item.ppid));
  const bool control = item.ppid == Ppid::kDcep;
  // Control messages stay ordered and fully reliable. Until the ACK comes user data is ordered
  // too, since an unordered message could overtake the OPEN.
  if (!control && !channel.ordered() && !channel.waiting_ack_) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  // CreateDataChannel refuses both limits together. A limit of 0 retransmits still counts as set,
  // meaning the message is sent once.
  if (!control && channel.max_retransmits()) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *channel.max_retransmits();
  } else if (!control && channel.max_packet_life_time()) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *channel.max_packet_life_time();
  }
  static const uint8_t kEmptyPayload = 0;  // SCTP cannot carry an empty message
  const void* payload = item.data.empty() ? &kEmptyPayload : item.data.data();
  const size_t length = item.data.empty() ? 1 : item.data.size();
  if (usrsctp_sendv(socket_, payload, length, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0) < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) {
      *would_block = true;
    } else {
      counters_->send_failures.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
  }
  counters_->messages_sent.fetch_add(1, std::memory_order_relaxed);
  counters_->bytes_sent.fetch_add(item.data.size(), std::memory_order_relaxed);
  return true;
}

void SctpTransport::Close() {
  // The flag takes effect at once, so CreateDataChannel refuses new channels even while the
  // shutdown is still waiting on the loop.
  if (close_called_.exchange(true)) return;
  auto run = [weak = weak_from_this()] {
    if (auto t = weak.lock()) t->Shutdown(SctpState::kClosed, {});
  };
  if (loop_.IsCurrent()) {
    run();
  } else {
    loop_.Post(run);
  }
}

// The first final state wins and later calls return early, so on_state reports the end once.
// Everything is emptied and the socket closed before any callback runs, so a callback finds the
// transport already shut.
void SctpTransport::Shutdown(SctpState final_state, const base::Error& error) {
  const SctpState current = state();
  if (current == SctpState::kClosed || current == SctpState::kFailed) return;
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(channels_mu_);
    state_.store(final_state, std::memory_order_release);
    for (auto& [sid, channel] : channels_) channels.push_back(std::move(channel));
    channels_.clear();
  }
  {
    std::lock_guard lock(send_mu_);
    sends_.clear();
  }
  pending_resets_.clear();
  partial_.clear();
  discarding_.clear();
  CloseSocket();
  for (const auto& channel : channels) channel->SetClosed();
  if (callbacks_.on_state) callbacks_.on_state(final_state, error);
}

void SctpTransport::CloseSocket() {
  if (socket_ == nullptr) return;
  // With SO_LINGER at zero this sends the ABORT at once, into the gate.
  usrsctp_close(socket_);
  socket_ = nullptr;
  // Must come before Detach, which empties the outbound queue and would throw away the ABORT,
  // leaving the peer to find out by timeout.
  FlushOutbound();
  gate_->Detach();
}

void SctpTransport::SetState(SctpState state, const base::Error& error) {
  {
    std::lock_guard lock(channels_mu_);
    state_.store(state, std::memory_order_release);
  }
  // Called without the lock, because the application may create a channel from this callback.
  if (callbacks_.on_state) callbacks_.on_state(state, error);
}

// Each total is read separately, so a snapshot taken during traffic may show a message whose bytes
// are not yet counted.
SctpStats SctpTransport::stats() const {
  const Counters& c = *counters_;
  auto get = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  SctpStats s;
  s.packets_sent = get(c.packets_sent);
  s.packets_received = get(c.packets_received);
  s.messages_sent = get(c.messages_sent);
  s.messages_received = get(c.messages_received);
  s.bytes_sent = get(c.bytes_sent);
  s.bytes_received = get(c.bytes_received);
  s.dcep_refused = get(c.dcep_refused);
  s.messages_dropped = get(c.messages_dropped);
  s.messages_too_large = get(c.messages_too_large);
  s.send_failures = get(c.send_failures);
  s.link_errors = get(c.link_errors);
  return s;
}

}  // namespace sctp
