#pragma once

// The "direct" media connector: plain UDP to the hub, no ICE, no encryption.
// The hub's mixed messages arrive on a listening socket whose port comes from
// the process-wide pool of internal ports; publishers' packets leave on a
// socket connected to the hub's media address. The listening socket is read
// on a media loop that every event's connector shares, so that the process
// has no thread per event.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "audiohub/pkg/tools/udp.h"
#include "audiohub/pkg/udpconnectors/connector.h"
#include "logger/logger.h"
#include "loop/media_loop.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "tools/pkg/portgetter/port_getter.h"

namespace udpconnectors {

// Hub datagrams are read up to this size; a longer one is cut to it.
inline constexpr size_t kMaxHubDatagram = 10240;

// The reader's answer to read errors: it stops watching the socket and waits
// before each retry, the
// first wait kReadRetryFirst and each next one twice as long up to
// kReadRetryMax, and after kReadErrorsToStop failures in a row it stops the
// connector, which the link's ping then reports as a dead hub.
inline constexpr base::Duration kReadRetryFirst = std::chrono::milliseconds(5);
inline constexpr base::Duration kReadRetryMax = std::chrono::milliseconds(500);
inline constexpr int kReadErrorsToStop = 8;

class DirectUDPOfferer final : public ConnectorBase,
                               public std::enable_shared_from_this<DirectUDPOfferer>,
                               private loop::FdWatch {
 public:
  ~DirectUDPOfferer() override;

  // Connects the writing socket to the hub's media address ("ip:port"); only
  // datagrams from that IP, from any of its ports, are read from then on.
  base::Error InitConnToAudiohub(const std::string& address);

  // Fails with "nil writerToAnswerer" before InitConnToAudiohub.
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override;
  void Stop() override;

  int port() const { return portListenerFromAnswerer_; }
  // Counters, for tests and metrics.
  uint64_t DatagramsRead() const { return datagrams_.load(std::memory_order_relaxed); }
  uint64_t ForeignDatagrams() const { return foreign_.load(std::memory_order_relaxed); }
  uint64_t ReadErrors() const { return read_errors_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<std::shared_ptr<DirectUDPOfferer>> CreateDirectUDPOfferer(const logger::Logger&,
                                                                                portgetter::FreePortGetter&,
                                                                                loop::MediaLoop&, base::Scheduler&);
  DirectUDPOfferer(const logger::Logger& logger, portgetter::FreePortGetter& portGetter, loop::MediaLoop& loop,
                   base::Scheduler& scheduler);

  // Loop only. Watches the socket (at the start and after a retry wait)
  // unless the connector stopped meanwhile.
  void StartReading();
  // A batch of datagrams per turn, so that a flood leaves the loop's other
  // work its turns.
  void OnReadable() override;
  void OnReadError(int error);
  void StopWatching();
  // Loop only, once, after Stop: the watch, a retry timer and the socket go.
  void Teardown();
  bool FromHub(const sockaddr_storage& from) const;

  logger::Logger logger_;
  portgetter::FreePortGetter& portGetter_;
  loop::MediaLoop& loop_;
  base::Scheduler& scheduler_;
  tools::UDPSocket listenerFromAnswerer_;
  int portListenerFromAnswerer_ = -1;
  std::atomic<bool> stopping_{false};

  // Loop only. The connector keeps itself while it reads or waits to retry;
  // Teardown lets go.
  std::shared_ptr<DirectUDPOfferer> keep_;
  bool watching_ = false;
  std::optional<base::TimerId> retry_;
  int streak_ = 0;
  uint64_t bad_messages_ = 0;
  // One buffer for the reader's life: a message is dispatched, and its
  // payload copied to a pooled buffer, before the next datagram is read.
  std::unique_ptr<uint8_t[]> buf_;

  // Set once by InitConnToAudiohub, before hub_known_ is released.
  tools::UDPSocket writerToAnswerer_;
  std::atomic<int> writer_fd_{-1};
  std::mutex init_mu_;
  sockaddr_storage hub_{};
  std::atomic<bool> hub_known_{false};

  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> foreign_{0};
  std::atomic<uint64_t> read_errors_{0};
};

// Takes a port from the pool, listens on it on all local addresses and
// starts reading it on `loop`. Retry waits after read errors run on
// `scheduler` (the loop itself in the server).
base::Result<std::shared_ptr<DirectUDPOfferer>> CreateDirectUDPOfferer(const logger::Logger& logger,
                                                                       portgetter::FreePortGetter& portGetter,
                                                                       loop::MediaLoop& loop,
                                                                       base::Scheduler& scheduler);

}  // namespace udpconnectors
