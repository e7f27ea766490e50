/*
 * Test support that joins a client and a server transport in memory, each on its own loop thread.
 * A packet sent by one transport passes its link's optional filter and is posted to the other's
 * loop, where it enters HandleIncoming. Channels the peer opens get a recorder attached, and the
 * test thread reads the results through locked snapshots, usually by polling with WaitUntil. Calls
 * that belong to a loop go through RunOn.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop/media_loop.h"
#include "webrtc/sctp/sctp_transport.h"

namespace sctp::testing {

using namespace std::chrono_literals;

// Polls pred until it holds or the limit passes.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The predicate runs on the calling thread while the loops work, so it may read only what is
  // atomic or locked.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs f on the loop and returns its result.
template <typename F>
auto RunOn(loop::MediaLoop& loop, F f) -> decltype(f()) {
  using R = decltype(f());
  // A packaged_task cannot be copied; holding it by shared_ptr lets the posted lambda be copied.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto future = task->get_future();
  loop.Post([task] { (*task)(); });
  // Calling RunOn from the loop itself would end here, since the loop cannot run the task while it
  // waits. Aborting matters: f often refers to the caller's stack, and returning would leave the
  // queued task with dangling references.
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "loop " << loop.name() << " did not run the task";
    std::abort();
  }
  return future.get();
}

// A view, not a copy: the string must live as long as the span is used.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What the callbacks of some channels saw, and whether they all ran on the loop.
class Recorder {
 public:
  struct Message {
    std::string label;
    bool is_string;
    std::string data;
  };

  // The handlers hold this recorder and the loop by reference, so both must outlive the last
  // callback. The label is copied, which keeps entries readable after the channel is gone.
  void Attach(const std::shared_ptr<DataChannel>& channel, loop::MediaLoop& loop) {
    std::string label = channel->label();
    channel->OnOpen([this, &loop, label] { Note(loop, [&] { opened_.push_back(label); }); });
    channel->OnClose([this, &loop, label] { Note(loop, [&] { closed_.push_back(label); }); });
    channel->OnMessage([this, &loop, label](const DataChannelMessage& m) {
      Note(loop, [&] { messages_.push_back({label, m.is_string, std::string(m.text())}); });
    });
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // messages() takes the lock and returns a copy. Locking here as well would deadlock, as the
    // mutex is not recursive.
    for (const auto& m : messages()) out.push_back(m.data);
    return out;
  }
  size_t message_count() const {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool ran_off_loop() const {
    std::lock_guard lock(mu_);
    return off_loop_;
  }

 private:
  template <typename F>
  void Note(loop::MediaLoop& loop, F f) {
    std::lock_guard lock(mu_);
    // Sticky: a single callback on the wrong thread is remembered until the test asks.
    off_loop_ |= !loop.IsCurrent();
    f();
  }

  mutable std::mutex mu_;
  std::vector<Message> messages_;
  std::vector<std::string> opened_;
  std::vector<std::string> closed_;
  bool off_loop_ = false;
};

// Carries packets to the peer's loop. A filter sees each packet and may change
// or drop it (return false).
class MemoryLink final : public DtlsLink {
 public:
  using Filter = std::function<bool(std::vector<uint8_t>&)>;

  explicit MemoryLink(loop::MediaLoop& peer_loop) : peer_loop_(peer_loop) {}

  // Not locked, so call it before packets flow. The weak pointer does not keep the peer alive;
  // packets still queued when the peer goes are dropped.
  void Connect(std::weak_ptr<SctpTransport> peer) { peer_ = std::move(peer); }

  void SetFilter(Filter filter) {
    std::lock_guard lock(mu_);
    filter_ = std::move(filter);
  }

  size_t largest_packet() const {
    std::lock_guard lock(mu_);
    return largest_;
  }

  base::Error Send(std::span<const uint8_t> packet) override {
    std::vector<uint8_t> bytes(packet.begin(), packet.end());
    {
      std::lock_guard lock(mu_);
      // Measured before the filter, so dropped packets count and changes made by the filter do
      // not.
      largest_ = std::max(largest_, bytes.size());
      // The filter runs under the lock and must not call back into this link. A dropped packet
      // reports success, so the sender sees ordinary packet loss and not a link error.
      if (filter_ && !filter_(bytes)) return {};
    }
    peer_loop_.Post([peer = peer_, bytes = std::move(bytes)] {
      if (auto t = peer.lock()) t->HandleIncoming(bytes);
    });
    return {};
  }

 private:
  loop::MediaLoop& peer_loop_;
  std::weak_ptr<SctpTransport> peer_;
  mutable std::mutex mu_;
  Filter filter_;
  size_t largest_ = 0;
};

// A client and a server transport, each on its own loop, joined by memory links.
// Channels the peer opens are recorded in the side's `incoming` recorder.
class SctpPair {
 public:
  struct Side {
    std::unique_ptr<loop::MediaLoop> loop;
    std::unique_ptr<MemoryLink> link;
    std::shared_ptr<SctpTransport> transport;
    Recorder incoming;

    std::vector<std::shared_ptr<DataChannel>> channels() const {
      std::lock_guard lock(mu);
      return channels_;
    }

    mutable std::mutex mu;
    std::vector<std::shared_ptr<DataChannel>> channels_;
  };
  using Tweak = std::function<void(SctpTransport::Config& client, SctpTransport::Config& server)>;

  explicit SctpPair(const Tweak& tweak = nullptr) {
    client.loop = std::make_unique<loop::MediaLoop>("sctp-client");
    server.loop = std::make_unique<loop::MediaLoop>("sctp-server");
    // The links are crossed: the client's link posts to the server's loop and the other way round.
    // Connect has to wait until both transports exist.
    client.link = std::make_unique<MemoryLink>(*server.loop);
    server.link = std::make_unique<MemoryLink>(*client.loop);
    SctpTransport::Config c, s;
    c.role = dtls::Role::kClient;
    s.role = dtls::Role::kServer;
    // The roles are set before the tweak, so a test can override them; the transports are made
    // after it, so they see its changes.
    if (tweak) tweak(c, s);
    client.transport = Make(client, c);
    server.transport = Make(server, s);
    client.link->Connect(server.transport);
    server.link->Connect(client.transport);
  }

  ~SctpPair() {
    for (Side* side : {&client, &server}) {
      // Only this reference is dropped, on the transport's own loop. Both loops keep running until
      // both transports are released, because a closing side may still post packets to the other.
      RunOn(*side->loop, [side] { side->transport.reset(); });
    }
    client.loop->Stop();
    server.loop->Stop();
  }

  SctpPair(const SctpPair&) = delete;
  SctpPair& operator=(const SctpPair&) = delete;

  bool Connect() {
    for (Side* side : {&client, &server}) {
      // Start belongs to the loop. Both sides start, as in a real connection, and success means
      // that both reached kConnected.
      auto err = RunOn(*side->loop, [side] { return side->transport->Start(); });
      if (err) {
        ADD_FAILURE() << err.message();
        return false;
      }
    }
    return WaitUntil([&] {
      return client.transport->state() == SctpState::kConnected && server.transport->state() == SctpState::kConnected;
    });
  }

  Side client;
  Side server;

 private:
  static std::shared_ptr<SctpTransport> Make(Side& side, const SctpTransport::Config& config) {
    SctpTransport::Callbacks callbacks;
    callbacks.on_data_channel = [&side](std::shared_ptr<DataChannel> channel) {
      // Handlers go in before the channel is published, so a channel that a test finds in
      // channels() is already being recorded.
      side.incoming.Attach(channel, *side.loop);
      std::lock_guard lock(side.mu);
      side.channels_.push_back(std::move(channel));
    };
    auto t = NewSctpTransport(*side.loop, *side.link, config, std::move(callbacks));
    if (!t.ok()) {
      ADD_FAILURE() << t.error().message();
      std::abort();
    }
    return std::move(t).value();
  }
};

}  // namespace sctp::testing
