/*
 * Wraps the writers of local streams so that each outgoing header gets the next number of a shared
 * counter before it goes down the chain. The wrapper holds its own references to the counter and
 * the writer below, so it needs nothing from the interceptor after binding. Each interceptor the
 * factory makes starts its own sequence at 0.
 */
#include "interceptor/pkg/twcc/header_extension_interceptor.h"

namespace twcc {

using interceptor::Attributes;

namespace {

class StampingWriter final : public interceptor::RTPWriter {
 public:
  StampingWriter(std::shared_ptr<interceptor::RTPWriter> below, std::shared_ptr<std::atomic<uint32_t>> counter,
                 uint8_t id)
      : below_(std::move(below)), counter_(std::move(counter)), id_(id) {}

  base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload, Attributes& attributes) override {
    // Taken before any check, so a refused packet leaves a gap in the sequence.
    uint16_t seq = static_cast<uint16_t>(counter_->fetch_add(1, std::memory_order_relaxed));
    const uint8_t value[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    if (auto err = header.SetExtension(id_, value); err) return err;
    return below_->Write(header, payload, attributes);
  }

 private:
  std::shared_ptr<interceptor::RTPWriter> below_;
  std::shared_ptr<std::atomic<uint32_t>> counter_;
  const uint8_t id_;
};

}  // namespace

std::shared_ptr<interceptor::RTPWriter> HeaderExtensionInterceptor::BindLocalStream(
    const interceptor::StreamInfo& info, std::shared_ptr<interceptor::RTPWriter> writer) {
  uint8_t id = interceptor::HeaderExtensionID(info, interceptor::kTransportCCURI);
  // Id 0 stands for an extension that was not negotiated, so the stream keeps its writer without a
  // wrapper.
  if (id == 0) return writer;
  return std::make_shared<StampingWriter>(std::move(writer), next_sequence_nr_, id);
}

base::Result<std::shared_ptr<interceptor::Interceptor>> HeaderExtensionInterceptorFactory::NewInterceptor(
    std::string_view, base::Scheduler&) {
  return std::shared_ptr<interceptor::Interceptor>(std::make_shared<HeaderExtensionInterceptor>());
}

}  // namespace twcc
