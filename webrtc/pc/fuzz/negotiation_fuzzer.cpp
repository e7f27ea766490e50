// Offer/answer negotiation with a remote peer: a fuzzed offer through
// SetRemoteDescription, our answer through CreateAnswer and
// SetLocalDescription, then further offers on the same connection as
// renegotiation. A description that cannot be applied must be refused with
// an error and leave the connection as it was; an answer we created must
// always be one we accept ourselves, and parse again.
//
// An input is up to three offers separated by NUL bytes. Every input gets a
// fresh connection.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "webrtc/pc/fuzz/fixture.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/sdp/session_description.h"

namespace {

[[noreturn]] void Fail(const char* what, const base::Error& err, const std::string& answer) {
  std::fprintf(stderr, "%s: %s\n%s\n", what, err.message().c_str(), answer.c_str());
  __builtin_trap();
}

// Applies one remote offer and answers it; false when the offer was refused.
bool Negotiate(webrtc::PeerConnection& pc, std::string_view offer) {
  const auto before = pc.GetSignalingState();
  if (pc.SetRemoteDescription({webrtc::SdpType::kOffer, std::string(offer)})) {
    // A refused offer changes nothing.
    if (pc.GetSignalingState() != before) __builtin_trap();
    return false;
  }
  auto answer = pc.CreateAnswer();
  if (!answer.ok()) {
    // An offer we cannot answer is rolled back, as the session does.
    (void)pc.SetRemoteDescription({webrtc::SdpType::kRollback, ""});
    return false;
  }
  if (auto parsed = sdp::Parse(answer->sdp); !parsed.ok()) Fail("our answer does not parse", parsed.error(), answer->sdp);
  if (auto err = pc.SetLocalDescription(*answer)) Fail("our answer is refused", err, answer->sdp);
  if (pc.GetSignalingState() != webrtc::SignalingState::kStable) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* fixture = new webrtc::fuzz::Fixture();  // lives as long as the process
  auto pc = fixture->NewConnection();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 3 && !in.empty(); ++i) {
    const size_t end = in.find('\0');
    Negotiate(*pc, in.substr(0, end));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  (void)pc->GetTransceivers();
  webrtc::fuzz::Fixture::Close(*pc);
  return 0;
}
