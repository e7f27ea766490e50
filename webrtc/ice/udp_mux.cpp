#include "webrtc/ice/udp_mux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "pkg/base/random.h"

namespace ice {

namespace {

struct MuxSource {
  GSource base;
  UdpMux* mux;
};

// The muxes of every loop, found again by loop and options. Only set-up takes
// this lock; the loop keeps each mux alive (Adopt), the list only remembers.
struct Registry {
  struct Entry {
    uint64_t loop_id;
    UdpMux::Options options;
    std::weak_ptr<UdpMux> mux;
  };
  std::mutex mu;
  std::vector<Entry> entries;
};

Registry& TheRegistry() {
  static auto* r = new Registry;
  return *r;
}

bool SameOptions(const UdpMux::Options& a, const UdpMux::Options& b) {
  return a.ip == b.ip && a.port_min == b.port_min && a.port_max == b.port_max;
}

base::Result<int> BindSocket(const SocketAddress& local, const UdpMux::Options& o, SocketAddress& bound) {
  int fd = socket(local.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("udp socket: {}", std::strerror(errno));
  if (local.family == AF_INET6) {
    int on = 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  if (o.receive_buffer > 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof(int));
  if (o.send_buffer > 0) (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.send_buffer, sizeof(int));
  auto try_port = [&](uint16_t port) {
    SocketAddress a = local;
    a.port = port;
    sockaddr_storage ss;
    socklen_t len = a.ToSockaddr(ss);
    return bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  };
  bool ok = false;
  if (o.port_min == 0 && o.port_max == 0) {
    ok = try_port(0);
  } else {
    // From a random point of the range, so that processes sharing it spread.
    const uint32_t span = uint32_t{o.port_max} - o.port_min + 1;
    const uint32_t start = base::RandomUint32In(0, span - 1);
    for (uint32_t i = 0; i < span && !ok; i++) ok = try_port(static_cast<uint16_t>(o.port_min + (start + i) % span));
  }
  if (!ok) {
    close(fd);
    if (o.port_min != 0 || o.port_max != 0) {
      return base::Errorf("gather candidates: no free UDP port in {}-{}", o.port_min, o.port_max);
    }
    return base::Errorf("bind {}: {}", o.ip, std::strerror(errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto got = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  bound = local;
  if (got) bound.port = got->port;
  return fd;
}

}  // namespace

struct UdpMux::Storage {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage from[kBatch];
  uint8_t buf[kBatch][kBufferSize];
  // The last read's datagrams, and the first of them not yet delivered.
  size_t count = 0;
  size_t next = 0;
};

base::Result<std::shared_ptr<UdpMux>> UdpMux::Bound(loop::MediaLoop& loop, const Options& options) {
  if (options.port_max < options.port_min) return base::Error::New("invalid port");
  auto local = SocketAddress::Parse(options.ip, 0);
  if (!local) return base::Errorf("local address {:?} is not an IP address", options.ip);
  SocketAddress bound;
  auto fd = BindSocket(*local, options, bound);
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<UdpMux>(new UdpMux(loop, *fd, bound));
}

base::Result<std::shared_ptr<UdpMux>> UdpMux::Open(loop::MediaLoop& loop, const Options& options) {
  auto mux = Bound(loop, options);
  if (!mux.ok()) return mux.error();
  static GSourceFuncs funcs = {nullptr, nullptr, &UdpMux::Dispatch, nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(MuxSource));
  reinterpret_cast<MuxSource*>(source)->mux = mux->get();
  g_source_add_unix_fd(source, (*mux)->fd_, G_IO_IN);
  // Around the dispatch of a source that may not recurse, GLib takes its
  // descriptors out of the poll set and puts them back, waking its own context
  // each time and costing a second turn per wake-up. Nothing dispatches the
  // loop's context from inside ReadAll, so letting the source recurse is safe.
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, loop.context());
  (*mux)->source_ = source;
  return mux;
}

base::Result<std::shared_ptr<UdpMux>> UdpMux::OpenOwn(loop::MediaLoop& loop, const Options& options) {
  return Bound(loop, options);
}

base::Result<std::shared_ptr<UdpMux>> UdpMux::ForLoop(loop::MediaLoop& loop, const Options& options) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.entries, [](const Registry::Entry& e) { return e.mux.expired(); });
  for (const auto& e : r.entries) {
    if (e.loop_id != loop.id() || !SameOptions(e.options, options)) continue;
    if (auto mux = e.mux.lock()) return mux;
  }
  auto mux = Open(loop, options);
  if (!mux.ok()) return mux.error();
  r.entries.push_back({loop.id(), options, *mux});
  loop.Adopt(*mux);
  return *mux;
}

UdpMux::UdpMux(loop::MediaLoop& loop, int fd, SocketAddress local)
    : loop_(loop), fd_(fd), local_(local), watcher_(*this) {}

UdpMux::~UdpMux() {
  // The loop's context may be gone already (the loop lets go of its muxes
  // last); a source it destroyed is only unreferenced here.
  if (source_ != nullptr) {
    if (!g_source_is_destroyed(source_)) g_source_destroy(source_);
    g_source_unref(source_);
  }
  // A watched socket's sinks unregister on the loop before it goes; this is
  // for one let go with a sink still in (a loop that has ended, a failed set-up).
  if (watching_) loop_.Unwatch(watcher_);
  close(fd_);
}

gboolean UdpMux::Dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<MuxSource*>(source)->mux->ReadAll();
  return G_SOURCE_CONTINUE;
}

void UdpMux::ReadAll() {
  if (!storage_) {
    // The headers point at their buffers once; a read only gives back the
    // address room of those it filled.
    storage_ = std::make_unique<Storage>();
    for (size_t i = 0; i < kBatch; i++) {
      storage_->iovs[i] = {storage_->buf[i], kBufferSize};
      msghdr& h = storage_->msgs[i].msg_hdr;
      h = {};
      h.msg_name = &storage_->from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &storage_->iovs[i];
      h.msg_iovlen = 1;
    }
  }
  Storage& s = *storage_;
  // Bounded per turn, so that a flood on the socket leaves the loop its other
  // work; so is the time it takes, since one datagram (a publisher's packet)
  // may be forwarded to hundreds of subscribers on this loop: reading stops
  // after a slice of the loop's time, or once a posted task waits. Datagrams
  // read but not yet delivered then go first in the next turn, which the
  // source's ready time, or the loop for a watched socket, asks for (the
  // socket may have nothing more).
  if (s.next < s.count && source_ != nullptr) g_source_set_ready_time(source_, -1);
  const base::Clock& clock = loop_.clock();
  const base::TimePoint start = clock.Now();
  for (int round = 0; round < 8; round++) {
    if (s.next == s.count) {
      for (size_t i = 0; i < s.count; i++) s.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      int n = recvmmsg(fd_, s.msgs, kBatch, MSG_DONTWAIT, nullptr);
      calls_.fetch_add(1, std::memory_order_relaxed);
      if (n <= 0) return;  // EAGAIN (drained), or an error the next turn sees again
      received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      s.count = static_cast<size_t>(n);
      s.next = 0;
    }
    while (s.next < s.count) {
      const size_t i = s.next++;
      const msghdr& h = s.msgs[i].msg_hdr;
      // Truncated datagrams are larger than any we speak.
      if (h.msg_flags & MSG_TRUNC) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto from = SocketAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&s.from[i]), h.msg_namelen);
      if (!from) continue;
      Deliver(*from, s.buf[i], s.msgs[i].msg_len);
      if (loop_.TasksWaiting() || clock.Now() - start >= loop::MediaLoop::kTurnSlice) {
        if (s.next < s.count) {
          if (source_ != nullptr) {
            g_source_set_ready_time(source_, 0);
          } else {
            loop_.RunAgain(watcher_);
          }
        }
        return;
      }
    }
    if (s.count < kBatch) return;
  }
}

void UdpMux::Deliver(const SocketAddress& from, const uint8_t* data, size_t size) {
  if (auto it = by_address_.find(from); it != by_address_.end()) {
    it->second->OnMuxDatagram(*this, from, data, size);
    return;
  }
  if (!stun::LooksLikeStun(data, size)) {
    unknown_address_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stun::Message m;
  if (stun::Parse(data, size, m) != stun::ParseStatus::kOk) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (m.type != stun::kBindingRequest || !m.username) {
    unknown_address_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string_view ufrag = m.username->substr(0, m.username->find(':'));
  auto it = by_ufrag_.find(ufrag);
  if (it == by_ufrag_.end()) {
    unknown_ufrag_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!it->second->OnMuxUnknownRequest(*this, from, m)) unauthenticated_.fetch_add(1, std::memory_order_relaxed);
}

bool UdpMux::Bind(const SocketAddress& remote, UdpMuxSink* sink) {
  auto [it, inserted] = by_address_.emplace(remote, sink);
  if (inserted) {
    if (WatchWhileUsed()) return true;
    by_address_.erase(it);
    return false;
  }
  if (it->second == sink) return true;
  conflicts_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool UdpMux::RegisterUfrag(std::string_view ufrag, UdpMuxSink* sink) {
  auto [it, inserted] = by_ufrag_.emplace(std::string(ufrag), sink);
  if (inserted) {
    if (WatchWhileUsed()) return true;
    by_ufrag_.erase(it);
    return false;
  }
  return it->second == sink;
}

void UdpMux::Unregister(UdpMuxSink* sink) {
  std::erase_if(by_address_, [sink](const auto& e) { return e.second == sink; });
  std::erase_if(by_ufrag_, [sink](const auto& e) { return e.second == sink; });
  WatchWhileUsed();
}

bool UdpMux::WatchWhileUsed() {
  if (source_ != nullptr) return true;  // the shared socket's own source reads it
  const bool used = !by_address_.empty() || !by_ufrag_.empty();
  if (used == watching_) return true;
  if (!used) {
    loop_.Unwatch(watcher_);
    watching_ = false;
    return true;
  }
  if (loop_.Watch(fd_, watcher_)) return false;
  watching_ = true;
  return true;
}

bool UdpMux::SendTo(const SocketAddress& to, const uint8_t* data, size_t size) {
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(ss);
  if (len == 0) return false;
  return sendto(fd_, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) == static_cast<ssize_t>(size);
}

UdpMuxStats UdpMux::Stats() const {
  UdpMuxStats s;
  s.datagrams_received = received_.load(std::memory_order_relaxed);
  s.receive_calls = calls_.load(std::memory_order_relaxed);
  s.dropped_unknown_address = unknown_address_.load(std::memory_order_relaxed);
  s.dropped_malformed = malformed_.load(std::memory_order_relaxed);
  s.dropped_unknown_ufrag = unknown_ufrag_.load(std::memory_order_relaxed);
  s.dropped_unauthenticated = unauthenticated_.load(std::memory_order_relaxed);
  s.address_conflicts = conflicts_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace ice
