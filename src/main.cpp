// Start code: stack limit, SIGPIPE handler, then the program's entry; maps its result to the
// exit status.
#include <new>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "platform/log.hpp"

int main(int argc, char** argv) {
    app::raiseStackLimit();
    app::installSigpipeHandler();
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
        return 1;
    }
    return 0;
}
