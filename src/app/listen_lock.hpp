// One listen daemon per data folder (see listen_lock.cpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/errors.hpp"

namespace app {

// Takes the daemon lock on the user's data folder (making the folder when it is missing), or
// keeps the one a restart handed over. DaemonAlreadyRunning (logged with the running daemon's
// pid) when another daemon holds it; the folder's error, logged with its path, when there is no
// data folder of this user's own to lock.
Result<void> lockDaemon();
// A restart that failed left the lock's descriptor open for an exec: close-on-exec again.
void lockAfterFailedRestart();

// The pid of the process holding an exclusive flock on the file (device numbers and inode), in
// the text of /proc/locks; nothing when none is listed.
std::optional<long long> flockHolder(std::string_view locks, unsigned dev_major, unsigned dev_minor, uint64_t ino);

}  // namespace app
