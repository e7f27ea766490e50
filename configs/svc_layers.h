#pragma once

// Caps on the SVC layers forwarded to a participant, by layout and by the
// quality the participant asked for.

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "configs/config.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"

namespace configs {

// The mosaic cap for a tile count: counts up to 2 (zero and negative ones
// included) use the one-to-two table entry, counts from 17 the last one.
SVCLayers GetSpatialTemporalLayersVideoByCount(const SVCLayersConfig& cfg, int64_t tileCount);

// The table whose screen-area band holds width x height. Bands are half-open
// ([from, to)) and the medium band is tried first. nullptr when there is no
// auto section, the area is in neither band, or the band's table is absent.
std::shared_ptr<const SVCLayersConfig> ResolveAutoQuality(const SVCLayersFromServerToClientsConfig& cfg,
                                                          uint32_t width, uint32_t height);

// Returned by SetQuality when the asked-for quality has no table.
extern const base::Error ErrQualityDoesntExist;

// SVCLayersFromServerToClients holds, for one participant session, the layer
// table in force. Video forwarding reads it while quality requests switch it.
class SVCLayersFromServerToClients {
 public:
  SVCLayersFromServerToClients(const SVCLayersFromServerToClients&) = delete;
  SVCLayersFromServerToClients& operator=(const SVCLayersFromServerToClients&) = delete;

  // The table in force; never null. Tables are shared configuration and never change.
  std::shared_ptr<const SVCLayersConfig> GetSVCLayersConfig() const;

  // Switches to the table of quality; width and height matter only for Auto.
  // Fails with ErrQualityDoesntExist, keeping the table in force, when that
  // quality has no table (or is a number the schema does not name).
  base::Error SetQuality(sfu::InputClientVideoQuality quality, uint32_t width, uint32_t height);

 private:
  friend base::Result<std::shared_ptr<SVCLayersFromServerToClients>> NewSVCLayersFromServerToClients(
      const Platform& platform);

  explicit SVCLayersFromServerToClients(std::shared_ptr<const SVCLayersFromServerToClientsConfig> config);

  std::shared_ptr<const SVCLayersConfig> getConfigByQuality(sfu::InputClientVideoQuality quality, uint32_t width,
                                                            uint32_t height) const;

  const std::shared_ptr<const SVCLayersFromServerToClientsConfig> config_;
  // A leaf lock: nothing else is taken while it is held.
  mutable std::shared_mutex layersCfgMutex_;
  std::shared_ptr<const SVCLayersConfig> layersCfg_;
};

// A holder for one session over the platform's tables, starting at the medium
// table whatever the participant asked for at join time. Fails when the
// platform has no SVC tables or no medium table (validation requires both for
// a loaded configuration; a record built in code may lack them).
base::Result<std::shared_ptr<SVCLayersFromServerToClients>> NewSVCLayersFromServerToClients(const Platform& platform);

}  // namespace configs
