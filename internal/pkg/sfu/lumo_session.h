#pragma once

// Participants' media sessions as the process builds them: a Lumo per first
// offer, configured for the client's platform.

#include <memory>

#include "configs/config.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/sfu/media_session.h"
#include "tools/pkg/s3/s3.h"

namespace base {
class WorkerPool;
}
namespace loop {
class LoopPool;
}

namespace sfu {

struct LumoFactoryDeps {
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<grpcclients::MediaControllerGrpcClient> mkClient;  // may be null
  std::shared_ptr<s3::Client> s3;                                    // may be null
  loop::LoopPool* loops = nullptr;
  base::WorkerPool* workers = nullptr;  // the sessions' strands
  // Gather on loopback too: set on a host whose only interface it is, where
  // participants can only be local.
  bool gatherLoopback = false;
};

// NewUser's media part: the platform by client name, the speed and SVC layer
// tables, a child logger "lumoID=%v", then InitLumo.
SessionFactory NewLumoFactory(LumoFactoryDeps deps);

// Cascade links to publishers on other SFUs, each on a loop of the pool.
OffererFactory NewLumoOffererFactory(std::shared_ptr<const configs::Config> config, loop::LoopPool* loops);

// True when no interface but loopback has an address that is up.
bool OnlyLoopback();

}  // namespace sfu
