#pragma once

// What the link tests share: a configuration with the settings a link reads,
// and connections that gather on 127.0.0.1 alone.

#include <chrono>
#include <memory>
#include <string_view>

#include "configs/config.h"
#include "webrtc/pc/setting_engine.h"

namespace lumoToLumo::testing {

inline std::shared_ptr<const configs::Config> LinkConfig() {
  using namespace std::chrono_literals;
  auto c = std::make_shared<configs::Config>();
  c->lumo.receiveVideoBufferSize = 512;
  c->lumo.videoBufferSize = 1024;
  c->lumo.nackDelayBetweenResend = 10ms;
  c->lumo.nackMaxDelayResend = 1s;
  c->lumo.videoJitterBuffer = std::make_shared<configs::JitterBufferConfig>();
  c->lumo.screensharingJitterBuffer = std::make_shared<configs::JitterBufferConfig>();
  c->grpc.defaultClientTimeout = 60s;  // a loaded machine
  return c;
}

inline void Loopback(webrtc::SettingEngine& s) {
  s.AddLocalAddress("127.0.0.1");
  s.SetIPFilter([](std::string_view) { return false; });
}

}  // namespace lumoToLumo::testing
