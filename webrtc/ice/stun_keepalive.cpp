/*
 * Builds the STUN messages sent as keep-alives and judges whether a received datagram is a sign of
 * life. Writing goes through stun::Writer, reading through stun::Parse, and no state is kept
 * between calls. The Parse result decides first; integrity is tried only on a message that is well
 * framed.
 */
#include "webrtc/ice/stun_keepalive.h"

#include "webrtc/ice/stun_message.h"

namespace ice {

size_t WriteKeepaliveRequest(const KeepaliveRequest& req, uint8_t* out) {
  // With at most 256 bytes of username the largest request is 20 + 260 + 8 + 12 + 24 + 8 = 332
  // bytes, inside kMaxKeepaliveSize.
  if (req.remote_ufrag.size() + 1 + req.local_ufrag.size() > 256) return 0;
  stun::Writer w(out, kMaxKeepaliveSize, stun::kBindingRequest, req.transaction);
  w.AddUsername(req.remote_ufrag, req.local_ufrag);
  w.AddPriority(req.priority);
  if (req.controlling) {
    w.AddIceControlling(req.tie_breaker);
  } else {
    w.AddIceControlled(req.tie_breaker);
  }
  w.AddIntegrity(stun::IntegrityKey(req.remote_pwd));
  w.AddFingerprint();
  return w.Finish();
}

size_t WriteKeepaliveIndication(const StunTransactionId& transaction, uint8_t* out) {
  stun::Writer w(out, stun::kHeaderSize, stun::kBindingIndication, transaction);
  return w.Finish();
}

bool IsBindingIndication(const uint8_t* data, size_t size) {
  stun::Message m;
  return stun::Parse(data, size, m) == stun::ParseStatus::kOk && m.type == stun::kBindingIndication;
}

InboundStun CheckInboundStun(const uint8_t* data, size_t size, std::string_view local_pwd,
                             std::string_view remote_pwd) {
  stun::Message m;
  switch (stun::Parse(data, size, m)) {
    case stun::ParseStatus::kNotStun: return InboundStun::kNotStun;
    case stun::ParseStatus::kMalformed: return InboundStun::kMalformed;
    case stun::ParseStatus::kOk: break;
  }
  if (m.integrity_at == 0) return m.type == stun::kBindingIndication ? InboundStun::kAlive : InboundStun::kMalformed;
  // An empty password is skipped, so before the remote password is known only local_pwd can match.
  for (std::string_view pwd : {local_pwd, remote_pwd}) {
    if (!pwd.empty() && m.CheckIntegrity(stun::IntegrityKey(pwd))) return InboundStun::kAlive;
  }
  return InboundStun::kMalformed;
}

}  // namespace ice
