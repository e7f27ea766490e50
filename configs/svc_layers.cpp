/*
 * Picks the SVC layer caps for a participant in two steps. A requested quality, or the screen area
 * for Auto, selects a table, which the session object keeps under a lock; a tile count then
 * selects one cap from such a table. Tables are shared and read-only, so switching quality only
 * replaces a pointer.
 */
#include "configs/svc_layers.h"

#include <mutex>
#include <utility>

namespace configs {

const base::Error ErrQualityDoesntExist = base::Error::New("quality doesn't exist");

SVCLayers GetSpatialTemporalLayersVideoByCount(const SVCLayersConfig& cfg, int64_t tileCount) {
  // Each test relies on the ones above having failed: 5 tiles pass neither 2 nor 4 and take the
  // five-to-six entry.
  if (tileCount <= 2) return cfg.liveOneTwoTile;
  if (tileCount <= 4) return cfg.liveThreeFourTile;
  if (tileCount <= 6) return cfg.liveFiveSixTile;
  if (tileCount <= 9) return cfg.liveSevenNineTile;
  if (tileCount <= 16) return cfg.liveTenSixteenTile;
  return cfg.liveSeventeenMoreTile;
}

std::shared_ptr<const SVCLayersConfig> ResolveAutoQuality(const SVCLayersFromServerToClientsConfig& cfg,
                                                          uint32_t width, uint32_t height) {
  if (!cfg.auto_) return nullptr;
  // The screen size comes from the client: two full 32-bit sides overflow a
  // signed 64-bit product, so areas are unsigned here (they always fit).
  const auto areaOf = [](uint32_t w, uint32_t h) { return static_cast<uint64_t>(w) * h; };
  const uint64_t area = areaOf(width, height);
  // Only the area counts, not the shape: 1280x720 and 720x1280 are both 921600. A medium band
  // ending at 1280x720 excludes that area, and a good band starting there includes it.
  const auto within = [&](const AutoQualityConstraint& band) {
    return areaOf(band.from.width, band.from.height) <= area && area < areaOf(band.to.width, band.to.height);
  };
  if (within(cfg.auto_->medium)) return cfg.medium;
  if (within(cfg.auto_->good)) return cfg.good;
  return nullptr;
}

// config_ must stay declared before layersCfg_, whose initializer reads it; the factory guarantees
// that medium exists.
SVCLayersFromServerToClients::SVCLayersFromServerToClients(
    std::shared_ptr<const SVCLayersFromServerToClientsConfig> config)
    : config_(std::move(config)), layersCfg_(config_->medium) {}

std::shared_ptr<const SVCLayersConfig> SVCLayersFromServerToClients::GetSVCLayersConfig() const {
  std::shared_lock lock(layersCfgMutex_);
  // The returned copy keeps the caller's table alive across a later switch.
  return layersCfg_;
}

std::shared_ptr<const SVCLayersConfig> SVCLayersFromServerToClients::getConfigByQuality(
    sfu::InputClientVideoQuality quality, uint32_t width, uint32_t height) const {
  // The quality comes from a peer and may be any number.
  switch (quality) {
    case sfu::Auto:
      return ResolveAutoQuality(*config_, width, height);
    case sfu::High:
      return config_->high;
    case sfu::Medium:
      return config_->medium;
    case sfu::Low:
      return config_->low;
    case sfu::Good:
      return config_->good;
    default:
      return nullptr;
  }
}

base::Error SVCLayersFromServerToClients::SetQuality(sfu::InputClientVideoQuality quality, uint32_t width,
                                                     uint32_t height) {
  // Resolved before locking, as config_ never changes; a failed lookup leaves the current table
  // alone.
  auto target = getConfigByQuality(quality, width, height);
  if (!target) return ErrQualityDoesntExist;
  std::unique_lock lock(layersCfgMutex_);
  layersCfg_ = std::move(target);
  return {};
}

base::Result<std::shared_ptr<SVCLayersFromServerToClients>> NewSVCLayersFromServerToClients(const Platform& platform) {
  if (!platform.svcLayersFromServerToClients || !platform.svcLayersFromServerToClients->medium) {
    return base::Errorf("platform {} has no medium svc layers table", utils::GoQuote(platform.name));
  }
  // The constructor is private and open to this friend, but not to std::make_shared.
  return std::shared_ptr<SVCLayersFromServerToClients>(
      new SVCLayersFromServerToClients(platform.svcLayersFromServerToClients));
}

}  // namespace configs
