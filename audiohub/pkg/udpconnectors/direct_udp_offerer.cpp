#include "audiohub/pkg/udpconnectors/direct_udp_offerer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <thread>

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

const base::Error& ErrNilWriter() {
  static const base::Error e = base::Error::New("nil writerToAnswerer");
  return e;
}

}  // namespace

DirectUDPOfferer::DirectUDPOfferer(const logger::Logger& logger, portgetter::FreePortGetter& portGetter,
                                   base::Scheduler& scheduler)
    : logger_(logger.Named("directUDPOfferer")), portGetter_(portGetter), scheduler_(scheduler) {}

DirectUDPOfferer::~DirectUDPOfferer() = default;

base::Result<std::shared_ptr<DirectUDPOfferer>> CreateDirectUDPOfferer(const logger::Logger& logger,
                                                                       portgetter::FreePortGetter& portGetter,
                                                                       base::Scheduler& scheduler) {
  std::shared_ptr<DirectUDPOfferer> c(new DirectUDPOfferer(logger, portGetter, scheduler));
  auto port = portGetter.GetFreePort();
  if (!port.ok()) {
    c->Stop();
    return port.error();
  }
  c->portListenerFromAnswerer_ = *port;
  auto listener = tools::ListenUDP(*port);
  if (!listener.ok()) {
    c->Stop();
    return listener.error();
  }
  c->listenerFromAnswerer_ = std::move(*listener);
  c->wake_ = tools::UDPSocket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake_) {
    c->Stop();
    return base::Errorf("eventfd: {}", std::strerror(errno));
  }
  // The reader owns a reference until it ends, which Stop brings about
  // without waiting for it.
  std::thread([c] { c->ReadLoop(); }).detach();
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
  Wake();
  logger_.Infof("DirectUDPOfferer stopped");
}

void DirectUDPOfferer::Wake() {
  if (!wake_) return;
  uint64_t one = 1;
  (void)!::write(wake_.fd(), &one, sizeof(one));
}

bool DirectUDPOfferer::WaitBeforeRetry(base::Duration delay) {
  retry_due_.store(false, std::memory_order_release);
  std::weak_ptr<DirectUDPOfferer> weak = weak_from_this();
  const base::TimerId timer = scheduler_.PostDelayed(delay, [weak] {
    if (auto self = weak.lock()) {
      self->retry_due_.store(true, std::memory_order_release);
      self->Wake();
    }
  });
  pollfd p{wake_.fd(), POLLIN, 0};
  for (;;) {
    if (stopping_.load(std::memory_order_acquire)) {
      scheduler_.Cancel(timer);
      return false;
    }
    if (retry_due_.load(std::memory_order_acquire)) return true;
    if (::poll(&p, 1, -1) > 0) {
      uint64_t v;
      (void)!::read(wake_.fd(), &v, sizeof(v));
    }
  }
}

void DirectUDPOfferer::ReadLoop() {
  // One buffer for the reader's life: a message is dispatched, and its
  // payload copied to a pooled buffer, before the next datagram is read.
  auto buf = std::make_unique<uint8_t[]>(kMaxHubDatagram);
  pollfd fds[2] = {{listenerFromAnswerer_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  int streak = 0;
  uint64_t bad_messages = 0;
  while (!stopping_.load(std::memory_order_acquire)) {
    fds[0].revents = fds[1].revents = 0;
    int error = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = errno;
    }
    if (fds[1].revents != 0) {
      uint64_t v;
      (void)!::read(wake_.fd(), &v, sizeof(v));
      continue;  // the loop condition sees a Stop
    }
    // A batch per wake-up, so that a flood cannot starve the Stop check.
    for (int k = 0; error == 0 && fds[0].revents != 0 && k < 64; ++k) {
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(listenerFromAnswerer_.fd(), buf.get(), kMaxHubDatagram, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      streak = 0;
      datagrams_.fetch_add(1, std::memory_order_relaxed);
      if (!FromHub(from)) {
        foreign_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (auto err = ProcessMsgFromAudiohub(*this, logger_, {buf.get(), static_cast<size_t>(n)})) {
        if (std::has_single_bit(++bad_messages)) logger_.Warnw(err.message(), "dropped", bad_messages);
      }
    }
    if (error == 0) continue;
    if (stopping_.load(std::memory_order_acquire)) break;
    read_errors_.fetch_add(1, std::memory_order_relaxed);
    if (++streak == 1) logger_.Warnf("error read from listenerFromAnswerer err={}", std::strerror(error));
    if (streak >= kReadErrorsToStop) {
      Stop();
      break;
    }
    const auto delay = std::min<base::Duration>(kReadRetryFirst * (int64_t{1} << (streak - 1)), kReadRetryMax);
    if (!WaitBeforeRetry(delay)) break;
  }
  listenerFromAnswerer_.Close();
}

}  // namespace udpconnectors
