#pragma once

// Helpers of the tests that connect a peer connection to a real peer (aiortc,
// Chromium) over 127.0.0.1.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>

#include "webrtc/pc/peer_connection.h"

namespace webrtc::testing {

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Hands the test's own stage to the connection's chain, so the test can read
// what it counted; keeps the ID the chain was built for.
class SharedFactory final : public interceptor::Factory {
 public:
  explicit SharedFactory(std::shared_ptr<interceptor::Interceptor> stage) : stage_(std::move(stage)) {}
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view id,
                                                                         base::Scheduler&) override {
    id_ = std::string(id);
    return stage_;
  }
  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<interceptor::Interceptor> stage_;
  std::string id_;
};

// A connection that gathers on 127.0.0.1 alone; configure may change the
// other settings.
inline base::Result<std::shared_ptr<PeerConnection>> NewLoopbackConnection(
    loop::MediaLoop& loop, std::shared_ptr<const MediaEngine> engine, std::shared_ptr<const interceptor::Registry> registry,
    const Configuration& config = {}, const std::function<void(SettingEngine&)>& configure = {}) {
  SettingEngine settings;
  settings.AddLocalAddress("127.0.0.1");
  settings.SetIPFilter([](std::string_view) { return false; });
  if (configure) configure(settings);
  return API(std::move(engine), std::move(registry), std::move(settings)).NewPeerConnection(loop, config);
}

// Closes the connection and lets the loop run what Close posted (and what that
// posted), so that no callback runs into a test's locals once it has returned
// and the connection is not left to go down inside one of its own callbacks.
inline void CloseAndFlush(PeerConnection& pc, loop::MediaLoop& loop) {
  pc.Close();
  for (int i = 0; i < 3; i++) {
    std::promise<void> flushed;
    loop.Post([&] { flushed.set_value(); });
    flushed.get_future().wait();
  }
}

// Takes the peer's offer and makes the answer with every local candidate in it;
// before_answer runs between the two (to attach tracks, open channels).
inline base::Result<std::string> AnswerWithCandidates(PeerConnection& pc, const std::string& offer,
                                                      const std::function<void()>& before_answer = {}) {
  if (auto err = pc.SetRemoteDescription({SdpType::kOffer, offer}); err) return err;
  if (before_answer) before_answer();
  auto gathered = std::make_shared<std::promise<void>>();
  pc.OnGatheringComplete([gathered] { gathered->set_value(); });
  auto answer = pc.CreateAnswer();
  if (!answer.ok()) return answer.error();
  if (auto err = pc.SetLocalDescription(*answer); err) return err;
  if (gathered->get_future().wait_for(std::chrono::seconds(4)) != std::future_status::ready) {
    return base::Error::New("gathering did not complete");
  }
  auto local = pc.LocalDescription();
  if (!local) return base::Error::New("no local description");
  return local->sdp;
}

// The description of a peer that cannot be reached: no a=candidate lines,
// and ICE credentials that no check of the other side will match.
inline std::string Unreachable(const std::string& sdp) {
  std::string out;
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string_view line(sdp.data() + at, end - at);
    if (line.starts_with("a=ice-ufrag:")) {
      out += "a=ice-ufrag:unreachable\r\n";
    } else if (line.starts_with("a=ice-pwd:")) {
      out += "a=ice-pwd:unreachableunreachableunreach\r\n";
    } else if (!line.starts_with("a=candidate:")) {
      out += line;
    }
    at = end;
  }
  return out;
}

// A fixture with one loopback connection on its own loop, closed and flushed
// after each test (also after a failed assertion).
class LoopbackConnectionTest : public ::testing::Test {
 protected:
  explicit LoopbackConnectionTest(std::string loop_name) : loop_(std::move(loop_name)) {}
  void Connect(std::shared_ptr<const MediaEngine> engine, std::shared_ptr<const interceptor::Registry> registry,
               const Configuration& config = {}, const std::function<void(SettingEngine&)>& configure = {}) {
    if (pc_) CloseAndFlush(*pc_, loop_);
    auto pc = NewLoopbackConnection(loop_, std::move(engine), std::move(registry), config, configure);
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    pc_ = *pc;
    pc_->OnConnectionStateChange([this](PeerConnectionState s) { state_ = s; });
  }
  void TearDown() override {
    if (pc_) Finish();
  }
  void Finish() { CloseAndFlush(*pc_, loop_); }

  loop::MediaLoop loop_;
  std::shared_ptr<PeerConnection> pc_;
  std::atomic<PeerConnectionState> state_{PeerConnectionState::kNew};
};

}  // namespace webrtc::testing
