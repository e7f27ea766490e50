/*
 * Drives the server's event calls over one gRPC stub and brings participants in. A successfully
 * started event goes on a list shared with a background thread, which copies it under the mutex
 * each round and announces its entries until StopEvent takes them off. The helpers keep no state
 * of their own: Bring joins and polls for the connection, then WatchAll retries each view through
 * PollUntil.
 */
#include "bench/load/platform_calls.h"

#include <algorithm>
#include <atomic>

namespace load {

using namespace std::chrono_literals;

// The thread may run before this constructor returns; it needs stub_, mu_ and live_, which are
// built by then because live_thread_ is declared after them.
Platform::Platform(std::shared_ptr<grpc::Channel> channel, FakePlatform& fake)
    : stub_(sfu::Sfu::NewStub(channel)), fake_(fake), live_thread_([this](std::stop_token st) { KeepAlive(st); }) {}

Platform::~Platform() { live_thread_.request_stop(); }

base::Error Platform::StartEvent(const std::string& ev) {
  sfu::StartEventRequest req;
  req.set_eventid(ev);
  req.set_sfuid("sfu-load");
  req.set_audiohubid(fake_.hub_id());
  req.mutable_sfuselfaddress()->set_ip("127.0.0.1");
  req.mutable_audiomixeraddress()->set_ip("127.0.0.1");
  req.mutable_audiomixeraddress()->set_port(static_cast<uint32_t>(fake_.grpc_port()));
  sfu::StartEventResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::Status s = stub_->StartEvent(&ctx, req, &resp);
  if (!s.ok()) return base::Error::New("StartEvent: " + s.error_message());
  std::lock_guard lock(mu_);
  // Listed only after the server accepted the event, so a failed start is not announced.
  live_.push_back(ev);
  return {};
}

void Platform::StopEvent(const std::string& ev) {
  {
    std::lock_guard lock(mu_);
    // Off the list before the call, so later rounds skip it; a round that already took its copy
    // may still announce it once.
    live_.erase(std::remove(live_.begin(), live_.end(), ev), live_.end());
  }
  sfu::StopEventRequest req;
  req.set_eventid(ev);
  sfu::StopEventResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  (void)stub_->StopEvent(&ctx, req, &resp);
}

void Platform::KeepAlive(const std::stop_token& st) {
  while (!st.stop_requested()) {
    std::vector<std::string> events;
    {
      std::lock_guard lock(mu_);
      // A copy, so that slow calls do not hold the mutex against StartEvent and StopEvent.
      events = live_;
    }
    for (const auto& ev : events) {
      sfu::SetEventLiveRequest req;
      req.set_eventid(ev);
      sfu::SetEventLiveResponse resp;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      (void)stub_->SetEventLive(&ctx, req, &resp);
    }
    for (int i = 0; i < 10 && !st.stop_requested(); ++i) std::this_thread::sleep_for(100ms);  // the call's period
  }
}

bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);  // a poll step, not a wait for the result
  }
  // One last try, so a zero timeout still tests once and a change during the final sleep counts.
  return pred();
}

void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min<int>(threads, static_cast<int>(n)); ++t) {
    pool.emplace_back([&] {
      // fetch_add gives each index to one thread, and a worker ends at its first index past the
      // range.
      for (size_t i; (i = next.fetch_add(1)) < n;) job(i);
    });
  }
  for (auto& t : pool) t.join();
}

base::Error WatchAll(Participant& p, Platform& platform, const std::vector<std::string>& watch) {
  for (size_t v = 0; v < watch.size(); ++v) {
    base::Error err;
    bool ok = PollUntil(
        [&] {
          // Overwritten by each try, so the caller gets the last failure; the 10 s apply to each
          // view.
          err = p.Watch(platform.stub(), static_cast<int>(v), watch[v]);
          return !err;
        },
        10s);
    if (!ok) return err;
  }
  return {};
}

base::Error Bring(Participant& p, Platform& platform, const std::vector<std::string>& watch) {
  if (auto err = p.Join(platform.stub())) return err;
  if (!PollUntil([&] { return p.Connected(); }, 20s)) return base::Error::New(p.setup().session + " never connected");
  return WatchAll(p, platform, watch);
}

}  // namespace load
