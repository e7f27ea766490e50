// Inbound RTP and RTCP through a participant session's interceptor chain, as
// the session builds it: the media engine registered from the client's offer
// with the configured target codecs, then ConfigureInterceptors (statistics,
// congestion control, transport-wide sequence numbers, NACK responder and
// generator, receiver and sender reports) on a real answered connection.
// Whatever a client sends once SRTP let it through must never crash, read
// outside a datagram or grow state without bound.
//
// An input is a sequence of datagrams, each after a two-byte big-endian
// length (the last one takes what is left). Every input gets a fresh
// connection and chain.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "configs/config.h"
#include "configs/speeds.h"
#include "internal/pkg/lumowebrtc/interceptors.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "logger/logger.h"
#include "webrtc/pc/fuzz/fixture.h"

namespace {

struct Session {
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<configs::LumoSpeedsFromClient> speeds;
  logger::Logger log;  // writes nothing: runs must not pile up lines
  webrtc::fuzz::Fixture pc;

  Session() {
    auto loaded = configs::LoadFile(std::string(SFU_CONFIGS_DIR) + "/local.yaml",
                                    [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    if (!loaded.ok()) __builtin_trap();
    config = configs::Freeze(std::move(*loaded));
    const auto& platform = config->platforms->front();
    speeds = configs::NewLumoSpeedsFromClient(*platform->speedsFromClientToServer, sfu::DEFAULT, sfu::DEFAULT, nullptr);
    auto list = [](const auto& l) { return l ? *l : lumotools::TargetCodecs{}; };
    auto engine = lumotools::RegisterMediaEngine(webrtc::fuzz::kRoutedOffer, list(config->codecs.targetAudioCodecs),
                                                 list(config->codecs.targetVideoCodecs), log, true);
    if (!engine.ok()) __builtin_trap();
    pc.engine = engine->engine;
    codecs = engine->codecs;
  }

  // The chain of one new connection, configured as the session does.
  std::shared_ptr<interceptor::Registry> Registry() {
    auto registry = std::make_shared<interceptor::Registry>();
    lumowebrtc::InterceptorsParams chain;
    chain.config = config;
    chain.log = log;
    chain.speeds = speeds;
    chain.isUseRTX = true;
    chain.bitrateChanged = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
    chain.acksUpdates = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
    chain.interceptors = lumowebrtc::NewInterceptors();
    if (lumowebrtc::ConfigureInterceptors(chain, *pc.engine, *registry, codecs)) __builtin_trap();
    return registry;
  }

  lumotools::CodecMap codecs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* session = new Session();  // lives as long as the process
  auto pc = session->pc.NewConnection(session->Registry());
  webrtc::fuzz::Fixture::AnswerRoutedOffer(*pc);
  webrtc::fuzz::Fixture::ReceiveDatagrams(*pc, {data, size});
  webrtc::fuzz::Fixture::Close(*pc);
  return 0;
}
