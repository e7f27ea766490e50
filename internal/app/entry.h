#pragma once

namespace app {

// The process entry: HTTP client pool, configuration, version line, profiling
// task, then App::Start. Start-up errors end the process with status 1; it
// returns once start-up is done and the foreground server (if any) has ended.
void RunProcess(int argc, char** argv);

}  // namespace app
