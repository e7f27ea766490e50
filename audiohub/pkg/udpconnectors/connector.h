#pragma once

// The contracts between an event's audio-hub link, its media connectors and
// the listeners' sinks, plus what every connector shares: the writer map
// keyed by mix SSRC, the done signal and the inner ID.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audiohub/pkg/tools/done_signal.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "rtp/rtp_packet.h"

namespace udpconnectors {

// Writer is one listener's sink for its mix.
class Writer {
 public:
  virtual ~Writer() = default;
  // Closed when the writer stops; its registrations then leave every map.
  virtual std::shared_ptr<tools::DoneSignal> Done() const = 0;
  // Unique for every writer instance.
  virtual const std::string& InnerID() const = 0;
  // One packet of the mix. Called on the connector's receive thread, one
  // packet at a time in the hub's order, so it must not block; the writer may
  // rewrite the header (sequence number, timestamp) but only reads the
  // payload, which other listeners' packets share.
  virtual base::Error WriteRTP(rtp::Packet& packet) = 0;
};

using WriterEntry = std::pair<uint32_t, std::shared_ptr<Writer>>;

// UDPConnector is the media side of an event's link to its audio hub.
class UDPConnector {
 public:
  virtual ~UDPConnector() = default;
  // Registers a listener's sink for its mix SSRC, replacing any other; fails
  // with "already done" on a stopped connector.
  virtual base::Error AddRemoteWriter(uint32_t ssrc, std::shared_ptr<Writer> writer) = 0;
  virtual std::shared_ptr<tools::DoneSignal> Done() const = 0;
  // Fails with "dosn't exist" for an SSRC without a writer.
  virtual base::Result<std::shared_ptr<Writer>> GetRemoteWriter(uint32_t ssrc) const = 0;
  // A random UUID, fresh for every connector.
  virtual const std::string& InnerID() const = 0;
  virtual bool IsStopped() const = 0;
  // Tears the connector down; runs once, never waits for the connector's own
  // threads.
  virtual void Stop() = 0;
  // Sends one RTP packet to the hub. Safe from any thread.
  virtual base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) = 0;
  // The registered writers that have not stopped, for carrying them over to
  // the next connector when the link is rebuilt.
  virtual std::vector<WriterEntry> LiveRemoteWriters() const = 0;
};

const base::Error& ErrAlreadyDone();       // "already done"
const base::Error& ErrWriterNotExist();    // "dosn't exist"
const base::Error& ErrConnectorStopped();  // a write after Stop

// ConnectorBase keeps what both connectors share. Subclasses implement Stop
// (calling MarkStopped first) and WriteRTP.
class ConnectorBase : public UDPConnector {
 public:
  ConnectorBase();
  ~ConnectorBase() override;

  base::Error AddRemoteWriter(uint32_t ssrc, std::shared_ptr<Writer> writer) override;
  std::shared_ptr<tools::DoneSignal> Done() const override { return done_; }
  base::Result<std::shared_ptr<Writer>> GetRemoteWriter(uint32_t ssrc) const override;
  const std::string& InnerID() const override { return innerID_; }
  bool IsStopped() const override { return done_->IsClosed(); }
  std::vector<WriterEntry> LiveRemoteWriters() const override;

 protected:
  // Closes the done signal; true for the one call that did.
  bool MarkStopped() { return done_->Close(); }

 private:
  struct Registration {
    std::shared_ptr<Writer> writer;
    // The watcher on the writer's done signal.
    std::weak_ptr<tools::DoneSignal> writer_done;
    tools::DoneSignal::SubscriptionId watch = 0;
  };
  struct Map {
    // Lock order: leaf. Writers are never called under it, and the watchers
    // (run by whoever stops a writer) take it alone.
    mutable std::shared_mutex mutex;
    std::unordered_map<uint32_t, Registration> writers;
  };
  static void Forget(Registration& r);

  const std::string innerID_;
  const std::shared_ptr<tools::DoneSignal> done_;
  const std::shared_ptr<Map> map_;
};

}  // namespace udpconnectors
