#include "webrtc/ice/ice_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "pkg/base/repeating_task.h"
#include "webrtc/ice/stun_keepalive.h"
#include "webrtc/ice/transport_backend.h"

namespace ice {

const base::Error ErrInvalidPort = base::Error::New("invalid port");
const base::Error ErrNotConnected = base::Error::New("ice transport is not connected");
const base::Error ErrSendFailed = base::Error::New("ice transport could not send the datagram");

std::string_view ToString(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::kNew: return "new";
    case IceConnectionState::kChecking: return "checking";
    case IceConnectionState::kConnected: return "connected";
    case IceConnectionState::kCompleted: return "completed";
    case IceConnectionState::kDisconnected: return "disconnected";
    case IceConnectionState::kFailed: return "failed";
    case IceConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

std::string_view ToString(IceGatheringState state) {
  switch (state) {
    case IceGatheringState::kNew: return "new";
    case IceGatheringState::kGathering: return "gathering";
    case IceGatheringState::kComplete: return "complete";
  }
  return "unknown";
}

namespace internal {
bool IsIpLiteral(std::string_view ip);
}  // namespace internal

namespace {

using internal::IsIpLiteral;

constexpr guint kComponent = 1;

// The agent wants IP literals; host names of ICE servers are resolved here, on
// the thread that builds the transport, never on a media loop.
base::Result<std::string> ResolveHost(const std::string& host) {
  if (IsIpLiteral(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) return base::Errorf("resolve {}: {}", host, gai_strerror(rc));
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = res->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  inet_ntop(res->ai_family, addr, buf, sizeof(buf));
  freeaddrinfo(res);
  return std::string(buf);
}

std::string_view TypeName(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

std::string AddressString(const NiceAddress& addr) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&addr, buf);
  return buf;
}

sdp::Candidate FromNice(const NiceCandidate& c) {
  sdp::Candidate out;
  out.foundation = c.foundation;
  out.component = static_cast<uint16_t>(c.component_id);
  out.transport = c.transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  out.priority = c.priority;
  out.address = AddressString(c.addr);
  out.port = static_cast<uint16_t>(nice_address_get_port(&c.addr));
  out.type = TypeName(c.type);
  if (c.type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c.base_addr)) {
    out.related_address = AddressString(c.base_addr);
    out.related_port = static_cast<uint16_t>(nice_address_get_port(&c.base_addr));
  }
  switch (c.transport) {
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE: out.extensions.emplace_back("tcptype", "active"); break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE: out.extensions.emplace_back("tcptype", "passive"); break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO: out.extensions.emplace_back("tcptype", "so"); break;
    case NICE_CANDIDATE_TRANSPORT_UDP: break;
  }
  return out;
}

CandidateInfo InfoOf(const NiceCandidate& c) {
  CandidateInfo info;
  info.type = TypeName(c.type);
  info.protocol = c.transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  info.ip = AddressString(c.addr);
  info.port = static_cast<uint16_t>(nice_address_get_port(&c.addr));
  info.priority = c.priority;
  info.id = fmt::format("{}-{}-{}-{}", info.type, info.protocol, info.ip, info.port);
  return info;
}

bool IsIceChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/';
  });
}

}  // namespace

namespace internal {

// An IPv4 or IPv6 literal, the latter maybe with a zone ("fe80::1%eth0").
bool IsIpLiteral(std::string_view ip) {
  std::string s(ip.substr(0, ip.find('%')));
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsIpv6(std::string_view ip) { return ip.find(':') != std::string_view::npos; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

bool IsMdnsName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kSuffix = ".local";
  return host.size() > kSuffix.size() && EqualsIgnoreCase(host.substr(host.size() - kSuffix.size()), kSuffix);
}

base::Error CheckRemoteCredentials(std::string_view ufrag, std::string_view pwd) {
  if (ufrag.size() < 4 || ufrag.size() > 256 || !IsIceChars(ufrag)) {
    return base::Errorf("invalid remote ice-ufrag {:?}", ufrag);
  }
  if (pwd.size() < 22 || pwd.size() > 256 || !IsIceChars(pwd)) return base::Error::New("invalid remote ice-pwd");
  return {};
}

base::Result<std::vector<std::string>> GatherAddresses(const IceSettings& settings) {
  std::vector<std::string> addresses;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* it = ips; it != nullptr; it = it->next) {
    std::string ip = static_cast<const char*>(it->data);
    // The filter judges the address; a link-local one's zone ("%eth0") is only
    // needed to bind it.
    std::string_view bare = std::string_view(ip).substr(0, ip.find('%'));
    if (!settings.ip_filter || settings.ip_filter(bare)) addresses.push_back(std::move(ip));
  }
  g_list_free_full(ips, g_free);
  for (const auto& ip : settings.local_addresses) {
    if (!IsIpLiteral(ip)) return base::Errorf("local address {:?} is not an IP address", ip);
    if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) addresses.push_back(ip);
  }
  // Without addresses libnice would gather on every interface, filter or not.
  if (addresses.empty()) return base::Error::New("no local address to gather candidates on");
  for (const auto& ip : settings.nat_1to1_ips) {
    if (!IsIpLiteral(ip)) return base::Errorf("1:1 NAT address {:?} is not an IP address", ip);
  }
  return addresses;
}

base::Result<RemoteCandidateUse> CheckRemoteCandidate(const sdp::Candidate& c, std::string_view remote_ufrag) {
  // Not errors: peers announce TCP candidates and RTCP components that a
  // UDP-only, rtcp-mux transport simply does not use.
  if (c.IsTcp() || c.component != 1) return RemoteCandidateUse::kDrop;
  // Multicast-DNS names are never resolved here: a browser that hides its
  // addresses behind them still reaches us through its other candidates or
  // as a peer-reflexive one.
  if (IsMdnsName(c.address)) return RemoteCandidateUse::kMdns;
  if (!EqualsIgnoreCase(c.transport, "udp")) return base::Errorf("unsupported candidate transport {:?}", c.transport);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    return base::Errorf("unknown candidate type {:?}", c.type);
  }
  if (auto u = c.ufrag(); u && !remote_ufrag.empty() && *u != remote_ufrag) {
    return base::Errorf("candidate ufrag {:?} does not match remote ufrag {:?}", *u, remote_ufrag);
  }
  if (!IsIpLiteral(c.address)) return base::Errorf("candidate address {:?} is not an IP address", c.address);
  if (c.port == 0) return base::Error::New("candidate port 0");
  return RemoteCandidateUse::kUse;
}

}  // namespace internal

using internal::EqualsIgnoreCase;
using internal::IsIpv6;
using internal::IsMdnsName;

sdp::Candidate NatCandidate(const sdp::Candidate& host, std::string_view public_ip) {
  sdp::Candidate c;
  // A foundation of its own: the NAT address is a different base for pairing.
  c.foundation = ("n" + host.foundation).substr(0, 32);
  c.component = host.component;
  c.transport = host.transport;
  // Server-reflexive type preference (100), the host's local preference and component.
  c.priority = (100u << 24) | (host.priority & 0x00FFFFFFu);
  c.address = std::string(public_ip);
  c.port = host.port;
  c.type = "srflx";
  c.related_address = host.address;
  c.related_port = host.port;
  return c;
}

struct NiceImpl : internal::AgentCore, std::enable_shared_from_this<NiceImpl> {
  NiceImpl(loop::MediaLoop& l, IceSettings s) : AgentCore(l, std::move(s)) {}

  ~NiceImpl() {
    // Only when the loop ended before the agent could be released on it; the
    // loop no longer dispatches (Close defers its teardown past the current
    // dispatch), so nothing of libnice's is running.
    StopPeek();
    if (agent != nullptr) {
      g_signal_handlers_disconnect_by_data(agent, this);
      g_object_unref(agent);
    }
  }

  // --- libnice signal handlers (on the loop) ---

  static void OnNewCandidate(NiceAgent*, NiceCandidate* cand, gpointer data) {
    static_cast<NiceImpl*>(data)->AddLocalCandidate(*cand);
  }
  static void OnGatheringDone(NiceAgent*, guint, gpointer data) { static_cast<NiceImpl*>(data)->FinishGathering(); }
  static void OnComponentState(NiceAgent*, guint, guint, guint state, gpointer data) {
    static_cast<NiceImpl*>(data)->ComponentStateChanged(static_cast<NiceComponentState>(state));
  }
  static void OnSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer data) {
    auto* self = static_cast<NiceImpl*>(data);
    SelectedPairInfo pair{"succeeded", InfoOf(*local), InfoOf(*remote)};
    {
      std::lock_guard lock(self->mu);
      self->selected = std::move(pair);
    }
    self->selected_remote = remote->addr;
    self->selected_udp = local->transport == NICE_CANDIDATE_TRANSPORT_UDP;
    // libnice may still hold its lock around this signal; its socket is
    // asked for after the current dispatch.
    if (local->type == NICE_CANDIDATE_TYPE_RELAYED) {
      self->StopPeek();
      return;
    }
    std::weak_ptr<NiceImpl> weak = self->weak_from_this();
    self->loop.Post([weak] {
      if (auto s = weak.lock(); s && !s->closed_flag.load()) s->StartPeek();
    });
  }
  static void OnReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer user) {
    auto* self = static_cast<NiceImpl*>(user);
    if (self->closed_flag.load(std::memory_order_relaxed)) return;
    self->packets_received.fetch_add(1, std::memory_order_relaxed);
    self->bytes_received.fetch_add(len, std::memory_order_relaxed);
    self->Heard();
    const auto* data = reinterpret_cast<const uint8_t*>(buf);
    // libnice hands up binding indications without FINGERPRINT (older builds
    // of ours sent them); they only prove the peer alive.
    if (len >= 20 && data[0] < 2 && IsBindingIndication(data, len)) return;
    if (self->on_receive) self->on_receive(data, len);
  }

  // --- STUN as a sign of life ---
  //
  // libnice answers the peer's checks and reads the answers to our keep-alives
  // without handing either up, so an idle peer that only speaks STUN would
  // look silent. When nothing has been heard for a liveness tick, a watch on
  // the selected pair's socket, dispatched before libnice's own (higher
  // priority), peeks at the next datagram without taking it; libnice reads it
  // in the following dispatch. The watch disarms after each peek, so media
  // traffic never meets it and libnice is never starved.

  struct PeekSource {
    GSource base;
    NiceImpl* impl;
  };

  static gboolean PeekDispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<PeekSource*>(source)->impl->Peek();
    return G_SOURCE_CONTINUE;
  }

  void StartPeek() {
    StopPeek();
    if (agent == nullptr) return;
    GSocket* sock = nice_agent_get_selected_socket(agent, stream_id, kComponent);
    if (sock == nullptr) return;  // relayed: the peer's datagrams come wrapped by the relay
    static GSourceFuncs funcs = {nullptr, nullptr, &NiceImpl::PeekDispatch, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(PeekSource));
    reinterpret_cast<PeekSource*>(source)->impl = this;
    g_source_set_priority(source, G_PRIORITY_HIGH);
    peek_socket = sock;
    peek_fd = g_socket_get_fd(sock);
    if (settings.socket_receive_buffer > 0) {
      (void)setsockopt(peek_fd, SOL_SOCKET, SO_RCVBUF, &settings.socket_receive_buffer, sizeof(int));
    }
    if (settings.socket_send_buffer > 0) {
      (void)setsockopt(peek_fd, SOL_SOCKET, SO_SNDBUF, &settings.socket_send_buffer, sizeof(int));
    }
    peek_tag = g_source_add_unix_fd(source, peek_fd, static_cast<GIOCondition>(0));
    g_source_attach(source, loop.context());
    peek_source = source;
    // A plain UDP pair: what the connection writes during a loop turn leaves
    // in one batch from this socket at the end of the turn.
    if (selected_udp) {
      sockaddr_storage to{};
      nice_address_copy_to_sockaddr(&selected_remote, reinterpret_cast<sockaddr*>(&to));
      const socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (to.ss_family == AF_INET || to.ss_family == AF_INET6) {
        batch_out.SetDestination(peek_fd, reinterpret_cast<const sockaddr*>(&to), len);
      }
    }
  }

  void StopPeek() {
    // Queued datagrams leave before the socket is let go.
    batch_out.SetDestination(-1, nullptr, 0);
    if (peek_source != nullptr) {
      g_source_destroy(peek_source);
      g_source_unref(peek_source);
      peek_source = nullptr;
    }
    if (peek_socket != nullptr) g_object_unref(peek_socket);
    peek_socket = nullptr;
    peek_armed = false;
  }

  void ArmPeek(bool on) {
    if (peek_source == nullptr || peek_armed == on) return;
    peek_armed = on;
    g_source_modify_unix_fd(peek_source, peek_tag, on ? G_IO_IN : static_cast<GIOCondition>(0));
  }

  void Peek() {
    if (!(g_source_query_unix_fd(peek_source, peek_tag) & (G_IO_IN | G_IO_ERR | G_IO_HUP))) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(peek_fd, peek_buf.data(), peek_buf.size(), MSG_PEEK | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    // Taken by libnice already: stay armed for the next one.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ArmPeek(false);
    if (n < 0) return;
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_sockaddr(&addr, reinterpret_cast<sockaddr*>(&from));
    if (!nice_address_equal(&addr, &selected_remote)) return;
    auto size = static_cast<size_t>(n);
    // Anything else from the peer's address is handed up by libnice anyway.
    if (CheckInboundStun(peek_buf.data(), size, pwd, remote_pwd) == InboundStun::kMalformed) {
      stun_malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    stun_heard.fetch_add(1, std::memory_order_relaxed);
    Heard();
  }

  void AddLocalCandidate(const NiceCandidate& nc) {
    if (nc.transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    std::vector<sdp::Candidate> added{FromNice(nc)};
    if (nc.type == NICE_CANDIDATE_TYPE_HOST) {
      for (const auto& ip : settings.nat_1to1_ips) {
        if (IsIpv6(ip) == IsIpv6(added[0].address)) added.push_back(NatCandidate(added[0], ip));
      }
    }
    {
      std::lock_guard lock(mu);
      if (closed) return;
      local_candidates.insert(local_candidates.end(), added.begin(), added.end());
    }
    if (on_candidate) {
      for (const auto& c : added) on_candidate(c);
    }
  }

  void FinishGathering() {
    auto callbacks = EndGathering();
    if (!callbacks) return;
    if (gathering_timer != 0) loop.Cancel(gathering_timer);
    gathering_timer = 0;
    for (auto& cb : *callbacks) cb();
  }

  void ComponentStateChanged(NiceComponentState s) {
    switch (s) {
      case NICE_COMPONENT_STATE_DISCONNECTED:
        if (ever_connected) SetState(IceConnectionState::kDisconnected);
        break;
      case NICE_COMPONENT_STATE_GATHERING:
        break;
      case NICE_COMPONENT_STATE_CONNECTING:
        // libnice checks new remote candidates of a working component too; the
        // connection stays up meanwhile.
        if (!ever_connected) SetState(IceConnectionState::kChecking);
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
        Connected();
        break;
      case NICE_COMPONENT_STATE_READY:
        // Callers act on "connected"; libnice may skip straight to READY.
        Connected();
        SetState(IceConnectionState::kCompleted);
        break;
      case NICE_COMPONENT_STATE_FAILED:
        SetState(IceConnectionState::kFailed);
        break;
      case NICE_COMPONENT_STATE_LAST:
        break;
    }
  }

  void Connected() {
    if (MarkConnected()) StartLiveness();
  }

  // Liveness as the settings ask: libnice's own timers are not adjustable, so
  // silence from the peer is measured here and keep-alives are sent here.
  void StartLiveness() {
    tick = LivenessTick();
    if (tick == base::Duration::zero()) return;
    std::weak_ptr<NiceImpl> weak = weak_from_this();
    liveness.Start(loop, tick, [weak]() -> base::Duration {
      auto self = weak.lock();
      if (!self || self->closed_flag.load()) return base::Duration::zero();
      self->CheckLiveness();
      return self->tick;
    });
  }

  void CheckLiveness() {
    auto now = loop.clock().Now();
    auto cur = state.load();
    if (cur == IceConnectionState::kFailed) {
      StopPeek();
      return;
    }
    if (KeepaliveDue(now)) SendKeepalive();
    if (now - last_heard >= tick) ArmPeek(true);
    ApplySilence(now);
  }

  // An authenticated binding request on the selected pair: it refreshes NAT
  // bindings, counts as activity for peers that watch STUN, and its answer
  // tells us that the peer is there (seen by the peek above).
  void SendKeepalive() {
    uint32_t priority = 0;
    {
      std::lock_guard lock(mu);
      if (!selected) return;
      // The priority a peer-reflexive candidate of our base would have.
      priority = (110u << 24) | (selected->local.priority & 0x00FFFFFFu);
    }
    if (remote_pwd.empty()) return;
    KeepaliveRequest req{remote_ufrag, ufrag, remote_pwd, priority, settings.role == IceRole::kControlling,
                         tie_breaker, {}};
    for (auto& b : req.transaction) b = static_cast<uint8_t>(g_random_int_range(0, 256));
    uint8_t msg[kMaxKeepaliveSize];
    size_t n = WriteKeepaliveRequest(req, msg);
    if (n != 0 && nice_agent_send(agent, stream_id, kComponent, static_cast<guint>(n),
                                  reinterpret_cast<const gchar*>(msg)) == static_cast<gint>(n)) {
      keepalives_sent.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Frees the agent on the loop; signals are cut first so that nothing of ours
  // runs while libnice finishes (TURN deallocation happens in close_async).
  void Teardown() {
    liveness.Stop();
    StopPeek();
    if (gathering_timer != 0) loop.Cancel(gathering_timer);
    gathering_timer = 0;
    on_state = nullptr;
    on_candidate = nullptr;
    on_receive = nullptr;
    if (agent == nullptr) return;
    g_signal_handlers_disconnect_by_data(agent, this);
    nice_agent_attach_recv(agent, stream_id, kComponent, loop.context(), nullptr, nullptr);
    NiceAgent* a = agent;
    agent = nullptr;
    if (loop.stopped()) {
      // The loop is stopping, so close_async would never finish. This runs as
      // a task or after the loop's last dispatch, never inside libnice, so
      // the agent can go at once.
      g_object_unref(a);
      released.store(true);
      return;
    }
    auto keep = shared_from_this();
    auto* holder = new std::shared_ptr<NiceImpl>(keep);
    nice_agent_close_async(
        a,
        [](GObject* source, GAsyncResult*, gpointer data) {
          auto* h = static_cast<std::shared_ptr<NiceImpl>*>(data);
          g_object_unref(source);
          (*h)->released.store(true);
          delete h;
        },
        holder);
  }

  NiceAgent* agent = nullptr;
  guint stream_id = 0;

  // Owner loop only.
  uint64_t tie_breaker = (uint64_t{g_random_int()} << 32) | g_random_int();
  base::TimerId gathering_timer = 0;
  base::Duration tick{};
  base::RepeatingTask liveness;
  NiceAddress selected_remote{};
  bool selected_udp = false;
  GSource* peek_source = nullptr;
  GSocket* peek_socket = nullptr;
  gpointer peek_tag = nullptr;
  int peek_fd = -1;
  bool peek_armed = false;
  // One datagram more than is checked, so that a larger one shows.
  std::array<uint8_t, kMaxCheckedStunSize + 1> peek_buf{};
};

// libnice's agent with sockets of its own: the transport when ICE servers
// (STUN, TURN) or a relay-only policy are configured, or the shared socket is
// not asked for.
class NiceBackend final : public internal::TransportBackend {
 public:
  explicit NiceBackend(std::shared_ptr<NiceImpl> impl) : impl_(std::move(impl)) {}
  ~NiceBackend() override { Close(); }
  void OnStateChange(IceTransport::StateCallback cb) override;
  void OnLocalCandidate(IceTransport::CandidateCallback cb) override;
  void OnReceive(IceTransport::ReceiveCallback cb) override;
  void OnGatheringComplete(std::function<void()> cb) override;
  void SetRole(IceRole role) override;
  base::Error Gather() override;
  std::string local_ufrag() const override;
  std::string local_pwd() const override;
  std::vector<sdp::Candidate> LocalCandidates() const override;
  base::Error SetRemoteCredentials(std::string_view ufrag, std::string_view pwd) override;
  base::Error AddRemoteCandidate(const sdp::Candidate& candidate) override;
  std::string_view remote_ufrag() const override { return impl_->remote_ufrag; }
  void SetRemoteEndOfCandidates() override;
  base::Error Send(const uint8_t* data, size_t size) override;
  internal::AgentCore& core() override { return *impl_; }
  IceConnectionState state() const override;
  IceGatheringState gathering_state() const override;
  IceStats Stats() const override;
  bool released() const override;
  void Close() override;

 private:
  std::shared_ptr<NiceImpl> impl_;
};

base::Result<std::unique_ptr<internal::TransportBackend>> NewNiceBackend(loop::MediaLoop& loop, IceSettings settings) {

  std::optional<ServerUrl> stun;
  struct Relay {
    ServerUrl url;
    std::string ip;
    std::string username, credential;
  };
  std::vector<Relay> relays;
  for (const auto& server : settings.ice_servers) {
    for (const auto& text : server.urls) {
      auto url = ParseServerUrl(text);
      if (!url.ok()) return url.error();
      auto ip = ResolveHost(url->host);
      if (!ip.ok()) return base::Error::Wrap(fmt::format("ice server {}", text), ip.error());
      url->host = *ip;
      if (url->kind == ServerKind::kStun) {
        // The agent takes one STUN server; further ones add nothing new.
        if (!stun) stun = *url;
      } else {
        relays.push_back({*url, *ip, server.username, server.credential});
      }
    }
  }

  auto gathered = internal::GatherAddresses(settings);
  if (!gathered.ok()) return gathered.error();
  const std::vector<std::string> addresses = std::move(*gathered);

  auto impl = std::make_shared<NiceImpl>(loop, std::move(settings));
  const IceSettings& s = impl->settings;
  // Liveness of a connected pair is ours alone (IceSettings). libnice 0.1.21's
  // consent freshness fails a component about 10 s after its consent checks
  // (every 5 s or so) go unanswered, whatever the settings, and never brings
  // it back; "keepalive-conncheck" (on by default with consent freshness)
  // fails it after a keep-alive check of its own goes unanswered (about 50 s
  // when consent freshness is off). Both stay off; libnice then only sends
  // binding indications as keep-alives and still answers every check.
  auto flags = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_REGULAR_NOMINATION);
  NiceAgent* agent = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245, flags);
  impl->agent = agent;
  g_object_set(agent, "controlling-mode", s.role == IceRole::kControlling ? TRUE : FALSE, "ice-tcp", FALSE,
               "ice-udp", TRUE, "upnp", FALSE, "keepalive-conncheck", FALSE, nullptr);
  if (s.relay_only) g_object_set(agent, "force-relay", TRUE, nullptr);
  if (stun) g_object_set(agent, "stun-server", stun->host.c_str(), "stun-server-port", guint{stun->port}, nullptr);

  for (const auto& ip : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, ip.c_str()) || !nice_agent_add_local_address(agent, &addr)) {
      return base::Errorf("cannot use local address {}", ip);
    }
  }

  impl->stream_id = nice_agent_add_stream(agent, 1);
  if (impl->stream_id == 0) return base::Error::New("ice agent refused a stream");
  if (s.port_min != 0 || s.port_max != 0) {
    nice_agent_set_port_range(agent, impl->stream_id, kComponent, s.port_min, s.port_max);
  }
  for (const auto& r : relays) {
    NiceRelayType type = r.url.transport == RelayTransport::kUdp   ? NICE_RELAY_TYPE_TURN_UDP
                         : r.url.transport == RelayTransport::kTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                   : NICE_RELAY_TYPE_TURN_TLS;
    if (!nice_agent_set_relay_info(agent, impl->stream_id, kComponent, r.ip.c_str(), r.url.port, r.username.c_str(),
                                   r.credential.c_str(), type)) {
      return base::Errorf("turn server {}:{} refused", r.ip, r.url.port);
    }
  }

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent, impl->stream_id, &ufrag, &pwd)) {
    return base::Error::New("ice agent has no local credentials");
  }
  impl->ufrag = ufrag;
  impl->pwd = pwd;
  g_free(ufrag);
  g_free(pwd);

  NiceImpl* raw = impl.get();
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(NiceImpl::OnNewCandidate), raw);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(NiceImpl::OnGatheringDone), raw);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(NiceImpl::OnComponentState), raw);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(NiceImpl::OnSelectedPair), raw);
  return std::unique_ptr<internal::TransportBackend>(new NiceBackend(std::move(impl)));
}

void NiceBackend::OnStateChange(IceTransport::StateCallback cb) { impl_->on_state = std::move(cb); }
void NiceBackend::OnLocalCandidate(IceTransport::CandidateCallback cb) { impl_->on_candidate = std::move(cb); }
void NiceBackend::OnReceive(IceTransport::ReceiveCallback cb) { impl_->on_receive = std::move(cb); }

void NiceBackend::OnGatheringComplete(std::function<void()> cb) { impl_->OnGatheringComplete(std::move(cb)); }

base::Error NiceBackend::Gather() {
  auto& impl = *impl_;
  if (impl.closed_flag.load()) return base::Error::New("ice transport is closed");
  if (impl.gathering.load() != IceGatheringState::kNew) return base::Error::New("ice gathering already started");
  impl.gathering.store(IceGatheringState::kGathering);
  if (!nice_agent_attach_recv(impl.agent, impl.stream_id, kComponent, impl.loop.context(), &NiceImpl::OnReceive,
                              impl_.get())) {
    return base::Error::New("ice agent refused the receive callback");
  }
  if (!nice_agent_gather_candidates(impl.agent, impl.stream_id)) {
    impl.FinishGathering();
    if (impl.settings.port_min != 0 || impl.settings.port_max != 0) {
      return base::Errorf("gather candidates: no free UDP port in {}-{}", impl.settings.port_min,
                          impl.settings.port_max);
    }
    return base::Error::New("gather candidates: no host candidate could be allocated");
  }
  if (impl.gathering.load() != IceGatheringState::kComplete) {
    std::weak_ptr<NiceImpl> weak = impl_;
    impl.gathering_timer = impl.loop.PostDelayed(impl.settings.gathering_timeout, [weak] {
      if (auto self = weak.lock()) {
        self->gathering_timer = 0;
        self->FinishGathering();
      }
    });
  }
  return {};
}

std::string NiceBackend::local_ufrag() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ufrag;
}

std::string NiceBackend::local_pwd() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pwd;
}

std::vector<sdp::Candidate> NiceBackend::LocalCandidates() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local_candidates;
}

base::Error NiceBackend::SetRemoteCredentials(std::string_view ufrag, std::string_view pwd) {
  auto& impl = *impl_;
  if (impl.closed_flag.load()) return base::Error::New("ice transport is closed");
  if (auto err = internal::CheckRemoteCredentials(ufrag, pwd); err) return err;
  std::string u(ufrag), p(pwd);
  if (!nice_agent_set_remote_credentials(impl.agent, impl.stream_id, u.c_str(), p.c_str())) {
    return base::Error::New("ice agent refused the remote credentials");
  }
  impl.remote_ufrag = std::move(u);
  impl.remote_pwd = std::move(p);
  return {};
}

base::Error NiceBackend::AddRemoteCandidate(const sdp::Candidate& c) {
  auto& impl = *impl_;
  if (impl.closed_flag.load()) return base::Error::New("ice transport is closed");
  auto verdict = internal::CheckRemoteCandidate(c, impl.remote_ufrag);
  if (!verdict.ok()) return verdict.error();
  if (*verdict == internal::RemoteCandidateUse::kDrop) {
    impl.remote_dropped.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (*verdict == internal::RemoteCandidateUse::kMdns) {
    impl.remote_mdns.fetch_add(1, std::memory_order_relaxed);
    impl.settings.log.Debugf("ice: remote mDNS candidate {} ignored", c.address);
    return {};
  }
  NiceCandidateType type = c.type == "host"    ? NICE_CANDIDATE_TYPE_HOST
                           : c.type == "srflx" ? NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE
                           : c.type == "prflx" ? NICE_CANDIDATE_TYPE_PEER_REFLEXIVE
                                               : NICE_CANDIDATE_TYPE_RELAYED;

  NiceCandidate* nc = nice_candidate_new(type);
  nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  nc->stream_id = impl.stream_id;
  nc->component_id = kComponent;
  nc->priority = c.priority;
  g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  nice_address_set_from_string(&nc->addr, c.address.c_str());
  nice_address_set_port(&nc->addr, c.port);
  if (c.related_address && IsIpLiteral(*c.related_address)) {
    nice_address_set_from_string(&nc->base_addr, c.related_address->c_str());
    nice_address_set_port(&nc->base_addr, c.related_port.value_or(0));
  }
  GSList* list = g_slist_append(nullptr, nc);
  int added = nice_agent_set_remote_candidates(impl.agent, impl.stream_id, kComponent, list);
  g_slist_free(list);
  nice_candidate_free(nc);
  if (added < 0) return base::Error::New("ice agent refused the remote candidate");
  return {};
}

void NiceBackend::SetRole(IceRole role) {
  auto& impl = *impl_;
  if (impl.closed_flag.load() || impl.settings.role == role) return;
  impl.settings.role = role;
  g_object_set(impl.agent, "controlling-mode", role == IceRole::kControlling ? TRUE : FALSE, nullptr);
}

void NiceBackend::SetRemoteEndOfCandidates() {
  auto& impl = *impl_;
  if (impl.closed_flag.load() || impl.remote_done) return;
  impl.remote_done = true;
  nice_agent_peer_candidate_gathering_done(impl.agent, impl.stream_id);
}

base::Error NiceBackend::Send(const uint8_t* data, size_t size) {
  auto& impl = *impl_;
  if (!impl.Sendable()) return ErrNotConnected;
  if (impl.batch_out.attached() && impl.loop.IsCurrent() && size > loop::UdpSendBatch::kSlotSize) {
    // Larger than a batch slot (no media datagram is): it goes alone, after
    // what the connection queued before it.
    impl.batch_out.Flush();
  } else if (impl.batch_out.attached() && impl.loop.IsCurrent()) {
    if (!impl.batch_out.Queue(data, size)) {
      impl.send_errors.fetch_add(1, std::memory_order_relaxed);
      return ErrSendFailed;
    }
    impl.CountSent(size);
    return {};
  }
  gint sent = nice_agent_send(impl.agent, impl.stream_id, kComponent, static_cast<guint>(size),
                              reinterpret_cast<const gchar*>(data));
  if (sent < 0 || static_cast<size_t>(sent) != size) {
    impl.send_errors.fetch_add(1, std::memory_order_relaxed);
    return ErrSendFailed;
  }
  impl.CountSent(size);
  return {};
}

IceConnectionState NiceBackend::state() const { return impl_->state.load(); }
IceGatheringState NiceBackend::gathering_state() const { return impl_->gathering.load(); }

IceStats NiceBackend::Stats() const { return impl_->Stats(); }

bool NiceBackend::released() const { return impl_->released.load(); }

void NiceBackend::Close() {
  // libnice is released in the teardown (TURN allocations in close_async).
  internal::CloseOnLoop(impl_);
}

base::Result<std::unique_ptr<IceTransport>> NewIceTransport(loop::MediaLoop& loop, IceSettings settings) {
  if (settings.port_max < settings.port_min) return ErrInvalidPort;
  // Our agent serves direct UDP; servers and relay policies need libnice's.
  const bool shared = settings.shared_socket && settings.ice_servers.empty() && !settings.relay_only;
  auto backend = shared ? internal::NewMuxBackend(loop, std::move(settings)) : NewNiceBackend(loop, std::move(settings));
  if (!backend.ok()) return backend.error();
  return std::unique_ptr<IceTransport>(new IceTransport(std::move(*backend)));
}

IceTransport::IceTransport(std::unique_ptr<internal::TransportBackend> backend)
    : backend_(std::move(backend)), core_(backend_->core()) {}

IceTransport::~IceTransport() { backend_->Close(); }

void IceTransport::OnStateChange(StateCallback cb) { backend_->OnStateChange(std::move(cb)); }
void IceTransport::OnLocalCandidate(CandidateCallback cb) { backend_->OnLocalCandidate(std::move(cb)); }
void IceTransport::OnReceive(ReceiveCallback cb) { backend_->OnReceive(std::move(cb)); }
void IceTransport::OnGatheringComplete(std::function<void()> cb) { backend_->OnGatheringComplete(std::move(cb)); }
void IceTransport::SetRole(IceRole role) { backend_->SetRole(role); }
base::Error IceTransport::Gather() { return backend_->Gather(); }
std::string IceTransport::local_ufrag() const { return backend_->local_ufrag(); }
std::string IceTransport::local_pwd() const { return backend_->local_pwd(); }
std::vector<sdp::Candidate> IceTransport::LocalCandidates() const { return backend_->LocalCandidates(); }
base::Error IceTransport::SetRemoteCredentials(std::string_view ufrag, std::string_view pwd) {
  return backend_->SetRemoteCredentials(ufrag, pwd);
}
base::Error IceTransport::CheckRemoteCredentials(std::string_view ufrag, std::string_view pwd) {
  return internal::CheckRemoteCredentials(ufrag, pwd);
}
base::Error IceTransport::AddRemoteCandidate(const sdp::Candidate& candidate) {
  return backend_->AddRemoteCandidate(candidate);
}
void IceTransport::SetRemoteEndOfCandidates() { backend_->SetRemoteEndOfCandidates(); }
base::Error IceTransport::Send(const uint8_t* data, size_t size) { return backend_->Send(data, size); }
std::span<uint8_t> IceTransport::ReserveDatagram() { return core_.ReserveDatagram(); }
void IceTransport::CommitDatagram(size_t size) { core_.CommitDatagram(size); }
IceConnectionState IceTransport::state() const { return backend_->state(); }
IceGatheringState IceTransport::gathering_state() const { return backend_->gathering_state(); }
IceStats IceTransport::Stats() const { return backend_->Stats(); }
bool IceTransport::released() const { return backend_->released(); }
void IceTransport::Close() { backend_->Close(); }

base::Error IceTransport::AddRemoteCandidate(const CandidateInit& init) {
  if (init.end_of_candidates()) {
    SetRemoteEndOfCandidates();
    return {};
  }
  if (init.username_fragment && !backend_->remote_ufrag().empty() && *init.username_fragment != backend_->remote_ufrag()) {
    return base::Errorf("candidate for ufrag {:?}, remote ufrag is {:?}", *init.username_fragment,
                        backend_->remote_ufrag());
  }
  auto c = sdp::ParseCandidateLine(init.candidate);
  if (!c.ok()) return c.error();
  return AddRemoteCandidate(*c);
}

}  // namespace ice
