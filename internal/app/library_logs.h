#pragma once

// gRPC core and the RTP interceptors write lines of their own ("E1216 ...
// chttp2_server.cc:..." and "<scope> ERROR: ..."). Routed through the
// application logger they become its lines, with their level, so that
// standard error stays one structured line per entry.

#include "logger/logger.h"

namespace app {

// Sends both through log from now on. Called once the logger exists; a later
// call replaces the logger.
void RouteLibraryLogs(const logger::Logger& log);

}  // namespace app
