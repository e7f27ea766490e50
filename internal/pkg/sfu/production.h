#pragma once

// The registry as the process runs it: the real audio-hub link, media
// controller and media sessions, with the events' timers on one shared loop
// and their blocking calls on a small pool.

#include <memory>

#include "configs/config.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/sfu/sfu.h"
#include "logger/logger.h"
#include "pkg/base/memory_trimmer.h"
#include "tools/pkg/s3/s3.h"

namespace sfu {

// The media-controller calls of the events over the process's client.
std::shared_ptr<MediaController> MediaControllerOf(std::shared_ptr<grpcclients::MediaControllerGrpcClient> client);

class Runtime;

// The registry and what it runs on; lives as long as the process.
struct ProcessSFU {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<SFU> registry;
  // Trims on the events' pool; keeps the runtime alive.
  std::shared_ptr<base::MemoryTrimmer> trimmer;
};

// Builds the registry over the process's media-controller client and object
// storage (null when off); participants get Lumo media sessions on a pool of
// media loops, one per core.
ProcessSFU NewSFU(const logger::Logger& log, std::shared_ptr<const configs::Config> config,
                  std::shared_ptr<grpcclients::MediaControllerGrpcClient> mkClient, std::shared_ptr<s3::Client> s3);

}  // namespace sfu
