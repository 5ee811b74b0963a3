// SIGTERM, SIGINT and SIGHUP (a service manager's stop, Ctrl+C, a closed terminal) asking a
// recording mode to end as Enter would: the handler only notes the signal, and the loops look.
// Every wait on a child or a request ends at once on a noted signal (process::cancelled), in
// every mode that installed the handler. A second such signal ends the process at once with
// the default action.
#pragma once

namespace stopsig {

// Installs the handler for the three signals (again after release) and unblocks them on the
// calling thread (a restarted daemon starts with them blocked: xconn::restart). Until then they
// keep their default action.
void install();
// Gives the three signals their default action again: a one-shot mode calls it once the
// recording is stored, so that a stop asked for during the work after it (recognition, a
// request, a conversion held up by its encoder) ends the process at once, as it always did.
// A signal noted before (while the recording was being stored) ends the process here, with
// exitStatus: nothing that was to follow the store runs.
void release();
// The first signal received since install, 0 when none (async-signal-safe read).
int pending();
// A descriptor that becomes readable when a signal came and stays so (for poll); -1 before
// install. Every wait of the program ends on it through process::cancelled.
int waitFd();
// A resident process (the listen daemon) keeps the handling for its whole life: release() does
// nothing there, and the process ends its waits and itself on a noted signal. Before install.
void setResident(bool on);
// Registers (at most 4) a function that a watcher thread calls when the process still runs 2 s
// after the first signal: a wait that nothing else ends (a call into an X server that stopped
// answering) can be cut there. Before install.
void onStuck(void (*hook)());
// The exit status that says the process ended because of `signo`: 128 + signo.
inline int exitStatus(int signo) { return 128 + signo; }

}  // namespace stopsig
