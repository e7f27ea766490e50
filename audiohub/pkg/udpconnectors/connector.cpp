#include "audiohub/pkg/udpconnectors/connector.h"

#include "pkg/base/uuid.h"

namespace udpconnectors {

const base::Error& ErrAlreadyDone() {
  static const base::Error e = base::Error::New("already done");
  return e;
}

const base::Error& ErrWriterNotExist() {
  static const base::Error e = base::Error::New("dosn't exist");
  return e;
}

const base::Error& ErrConnectorStopped() {
  static const base::Error e = base::Error::New("audiohub connector stopped");
  return e;
}

ConnectorBase::ConnectorBase()
    : innerID_(base::NewUUID()), done_(std::make_shared<tools::DoneSignal>()), map_(std::make_shared<Map>()) {}

ConnectorBase::~ConnectorBase() {
  // The watchers die with the map: nothing is left subscribed on writers
  // that outlive this connector (a listener lives across many re-links).
  std::unordered_map<uint32_t, Registration> writers;
  {
    std::unique_lock lock(map_->mutex);
    writers.swap(map_->writers);
  }
  for (auto& [ssrc, r] : writers) Forget(r);
}

void ConnectorBase::Forget(Registration& r) {
  if (auto d = r.writer_done.lock()) d->Unsubscribe(r.watch);
}

base::Error ConnectorBase::AddRemoteWriter(uint32_t ssrc, std::shared_ptr<Writer> writer) {
  if (!writer) return base::Error::New("nil writer");
  if (IsStopped()) return ErrAlreadyDone();
  Registration replaced;
  {
    std::unique_lock lock(map_->mutex);
    auto it = map_->writers.find(ssrc);
    // The same writer again (a participant registering after a re-link that
    // already carried it over) keeps its one watcher.
    if (it != map_->writers.end() && it->second.writer == writer) return {};
    if (it != map_->writers.end()) replaced = std::move(it->second);
    map_->writers[ssrc] = Registration{writer, writer->Done(), 0};
  }
  Forget(replaced);

  std::weak_ptr<Map> weak = map_;
  std::string inner = writer->InnerID();
  auto done = writer->Done();
  auto id = done->OnClose([weak, ssrc, inner] {
    auto map = weak.lock();
    if (!map) return;
    Registration gone;  // released after the lock
    std::unique_lock lock(map->mutex);
    auto it = map->writers.find(ssrc);
    if (it == map->writers.end() || it->second.writer->InnerID() != inner) return;
    gone = std::move(it->second);
    map->writers.erase(it);
  });
  if (id != 0) {
    std::unique_lock lock(map_->mutex);
    auto it = map_->writers.find(ssrc);
    if (it != map_->writers.end() && it->second.writer == writer) {
      it->second.watch = id;
      return {};
    }
  }
  // The writer had already stopped (the watcher ran at once) or was replaced
  // meanwhile; a subscription left behind goes.
  done->Unsubscribe(id);
  return {};
}

base::Result<std::shared_ptr<Writer>> ConnectorBase::GetRemoteWriter(uint32_t ssrc) const {
  std::shared_lock lock(map_->mutex);
  auto it = map_->writers.find(ssrc);
  if (it == map_->writers.end()) return ErrWriterNotExist();
  return it->second.writer;
}

std::vector<WriterEntry> ConnectorBase::LiveRemoteWriters() const {
  std::vector<WriterEntry> out;
  std::shared_lock lock(map_->mutex);
  out.reserve(map_->writers.size());
  for (const auto& [ssrc, r] : map_->writers) {
    auto d = r.writer_done.lock();
    if (d && !d->IsClosed()) out.emplace_back(ssrc, r.writer);
  }
  return out;
}

}  // namespace udpconnectors
