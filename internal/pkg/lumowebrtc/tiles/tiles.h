#pragma once

// Tiles turns a participant's tile layout into limits on its subscriber video
// senders: the highest SVC layers and simulcast encoding each may forward and
// its allocation priority.
//
// Usage, one per participant session:
//   auto t = tiles::NewTiles(platform.defaultMosaicMaxTiles, svcLayers, senders, evState, logger);
//   t->OnTilesUpdate([session](tiles::TileMode) { session->forceAllocation(); });  // AllocateBitrate(..., force)
//   dchs->OnSidePanelCenterUsers([t](const auto& msg) { t->SetBigTiles(msg); });
//   t->UpdateEventState(true);            // after set-up and every renegotiation
//   t->UpdateEventState(false);           // after every event-state update
//   t->SetModeFromProto(request.tilesparams());  // control requests
// Every operation applies the limits on the caller's task and then calls the
// tile callback; nothing here blocks on the network: the callback's
// allocation may suspend or resume senders, whose notices to the client are
// queued by the data channels for the connection's loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configs/svc_layers.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/tools/event_state.h"
#include "logger/logger.h"
#include "pkg/base/atomic_shared_ptr.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/dchmessages/dchmessages.h"
#include "sfu/sfu.pb.h"

namespace tiles {

// A session's tile layout. Values are always one of the three constants.
using TileMode = std::string_view;
inline constexpr TileMode TileModeMosaic = "mosaic";
inline constexpr TileMode TileModeSidePanel = "side_panel";
inline constexpr TileMode TileModeScreenSharing = "screensharing";

struct MosaicParams {
  // The largest number of tiles the mosaic shows.
  std::atomic<int32_t> maxTilesCount{0};
  // The tile count whose limits were last applied; 0 lets the next mosaic
  // application run for any other count.
  std::atomic<int32_t> settedForTilesCount{0};
};

// The participants (publishers' session IDs) the client shows big, and those
// it showed big before the last change.
class SidePanelParams {
 public:
  // An empty list empties both sets; otherwise the current set becomes the
  // previous one.
  void SetBigTiles(const std::vector<std::string>& sessionIDs);
  int LenBigTiles() const;
  // (is big now, was big before).
  std::pair<bool, bool> CheckBigTile(const std::string& sessionID) const;

 private:
  // A leaf lock.
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> prevBigTiles_;
  std::set<std::string, std::less<>> bigTiles_;
};

// Safe for concurrent callers: the mode fields have their own lock, held only
// while they are read or changed; the mosaic counters are atomics and the big
// tiles have their own lock. Two applications may run at once; each sender
// setter is atomic and the last application to touch a sender wins.
class Tiles {
 public:
  using UpdateCallback = std::function<void(TileMode)>;

  Tiles(const Tiles&) = delete;
  Tiles& operator=(const Tiles&) = delete;

  // A control request's layout. No record gives no answer and no error; an
  // unknown mode fails with "unknown tile mode " and its number, changing nothing. The
  // answer names the event's current speaker.
  base::Result<std::optional<sfu::TileSidePanelResponseParams>> SetModeFromProto(const sfu::TilesParams* params);
  // Follows the event's content state; force re-applies the limits.
  void UpdateEventState(bool force);
  // Switches the layer table; its error ("quality doesn't exist") is returned
  // and nothing else happens.
  base::Error UpdateSVCLayersQuality(sfu::InputClientVideoQuality quality, uint32_t width, uint32_t height);
  // The client's side-panel request.
  void SetBigTiles(const dchmessages::SidePanelBigVideosMsg& message);
  // After the session started or stopped receiving a publisher's video.
  void UpdateVideoState();
  TileMode Mode() const;
  void OnTilesUpdate(UpdateCallback callback);

 private:
  friend std::shared_ptr<Tiles> NewTiles(int64_t, std::shared_ptr<configs::SVCLayersFromServerToClients>,
                                         std::shared_ptr<videoService::SendersVideoMap>,
                                         std::shared_ptr<const tools::EventState>, logger::Logger);

  Tiles(std::shared_ptr<configs::SVCLayersFromServerToClients> svcConfig,
        std::shared_ptr<videoService::SendersVideoMap> videoSenders, std::shared_ptr<const tools::EventState> evState,
        logger::Logger logger);

  void setMosaicMode(int32_t count);
  void setSidePanelMode();
  // Selects a layout and applies it unless the content is shown.
  void selectMode(TileMode selected, std::string_view failure);
  void modeChanged() { mosaicParams_.settedForTilesCount.store(0); }
  base::Error setLayers();
  bool setMosaicLayers(const configs::SVCLayersConfig& table);
  void setSidePanelLayers(const configs::SVCLayersConfig& table);
  void setScreenSharingLayers(const configs::SVCLayersConfig& table);
  void callUpdate();
  std::vector<std::shared_ptr<videoService::SenderVideo>> senders() const;

  // Guards the two mode fields only.
  mutable std::shared_mutex modeMutex_;
  TileMode userSelectedMode_ = TileModeMosaic;
  TileMode mode_ = TileModeMosaic;
  MosaicParams mosaicParams_;
  SidePanelParams sidePanelParams_;
  const std::shared_ptr<configs::SVCLayersFromServerToClients> svcConfig_;
  const std::shared_ptr<videoService::SendersVideoMap> videoSenders_;
  const logger::Logger logger_;
  const std::shared_ptr<const tools::EventState> evState_;
  base::AtomicSharedPtr<const UpdateCallback> onTilesUpdate_;
};

// Starts in mosaic mode with the platform's default tile count, applied at
// once.
std::shared_ptr<Tiles> NewTiles(int64_t defaultMosaicMaxTiles,
                                std::shared_ptr<configs::SVCLayersFromServerToClients> svcConfig,
                                std::shared_ptr<videoService::SendersVideoMap> videoSenders,
                                std::shared_ptr<const tools::EventState> evState, logger::Logger logger);

}  // namespace tiles
