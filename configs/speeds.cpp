/*
 * Turns configured speed tables into the rates asked of one session. A client's name maps to a
 * platform name, which selects a platform entry; a speed table, two starting qualities and the
 * client's codec preferences then build the session object. Its constructor settles once which of
 * the two tables answers, and the rate queries pass through one private helper that is handed an
 * entry of each. The two quality numbers are the only state that changes afterwards, so the
 * queries that depend on them load them on each call.
 */
#include "configs/speeds.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace configs {
namespace {

constexpr int32_t kGood = sfu::GOOD;

// Rate that a quality selects from a one-rate entry.
DataSize speedValueByQuality(int32_t quality, const configs::VideoQuality& entry) {
  return quality == kGood ? entry.good : entry.default_;
}

// The same for a simulcast entry, as a copy the caller owns.
Qualities speedValueByQualitySimulcast(int32_t quality, const VideoQualitySimulcast& entry) {
  return quality == kGood ? entry.good : entry.default_;
}

// The size test must come first: std::equal is given only the start of b and reads as many
// characters as a holds.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for a negative char, so bytes from 0x80 up go through
           // unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

PreferredCodec FromProto(const sfu::PrefferedCodec& p) {
  return PreferredCodec{
      .Codec = p.codec(),
      .SVC = {.IsEnabled = p.issvcenabled(), .Profile = p.svcprofile(), .LowBitrateProfile = p.svclowbitrateprofile()},
      .Simulcast = {.IsEnabled = p.issimulcastenabled()},
  };
}

}  // namespace

std::string_view PlatformNameFromProto(signalling::ClientName name) {
  switch (name) {
    case signalling::WEB:
      return "web";
    case signalling::IOS:
    case signalling::ANDROID:
      return "mobile";
    default:
      return "default";
  }
}

std::shared_ptr<const Platform> ChoosePlatform(const std::vector<std::shared_ptr<const Platform>>& platforms,
                                               std::string_view platformName) {
  std::shared_ptr<const Platform> fallback;
  for (const auto& p : platforms) {
    if (!p) continue;
    // Tested before the name match, so a request for "default" also ends at the last such entry
    // instead of returning the first.
    if (EqualFold(p->name, "default")) {
      fallback = p;
    } else if (EqualFold(p->name, platformName)) {
      return p;
    }
  }
  return fallback;
}

// Settles the table for the object's lifetime. Wanting constant speeds when only the count table
// exists gives false, and not wanting them when only the constant table exists gives true. With
// neither table the flag just repeats the wish, and query returns a default record.
LumoSpeedsFromClient::LumoSpeedsFromClient(const SpeedsFromClient& speeds, sfu::VideoQuality videoQuality,
                                           sfu::VideoQuality contentQuality, const sfu::PrefferedCodecs* codecs)
    : speeds_(speeds), videoQuality_(videoQuality), contentQuality_(contentQuality) {
  bool wantConstant = false;
  if (codecs != nullptr) {
    if (codecs->has_video()) videoCodec_ = FromProto(codecs->video());
    if (codecs->has_screensharing()) contentCodec_ = FromProto(codecs->screensharing());
    wantConstant = codecs->isuseconstantspeeds();
  }
  // Neither table is required by validation; answer from the one that exists
  // rather than dereference a missing one.
  isUseConstantSpeeds_ = wantConstant ? (speeds_.constantSpeeds != nullptr || speeds_.dependUsersCountSpeeds == nullptr)
                                      : (speeds_.dependUsersCountSpeeds == nullptr && speeds_.constantSpeeds != nullptr);
}

sfu::VideoQuality LumoSpeedsFromClient::VideoQuality() const {
  return static_cast<sfu::VideoQuality>(videoQuality_.load());
}

sfu::VideoQuality LumoSpeedsFromClient::ContentQuality() const {
  return static_cast<sfu::VideoQuality>(contentQuality_.load());
}

void LumoSpeedsFromClient::SetVideoQuality(sfu::VideoQuality quality) { videoQuality_.store(quality); }

void LumoSpeedsFromClient::SetContentQuality(sfu::VideoQuality quality) { contentQuality_.store(quality); }

// The caller names its entry in both tables through member pointers, so the choice of table stays
// here. The quality is passed as a number, which lets the Max queries pin GOOD without touching
// the session's state.
Qualities LumoSpeedsFromClient::query(int32_t quality, ConstantEntry constant, CountEntry count) const {
  if (isUseConstantSpeeds_) {
    if (!speeds_.constantSpeeds) return Qualities{};
    return speedValueByQualitySimulcast(quality, (*speeds_.constantSpeeds).*constant);
  }
  if (!speeds_.dependUsersCountSpeeds) return Qualities{};
  Qualities q;
  // A participant-count entry has a single rate, so the other fields of the record keep their
  // defaults.
  q.noSimulcast = speedValueByQuality(quality, (*speeds_.dependUsersCountSpeeds).*count);
  return q;
}

Qualities LumoSpeedsFromClient::Content() const {
  return query(contentQuality_.load(), &SpeedsFromClientConstant::content, &SpeedsFromClientDependUsersCount::content);
}

Qualities LumoSpeedsFromClient::MaxContent() const {
  return query(kGood, &SpeedsFromClientConstant::content, &SpeedsFromClientDependUsersCount::content);
}

Qualities LumoSpeedsFromClient::LiveContent() const {
  // Live content follows the video quality; the content quality steers only Content.
  return query(videoQuality_.load(), &SpeedsFromClientConstant::liveContent,
               &SpeedsFromClientDependUsersCount::liveContent);
}

Qualities LumoSpeedsFromClient::MaxLiveContent() const {
  return query(kGood, &SpeedsFromClientConstant::liveContent, &SpeedsFromClientDependUsersCount::liveContent);
}

Qualities LumoSpeedsFromClient::Live1to2Users() const {
  // The constant table has one live entry for every participant count, so this query and the next
  // three differ only when the count table answers.
  return query(videoQuality_.load(), &SpeedsFromClientConstant::live,
               &SpeedsFromClientDependUsersCount::liveOneToTwoUsers);
}

Qualities LumoSpeedsFromClient::Live3to4Users() const {
  return query(videoQuality_.load(), &SpeedsFromClientConstant::live,
               &SpeedsFromClientDependUsersCount::liveThreeToFourUsers);
}

Qualities LumoSpeedsFromClient::Live5to6Users() const {
  return query(videoQuality_.load(), &SpeedsFromClientConstant::live,
               &SpeedsFromClientDependUsersCount::liveFiveToSixUsers);
}

Qualities LumoSpeedsFromClient::Live7Users() const {
  return query(videoQuality_.load(), &SpeedsFromClientConstant::live,
               &SpeedsFromClientDependUsersCount::liveSevenAndMoreUsers);
}

Qualities LumoSpeedsFromClient::LiveNoWatchersSpeed() const {
  return query(videoQuality_.load(), &SpeedsFromClientConstant::noListeners,
               &SpeedsFromClientDependUsersCount::noListeners);
}

// With a good live-content rate of 100000, a good content rate of 2500000 and audio of 64000, the
// sum is 4900000 + 2500000 + 64000 = 7464000. The session's current qualities play no part.
float LumoSpeedsFromClient::MaxOutSpeed() const {
  // Rates come from the configuration unchecked; a sum past 64 bits saturates
  // instead of wrapping into a negative bound.
  const __int128 sum = static_cast<__int128>(MaxLiveContent().noSimulcast.Value()) * 49 +
                       MaxContent().noSimulcast.Value() + speeds_.audio.Value();
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  // A float holds every whole number only up to 16777216, so larger sums may be rounded here.
  return static_cast<float>(static_cast<int64_t>(std::clamp(sum, kMin, kMax)));
}

std::shared_ptr<LumoSpeedsFromClient> NewLumoSpeedsFromClient(const SpeedsFromClient& speeds,
                                                              sfu::VideoQuality videoQuality,
                                                              sfu::VideoQuality contentQuality,
                                                              const sfu::PrefferedCodecs* codecs) {
  return std::make_shared<LumoSpeedsFromClient>(speeds, videoQuality, contentQuality, codecs);
}

}  // namespace configs
