// One listen daemon per user (see listen_lock.cpp).
#pragma once
#include "platform/errors.hpp"

namespace app {

// Takes the per-user daemon lock, or keeps the one a restart handed over. DaemonAlreadyRunning
// (logged with the running daemon's pid) when another daemon holds it.
Result<void> lockDaemon();
// Drops the connections refused daemons made to ask who holds the lock (an idle pass's job).
void drainLockQueue();
// A restart that failed left the lock's descriptor open for an exec: close-on-exec again.
void lockAfterFailedRestart();

}  // namespace app
