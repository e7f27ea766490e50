#pragma once

#include <csignal>
#include <functional>

namespace app {

// The signals that end the process cleanly when they are sent to it: TERM,
// INT, SYS, SEGV, BUS and ILL. They are blocked in main before any thread
// starts, so every thread inherits the mask and only the watcher thread
// receives them (through sigwait). A real fault (a SEGV, BUS or ILL raised by
// the faulting instruction) is delivered to the faulting thread, where the
// kernel does not let the mask hold it back: it still ends the process with
// its own signal and is never taken for a shutdown.
void BlockShutdownSignals();

// Starts the one thread that waits for a shutdown signal. On the first one it
// calls onSignal with the signal's name ("terminated", "interrupt", ...) and then
// ends the process with status 0. onSignal runs on the watcher thread; it may
// block (deregistration, stopping events) but must not return control to main.
void StartShutdownWatcher(std::function<void(int sig, const char* name)> onSignal);

// The name a signal is reported under in logs ("terminated" for SIGTERM).
const char* SignalName(int sig);

}  // namespace app
