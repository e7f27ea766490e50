// STUN from a peer, or from anyone who knows a mux socket's address: any bytes
// get a verdict without reading past them, and a message that parses writes
// back (with the attributes we know) into one that parses to the same values.
#include <cstddef>
#include <cstdint>

#include "webrtc/ice/stun_message.h"

namespace {

const ice::stun::IntegrityKey& Key() {
  static const ice::stun::IntegrityKey key("ourpassword0123456789+/");
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ice::stun;
  Message m;
  if (Parse(data, size, m) != ParseStatus::kOk) return 0;
  (void)m.CheckIntegrity(Key());
  uint8_t buf[kMaxMessageSize];
  Writer w(buf, sizeof(buf), m.type, m.transaction_id());
  if (m.username) w.AddUsername(*m.username);
  if (m.priority) w.AddPriority(*m.priority);
  if (m.use_candidate) w.AddUseCandidate();
  if (m.ice_controlling) w.AddIceControlling(*m.ice_controlling);
  if (m.ice_controlled) w.AddIceControlled(*m.ice_controlled);
  if (m.xor_mapped) w.AddXorMappedAddress(*m.xor_mapped);
  if (m.error) w.AddErrorCode(m.error->code, m.error->reason);
  w.AddIntegrity(Key());
  w.AddFingerprint();
  const size_t n = w.Finish();
  if (n == 0) return 0;  // the original was near the size limit
  Message back;
  if (Parse(buf, n, back) != ParseStatus::kOk || !back.CheckIntegrity(Key()) || back.type != m.type ||
      back.username != m.username || back.priority != m.priority || back.use_candidate != m.use_candidate ||
      back.ice_controlling != m.ice_controlling || back.ice_controlled != m.ice_controlled ||
      back.xor_mapped != m.xor_mapped || back.transaction_id() != m.transaction_id()) {
    __builtin_trap();
  }
  if (m.error && (!back.error || back.error->code != m.error->code)) __builtin_trap();
  return 0;
}
