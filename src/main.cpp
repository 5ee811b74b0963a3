// Start code: closed standard streams on /dev/null, stack limit, SIGPIPE handler, libasound messages into the log, Xlib's handlers,
// then the program's entry; releases what the runtime still holds and maps the entry's result
// to the exit status.
#include <unistd.h>

#include <new>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "audio.hpp"
#include "clipboard.hpp"
#include "platform/log.hpp"
#include "platform/stopsig.hpp"
#include "platform/xconn.hpp"
#include "supertonic.hpp"

int main(int argc, char** argv) {
    app::fillStandardStreams();  // first: nothing may have opened a descriptor before
    app::raiseStackLimit();
    app::installSigpipeHandler();
    audio::routeLibraryMessages();
    xconn::install();  // before any X call of any connection, GLFW's included
    // A holder of a paste's words: no mode, no configuration.
    if (const int held = clipboard::holderIfAsked(argc, argv); held >= 0) return held;
    xconn::setRestartArgv(argc, argv);
    Result<void> rc;
    try {
        app::setArgs(argc, argv);
        rc = app::main();
    } catch (const std::bad_alloc&) {
        rc = fail(Error::OutOfMemory);
    }
    // Every runtime object goes before main returns: the exit handlers run after the runtime has
    // torn down its own state, and a session released then crashes the process. The recognizer
    // and the wake-word listener live in the modes' frames and are gone by now; the speech
    // engine is cached process-wide.
    supertonic::releaseEngine();
    if (!rc) {
        // The one failure said in words: the user meets it as the desktop going away.
        if (rc.error() == Error::X11ConnectionLost)
            logging::error("X11 connection lost");
        else
            logging::error(rc.error());
    }
    // A termination signal that ended a recording (stopsig) ends the process with the status
    // that says so, once the recording is stored.
    const int signo = stopsig::pending();
    const int status = signo ? stopsig::exitStatus(signo) : rc ? 0 : 1;
    // After a loss the libraries' state of the dead connection (GLFW's, the GL driver's) is
    // left as the loss found it: no destructor or exit handler may touch it.
    if (xconn::lost()) ::_exit(status);
    return status;
}
