/*
 * Stores port and SRTP settings after checking them; a refused call returns its error before
 * writing anything, so the earlier value stays in force.
 */
#include "webrtc/pc/setting_engine.h"

#include "webrtc/ice/ice_transport.h"

namespace webrtc {

base::Error SettingEngine::SetEphemeralUDPPortRange(uint16_t min, uint16_t max) {
  if (max < min) return ice::ErrInvalidPort;
  port_min_ = min;
  port_max_ = max;
  return {};
}

base::Error SettingEngine::SetSRTPProtectionProfiles(std::vector<srtp::Profile> profiles) {
  if (profiles.empty()) return base::Error::New("no SRTP protection profile");
  srtp_profiles_ = std::move(profiles);
  return {};
}

}  // namespace webrtc
