#include "audiohub/pkg/udpconnectors/direct_udp_offerer.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "audiohub/pkg/udpconnectors/mixed.h"
#include "rtp/errors.h"

namespace udpconnectors {
namespace {

// An address's IP as an IPv6 address (IPv4 mapped), so that the listening
// socket's view of a sender and the dialled address compare. The port is
// left out: the hub sends its mixes from a socket other than the one it
// listens on, as we do.
struct HostIP {
  std::array<uint8_t, 16> ip{};
  bool ok = false;
  bool operator==(const HostIP&) const = default;
};

HostIP NormalizeIP(const sockaddr_storage& a) {
  HostIP e;
  if (a.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(e.ip.data(), &s.sin6_addr, 16);
    e.ok = true;
  } else if (a.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(a);
    e.ip[10] = 0xFF;
    e.ip[11] = 0xFF;
    std::memcpy(e.ip.data() + 12, &s.sin_addr, 4);
    e.ok = true;
  }
  return e;
}

// Ports tried, one after another, when each is bound by someone else
// between the pool's probe and our bind.
constexpr int kListenAttempts = 8;

const base::Error& ErrNilWriter() {
  static const base::Error e = base::Error::New("nil writerToAnswerer");
  return e;
}

}  // namespace

DirectUDPOfferer::DirectUDPOfferer(const logger::Logger& logger, portgetter::FreePortGetter& portGetter,
                                   loop::MediaLoop& loop, base::Scheduler& scheduler)
    : logger_(logger.Named("directUDPOfferer")),
      portGetter_(portGetter),
      loop_(loop),
      scheduler_(scheduler),
      buf_(std::make_unique<uint8_t[]>(kMaxHubDatagram)) {}

DirectUDPOfferer::~DirectUDPOfferer() = default;

base::Result<std::shared_ptr<DirectUDPOfferer>> CreateDirectUDPOfferer(const logger::Logger& logger,
                                                                       portgetter::FreePortGetter& portGetter,
                                                                       loop::MediaLoop& loop,
                                                                       base::Scheduler& scheduler) {
  std::shared_ptr<DirectUDPOfferer> c(new DirectUDPOfferer(logger, portGetter, loop, scheduler));
  // The pool's probe holds nothing open, so another process (or another
  // pool) can bind the port before we do. Such a port is skipped: it stays
  // taken from the pool until the search ends, so that the next candidate
  // is a different one.
  std::vector<int> lost;
  base::Error err;
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    auto port = portGetter.GetFreePort();
    if (!port.ok()) {
      err = port.error();
      break;
    }
    auto listener = tools::ListenUDP(*port);
    if (listener.ok()) {
      c->portListenerFromAnswerer_ = *port;
      c->listenerFromAnswerer_ = std::move(*listener);
      break;
    }
    lost.push_back(*port);
    err = listener.error();
  }
  for (int port : lost) portGetter.DeletePort(port);
  if (!c->listenerFromAnswerer_) {
    c->Stop();
    return err;
  }
  loop.Post([c] { c->StartReading(); });
  return c;
}

base::Error DirectUDPOfferer::InitConnToAudiohub(const std::string& address) {
  std::lock_guard lock(init_mu_);
  if (writer_fd_.load(std::memory_order_acquire) >= 0) return base::Error::New("writerToAnswerer already set");
  auto dial = tools::CreateDialUDPConnection(address);
  if (!dial.ok()) return dial.error();
  socklen_t len = sizeof(hub_);
  if (::getpeername(dial->fd(), reinterpret_cast<sockaddr*>(&hub_), &len) != 0)
    return base::Errorf("getpeername: {}", std::strerror(errno));
  writerToAnswerer_ = std::move(*dial);
  writer_fd_.store(writerToAnswerer_.fd(), std::memory_order_release);
  hub_known_.store(true, std::memory_order_release);
  return {};
}

bool DirectUDPOfferer::FromHub(const sockaddr_storage& from) const {
  if (!hub_known_.load(std::memory_order_acquire)) return false;
  const HostIP hub = NormalizeIP(hub_);
  return hub.ok && NormalizeIP(from) == hub;
}

base::Error DirectUDPOfferer::WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) {
  if (IsStopped()) return ErrConnectorStopped();
  const int fd = writer_fd_.load(std::memory_order_acquire);
  if (fd < 0) return ErrNilWriter();
  std::array<uint8_t, rtp::kPacketBufferSize> buf;
  const size_t header_size = header.MarshalSize();
  if (header_size + payload.size() > buf.size()) return rtp::ErrPayloadTooLarge();
  auto n = header.MarshalTo(buf);
  if (!n.ok()) return n.error();
  if (!payload.empty()) std::memcpy(buf.data() + *n, payload.data(), payload.size());
  if (::send(fd, buf.data(), *n + payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
    return base::Errorf("write udp: {}", std::strerror(errno));
  return {};
}

void DirectUDPOfferer::Stop() {
  if (!MarkStopped()) return;
  stopping_.store(true, std::memory_order_release);
  if (portListenerFromAnswerer_ >= 0) portGetter_.DeletePort(portListenerFromAnswerer_);
  // The socket is the loop's to close. The teardown runs when the deferred
  // task lets go of it: after it ran, or when a loop that stops drops it (its
  // thread has ended then), so that the connector's hold on itself always
  // ends. A connector whose Create failed was never read.
  if (auto self = weak_from_this().lock()) {
    struct TeardownWhenReleased {
      explicit TeardownWhenReleased(std::shared_ptr<DirectUDPOfferer> s) : self(std::move(s)) {}
      TeardownWhenReleased(const TeardownWhenReleased&) = delete;
      TeardownWhenReleased& operator=(const TeardownWhenReleased&) = delete;
      ~TeardownWhenReleased() { self->Teardown(); }
      const std::shared_ptr<DirectUDPOfferer> self;
    };
    loop_.Defer([t = std::make_shared<TeardownWhenReleased>(std::move(self))] {});
  }
  logger_.Infof("DirectUDPOfferer stopped");
}

void DirectUDPOfferer::StopWatching() {
  if (watching_) loop_.Unwatch(*this);
  watching_ = false;
}

void DirectUDPOfferer::Teardown() {
  StopWatching();
  if (retry_) scheduler_.Cancel(*retry_);
  retry_.reset();
  listenerFromAnswerer_.Close();
  keep_.reset();  // the caller's task holds one more
}

void DirectUDPOfferer::StartReading() {
  retry_.reset();
  if (stopping_.load(std::memory_order_acquire) || watching_) return;
  if (auto err = loop_.Watch(listenerFromAnswerer_.fd(), *this)) {
    logger_.Warnf("error read from listenerFromAnswerer err={}", err.message());
    Stop();
    return;
  }
  watching_ = true;
  keep_ = shared_from_this();
}

void DirectUDPOfferer::OnReadable() {
  for (int k = 0; k < 64; ++k) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(listenerFromAnswerer_.fd(), buf_.get(), kMaxHubDatagram, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      OnReadError(errno);
      return;
    }
    streak_ = 0;
    datagrams_.fetch_add(1, std::memory_order_relaxed);
    if (!FromHub(from)) {
      foreign_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (auto err = ProcessMsgFromAudiohub(*this, logger_, {buf_.get(), static_cast<size_t>(n)})) {
      if (std::has_single_bit(++bad_messages_)) logger_.Warnw(err.message(), "dropped", bad_messages_);
    }
  }
  // More may wait: the descriptor is still readable, and the next turn reads on.
}

void DirectUDPOfferer::OnReadError(int error) {
  if (stopping_.load(std::memory_order_acquire)) return;
  read_errors_.fetch_add(1, std::memory_order_relaxed);
  if (++streak_ == 1) logger_.Warnf("error read from listenerFromAnswerer err={}", std::strerror(error));
  // A socket that keeps failing stays readable: it is left alone until the
  // wait is over, never retried in a tight loop.
  StopWatching();
  if (streak_ >= kReadErrorsToStop) {
    Stop();
    return;
  }
  const auto delay = std::min<base::Duration>(kReadRetryFirst * (int64_t{1} << (streak_ - 1)), kReadRetryMax);
  std::weak_ptr<DirectUDPOfferer> weak = weak_from_this();
  retry_ = scheduler_.PostDelayed(delay, [weak] {
    if (auto self = weak.lock()) self->loop_.Post([self] { self->StartReading(); });
  });
}

}  // namespace udpconnectors
