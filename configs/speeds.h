#pragma once

// The per-session view of a platform's speed table: which rates the SFU asks a
// participant to send, and the bounds of the bandwidth estimate towards it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "sfu/sfu.pb.h"
#include "signalling/signalling.pb.h"

namespace configs {

// The platform name ("web", "mobile", "default") whose tables serve a client.
// Names a peer may send beyond the schema's list fall back to "default".
std::string_view PlatformNameFromProto(signalling::ClientName name);

// ChoosePlatform picks the entry for a platform name from the configured list:
// the first entry whose name matches (without regard to case) wins, otherwise
// the last entry named "default". nullptr when there is neither.
std::shared_ptr<const Platform> ChoosePlatform(const std::vector<std::shared_ptr<const Platform>>& platforms,
                                               std::string_view platformName);

struct PreferredCodecSVC {
  bool IsEnabled = false;
  std::string Profile;
  std::string LowBitrateProfile;
};

struct PreferredCodecSimulcast {
  bool IsEnabled = false;
};

// A session's codec preference for one kind of video.
struct PreferredCodec {
  std::string Codec;
  PreferredCodecSVC SVC;
  PreferredCodecSimulcast Simulcast;
};

// LumoSpeedsFromClient answers rate queries for one participant session. The
// qualities change while other threads of the session read them, hence atomics;
// everything else is fixed at construction. Every query returns a fresh record.
//
// Only GOOD selects the good rate; any other quality number selects the default.
class LumoSpeedsFromClient {
 public:
  // codecs may be null (the client sent no preferences): then the preferences
  // stay empty and the participant-count table is used.
  LumoSpeedsFromClient(const SpeedsFromClient& speeds, sfu::VideoQuality videoQuality,
                       sfu::VideoQuality contentQuality, const sfu::PrefferedCodecs* codecs);

  LumoSpeedsFromClient(const LumoSpeedsFromClient&) = delete;
  LumoSpeedsFromClient& operator=(const LumoSpeedsFromClient&) = delete;

  sfu::VideoQuality VideoQuality() const;
  sfu::VideoQuality ContentQuality() const;
  void SetVideoQuality(sfu::VideoQuality quality);
  void SetContentQuality(sfu::VideoQuality quality);

  DataSize Audio() const { return speeds_.audio; }
  const PreferredCodec& VideoCodec() const { return videoCodec_; }
  const PreferredCodec& ScreenSharingCodec() const { return contentCodec_; }

  // True when the answers come from the constant (simulcast) table. The client
  // asks for it; a platform that lacks the asked-for table answers from the
  // other one, so this tells which table is really in use.
  bool IsUseConstantSpeeds() const { return isUseConstantSpeeds_; }

  Qualities Content() const;
  Qualities MaxContent() const;
  Qualities LiveContent() const;
  Qualities MaxLiveContent() const;
  Qualities Live1to2Users() const;
  Qualities Live3to4Users() const;
  Qualities Live5to6Users() const;
  Qualities Live7Users() const;
  Qualities LiveNoWatchersSpeed() const;

  // The upper bound of everything the SFU may send to the session: room for 49
  // camera tiles at the good live-content rate, one screen share and audio.
  float MaxOutSpeed() const;

 private:
  using ConstantEntry = VideoQualitySimulcast SpeedsFromClientConstant::*;
  using CountEntry = configs::VideoQuality SpeedsFromClientDependUsersCount::*;

  Qualities query(int32_t quality, ConstantEntry constant, CountEntry count) const;

  const SpeedsFromClient speeds_;
  std::atomic<int32_t> videoQuality_;
  std::atomic<int32_t> contentQuality_;
  bool isUseConstantSpeeds_ = false;
  PreferredCodec videoCodec_;
  PreferredCodec contentCodec_;
};

std::shared_ptr<LumoSpeedsFromClient> NewLumoSpeedsFromClient(const SpeedsFromClient& speeds,
                                                              sfu::VideoQuality videoQuality,
                                                              sfu::VideoQuality contentQuality,
                                                              const sfu::PrefferedCodecs* codecs);

}  // namespace configs
