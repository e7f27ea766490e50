/*
 * Decides what each subscriber video sender may forward, from the layout in force, the tile counts
 * and the event state. The entry points record a change first (selected mode, tile count, big
 * tiles or quality table) and then call setLayers, which picks the routine for the current mode,
 * pushes limits into the senders and fires the callback. Shown content overrides the layout the
 * user selected, which is kept for when the content goes off. The mosaic skips a run when its tile
 * count equals the last applied one, so changes that make the old limits stale call modeChanged
 * before setLayers.
 */
#include "internal/pkg/lumowebrtc/tiles/tiles.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tiles {

using videoService::RidIndex;
using videoService::RidNoSimulcast;
using videoService::SenderVideo;
using videoService::TranscieverTypeContent;

// After [a, b] and then [b, c] the previous set is {a, b} and the current one {b, c}; sending [b,
// c] again leaves {b, c} in both. Duplicate IDs collapse, so LenBigTiles counts distinct
// participants.
void SidePanelParams::SetBigTiles(const std::vector<std::string>& sessionIDs) {
  std::unique_lock lock(mutex_);
  if (sessionIDs.empty()) {
    prevBigTiles_.clear();
  } else {
    prevBigTiles_ = std::move(bigTiles_);
  }
  // The assignment also gives bigTiles_ a definite value again after the move above, which leaves
  // its content unspecified.
  bigTiles_ = std::set<std::string, std::less<>>(sessionIDs.begin(), sessionIDs.end());
}

int SidePanelParams::LenBigTiles() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(bigTiles_.size());
}

// Both lookups run under one lock, so the pair can't mix the sets from before and after a
// SetBigTiles call.
std::pair<bool, bool> SidePanelParams::CheckBigTile(const std::string& sessionID) const {
  std::shared_lock lock(mutex_);
  return {bigTiles_.contains(sessionID), prevBigTiles_.contains(sessionID)};
}

Tiles::Tiles(std::shared_ptr<configs::SVCLayersFromServerToClients> svcConfig,
             std::shared_ptr<videoService::SendersVideoMap> videoSenders,
             std::shared_ptr<const tools::EventState> evState, logger::Logger logger)
    : svcConfig_(std::move(svcConfig)),
      videoSenders_(std::move(videoSenders)),
      logger_(std::move(logger)),
      evState_(std::move(evState)) {}

// svcConfig must not be null, because the first application already reads its table. A null
// evState counts as zero users with no content shown, and null videoSenders as no senders.
std::shared_ptr<Tiles> NewTiles(int64_t defaultMosaicMaxTiles,
                                std::shared_ptr<configs::SVCLayersFromServerToClients> svcConfig,
                                std::shared_ptr<videoService::SendersVideoMap> videoSenders,
                                std::shared_ptr<const tools::EventState> evState, logger::Logger logger) {
  std::shared_ptr<Tiles> t(new Tiles(std::move(svcConfig), std::move(videoSenders), std::move(evState),
                                     std::move(logger)));
  // Clamping comes before the narrowing cast: 4294967297 would otherwise wrap to 1 instead of
  // becoming 2147483647.
  const int64_t count = std::clamp<int64_t>(defaultMosaicMaxTiles, INT32_MIN, INT32_MAX);
  t->setMosaicMode(static_cast<int32_t>(count));
  return t;
}

TileMode Tiles::Mode() const {
  std::shared_lock lock(modeMutex_);
  return mode_;
}

void Tiles::OnTilesUpdate(UpdateCallback callback) {
  // An empty callback is stored as null, so callUpdate needs only a pointer test and can't invoke
  // an empty std::function, which would throw.
  onTilesUpdate_.store(callback ? std::make_shared<const UpdateCallback>(std::move(callback)) : nullptr);
}

void Tiles::selectMode(TileMode selected, std::string_view failure) {
  bool screenSharing = false;
  {
    std::unique_lock lock(modeMutex_);
    // Recorded even during screen sharing, since UpdateEventState goes back to this value once the
    // content is off.
    userSelectedMode_ = selected;
    screenSharing = mode_ == TileModeScreenSharing;
    if (!screenSharing) mode_ = selected;
  }
  // While the content is shown the selection waits for it to go off.
  if (screenSharing) return;
  // Without this reset, choosing the mosaic again at the count it last applied would leave the
  // other layout's limits on the senders.
  modeChanged();
  if (auto err = setLayers()) logger_.Limited().Errorf("error setLayers in {}! err={}", failure, err);
}

void Tiles::setMosaicMode(int32_t count) {
  // The count is stored before the mode, so an application that sees the new
  // mode also sees its count.
  mosaicParams_.maxTilesCount.store(count);
  selectMode(TileModeMosaic, "setMosaicMode");
}

void Tiles::setSidePanelMode() { selectMode(TileModeSidePanel, "setSidePanelMode"); }

base::Result<std::optional<sfu::TileSidePanelResponseParams>> Tiles::SetModeFromProto(
    const sfu::TilesParams* params) {
  if (!params) return std::optional<sfu::TileSidePanelResponseParams>();
  switch (params->mode()) {
    case sfu::MOSAIC:
      setMosaicMode(params->has_mosaicparams() ? params->mosaicparams().maxtilescount() : 0);
      break;
    case sfu::SIDEPANEL:
      setSidePanelMode();
      break;
    case sfu::SPOTLIGHT:
      // Spotlight has no mode of its own: it is a mosaic capped at two tiles.
      setMosaicMode(2);
      break;
    default:
      return base::Errorf("unknown tile mode {}", static_cast<int>(params->mode()));
  }
  sfu::TileSidePanelResponseParams resp;
  resp.set_lastvadsessionid(evState_ ? evState_->CurrentVADSessionID() : std::string());
  return std::optional<sfu::TileSidePanelResponseParams>(std::move(resp));
}

void Tiles::UpdateEventState(bool force) {
  bool changed = false;
  TileMode mode;
  {
    std::unique_lock lock(modeMutex_);
    // With side panel selected, content going on yields screen sharing, and content going off
    // yields side panel again, each time with changed set.
    const TileMode next = evState_ && evState_->ContentState() ? TileModeScreenSharing : userSelectedMode_;
    changed = next != mode_;
    mode_ = next;
    mode = next;
  }
  // The mosaic re-applies even unchanged, so that its tile count follows the
  // participant count; that application does nothing for the same count.
  if (!changed && !force && mode != TileModeMosaic) return;
  // Landing outside the side panel empties both sets, so tiles chosen before the switch aren't
  // treated as big after a return to it.
  if (changed && mode != TileModeSidePanel) sidePanelParams_.SetBigTiles({});
  if (changed || force) modeChanged();
  if (auto err = setLayers()) logger_.Limited().Errorf("error setLayers in UpdateEventState! err={}", err);
}

base::Error Tiles::UpdateSVCLayersQuality(sfu::InputClientVideoQuality quality, uint32_t width, uint32_t height) {
  if (quality == sfu::Auto && width == 0 && height == 0) {
    logger_.Warnf("trying to set auto input quality without screen params, reset to medium");
    quality = sfu::Medium;
  }
  // The table is switched before the applied count is reset, so the mosaic run that follows uses
  // the new limits even for an unchanged count.
  if (auto err = svcConfig_->SetQuality(quality, width, height)) return err;
  modeChanged();
  if (auto err = setLayers()) logger_.Limited().Errorf("error setLayers in UpdateSVCLayersQuality! err={}", err);
  return {};
}

void Tiles::SetBigTiles(const dchmessages::SidePanelBigVideosMsg& message) {
  logger_.Debugf("SetBigTiles for {}, current mode={}", message.FromSessionIDs, Mode());
  sidePanelParams_.SetBigTiles(message.FromSessionIDs);
  if (auto err = setLayers()) logger_.Limited().Errorf("error setLayers in SetBigTiles! err={}", err);
}

void Tiles::UpdateVideoState() {
  if (auto err = setLayers()) logger_.Limited().Errorf("error setLayers in SetVad! err={}", err);
}

std::vector<std::shared_ptr<SenderVideo>> Tiles::senders() const {
  // A copy, so that no sender setter (a keyframe request among them) runs
  // under the map's lock.
  std::vector<std::shared_ptr<SenderVideo>> out;
  if (!videoSenders_) return out;
  videoSenders_->Range([&out](const std::string&, const std::shared_ptr<SenderVideo>& s) {
    if (s) out.push_back(s);
    return true;
  });
  return out;
}

namespace {

// Most callers pass a spatial layer number as maxRid too, so one number caps both the SVC layers
// and the simulcast encoding; cameras during screen sharing get a fixed encoding instead.
void limit(SenderVideo& s, configs::SVCLayers layers, videoService::SenderPriority priority, RidIndex maxRid) {
  s.SetMaxSVCLayers(layers.sid, layers.tid);
  s.SetPriority(priority);
  s.SetMaxRID(maxRid);
}

bool isCamera(const SenderVideo& s) { return s.GetTypeTr() != TranscieverTypeContent; }

}  // namespace

bool Tiles::setMosaicLayers(const configs::SVCLayersConfig& table) {
  // With 12 users and a maximum of 9, n is 9. A 13th user leaves it at 9, and the run then ends
  // without touching a sender.
  const int32_t n = std::min(evState_ ? evState_->UsersCount() : 0, mosaicParams_.maxTilesCount.load());
  if (n == mosaicParams_.settedForTilesCount.load()) return false;
  const configs::SVCLayers layers = configs::GetSpatialTemporalLayersVideoByCount(table, n);
  for (const auto& s : senders()) {
    if (isCamera(*s)) limit(*s, layers, videoService::SenderPriorityNormal, layers.sid);
  }
  mosaicParams_.settedForTilesCount.store(n);
  return true;
}

void Tiles::setSidePanelLayers(const configs::SVCLayersConfig& table) {
  const configs::SVCLayers big = configs::GetSpatialTemporalLayersVideoByCount(table, sidePanelParams_.LenBigTiles());
  const configs::SVCLayers small = table.liveSidePanelMode;
  // Starts at the limit for big tiles and can only go down. With big.sid 2 and previous big tiles
  // at levels 1 and 2 it ends at 1, so a newly big sender at level 0 is raised to 1.
  uint32_t floor = big.sid;
  std::vector<SenderVideo*> previouslyBig;
  std::vector<SenderVideo*> nowBig;
  // Holds the shared pointers until the function returns, which keeps the raw pointers in both
  // lists valid.
  const auto all = senders();
  for (const auto& s : all) {
    if (!isCamera(*s)) continue;
    const std::string sessionID = s->GetRetranslatorSessionID();
    const auto [isBig, wasBig] = sidePanelParams_.CheckBigTile(sessionID);
    if (wasBig) {
      previouslyBig.push_back(s.get());
      const RidIndex rid = s->ActiveRID();
      // A sender without simulcast has no encoding index to compare, so its active spatial layer
      // stands for its level.
      const uint32_t level = rid == RidNoSimulcast ? s->Activelayer().Sid : rid;
      floor = std::min(floor, level);
    }
    if (isBig) {
      limit(*s, big, videoService::SenderPriorityHigh, big.sid);
      nowBig.push_back(s.get());
    } else if (!sessionID.empty()) {
      limit(*s, small, videoService::SenderPriorityNormal, small.sid);
    }
  }
  if (previouslyBig.empty()) return;
  // A tile that just became big starts at least at the level of the least of
  // the previous big tiles, rather than climbing from the bottom.
  for (SenderVideo* s : nowBig) {
    // A sender that was big before needs no raise, as its own level was counted in the minimum.
    if (std::find(previouslyBig.begin(), previouslyBig.end(), s) != previouslyBig.end()) continue;
    const RidIndex rid = s->ActiveRID();
    if (rid == RidNoSimulcast) {
      if (s->Activelayer().Sid < floor) {
        (void)s->SetSVCLayer(svc::Layer{static_cast<uint8_t>(floor), big.tid});
      }
    } else if (rid < floor) {
      (void)s->SetRID(floor);
    }
  }
}

void Tiles::setScreenSharingLayers(const configs::SVCLayersConfig& table) {
  for (const auto& s : senders()) {
    if (isCamera(*s)) {
      // Cameras are held to the low encoding whatever spatial layer the table gives, while the
      // content takes the higher priority.
      limit(*s, table.liveContent, videoService::SenderPriorityNormal, videoService::RidLow);
    } else {
      limit(*s, table.content, videoService::SenderPriorityHigh, table.content.sid);
    }
  }
}

base::Error Tiles::setLayers() {
  const TileMode mode = Mode();
  // One table serves the whole run; holding the pointer keeps it alive if the quality is switched
  // meanwhile.
  const std::shared_ptr<const configs::SVCLayersConfig> table = svcConfig_->GetSVCLayersConfig();
  if (mode == TileModeMosaic) {
    // False means this count was already applied, so the callback is skipped as well.
    if (!setMosaicLayers(*table)) return {};
  } else if (mode == TileModeSidePanel) {
    setSidePanelLayers(*table);
  } else if (mode == TileModeScreenSharing) {
    setScreenSharingLayers(*table);
  } else {
    return base::Errorf("unknown layers mode {}", mode);
  }
  callUpdate();
  return {};
}

void Tiles::callUpdate() {
  // The loaded pointer keeps the callback alive while it runs, even if OnTilesUpdate replaces it
  // meanwhile.
  if (auto callback = onTilesUpdate_.load()) (*callback)(Mode());
}

}  // namespace tiles
