#pragma once

#include <csignal>
#include <functional>

namespace app {

// The signals that end the process cleanly. They are blocked in main before any
// thread starts, so every thread inherits the mask and only the watcher thread
// receives them (through sigwait). Crash signals (SEGV, BUS, ILL) are never
// caught: a real fault must still end the process with its own signal.
void BlockShutdownSignals();

// Starts the one thread that waits for a shutdown signal. On the first one it
// calls onSignal with the signal's name ("terminated", "interrupt", ...) and then
// ends the process with status 0. onSignal runs on the watcher thread; it may
// block (deregistration, stopping events) but must not return control to main.
void StartShutdownWatcher(std::function<void(int sig, const char* name)> onSignal);

// The name a signal is reported under in logs ("terminated" for SIGTERM).
const char* SignalName(int sig);

}  // namespace app
