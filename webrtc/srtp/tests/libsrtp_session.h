#pragma once

#include <memory>

#include "pkg/base/result.h"
#include "webrtc/srtp/srtp_session.h"

namespace srtp {

// The reference our transform is checked against: a session on libsrtp2 that
// matches every SSRC of its direction. Tests only.
base::Result<std::unique_ptr<SrtpSession>> NewLibSrtpSession(const SessionConfig& config);

}  // namespace srtp
