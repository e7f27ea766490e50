#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "interceptor/interceptor.h"

namespace twcc {

// HeaderExtensionInterceptor stamps a transport-wide sequence number on every
// packet of the local streams that negotiated the transport-wide-cc extension.
// One counter serves all streams of the connection; streams without the
// extension pass untouched and take no number.
class HeaderExtensionInterceptor final : public interceptor::NoOp {
 public:
  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override;

 private:
  // Shared with the writers, which may outlive the interceptor.
  std::shared_ptr<std::atomic<uint32_t>> next_sequence_nr_ = std::make_shared<std::atomic<uint32_t>>(0);
};

class HeaderExtensionInterceptorFactory final : public interceptor::Factory {
 public:
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view id,
                                                                         base::Scheduler& scheduler) override;
};

}  // namespace twcc
