#pragma once

#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/router/server.h"

namespace router {

// The profiling endpoints under "/debug/pprof/". There is no Go runtime to
// profile here, so they serve what this process can say about itself: the
// command line, an index, and plain-text notes where a runtime profile would
// be (CPU profiles come from perf against the process instead).
void InstallPprof(Routes& server, std::vector<std::string> cmdline);

// The host the profiling server binds: the configured one, and loopback when
// none is configured, since these endpoints have no authentication.
std::string PprofHost(const configs::PprofConfig& cfg);

// The profiling task: does nothing unless cfg.isEnabled; otherwise serves in a
// background thread, and when serving ends (the address is taken, the listener
// fails) writes the fatal line "error start pprof" and ends the process with
// status 1. onListening runs on that thread once the listener is bound.
void StartProfiling(const configs::PprofConfig& cfg, std::vector<std::string> cmdline,
                    OnListening onListening = nullptr);

}  // namespace router
