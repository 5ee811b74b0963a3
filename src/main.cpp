// Start code: stack limit, SIGPIPE handler, libasound messages into the log, the runtime's
// telemetry switch, Xlib's handlers, then the program's entry; maps its result to the exit
// status.
#include <unistd.h>

#include <new>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "audio.hpp"
#include "platform/log.hpp"
#include "platform/ort.hpp"
#include "platform/xconn.hpp"

int main(int argc, char** argv) {
    app::raiseStackLimit();
    app::installSigpipeHandler();
    audio::routeLibraryMessages();
    ort::disableTelemetry();  // now, while no other thread can read the environment
    xconn::install();         // before any X call of any connection, GLFW's included
    xconn::setRestartArgv(argc, argv);
    Result<void> rc;
    try {
        app::setArgs(argc, argv);
        rc = app::main();
    } catch (const std::bad_alloc&) {
        rc = fail(Error::OutOfMemory);
    }
    if (!rc) {
        // The one failure said in words: the user meets it as the desktop going away.
        if (rc.error() == Error::X11ConnectionLost)
            logging::error("X11 connection lost");
        else
            logging::error(rc.error());
    }
    const int status = rc ? 0 : 1;
    // After a loss the libraries' state of the dead connection (GLFW's, the GL driver's) is
    // left as the loss found it: no destructor or exit handler may touch it.
    if (xconn::lost()) ::_exit(status);
    return status;
}
