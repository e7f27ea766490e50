#pragma once

#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "webrtc/dtls/dtls_transport.h"

namespace sctp {

// DtlsLink carries SCTP packets, one per DTLS application-data record (RFC 8261).
// The SCTP transport calls Send only on its owner loop; packets from the peer
// come back through SctpTransport::HandleIncoming.
class DtlsLink {
 public:
  virtual ~DtlsLink() = default;
  virtual base::Error Send(std::span<const uint8_t> packet) = 0;
};

// The link over a real DTLS transport living on the same loop; wire its
// on_data callback to SctpTransport::HandleIncoming.
class DtlsTransportLink final : public DtlsLink {
 public:
  explicit DtlsTransportLink(dtls::DtlsTransport& transport) : transport_(transport) {}
  base::Error Send(std::span<const uint8_t> packet) override { return transport_.Send(packet); }

 private:
  dtls::DtlsTransport& transport_;
};

}  // namespace sctp
