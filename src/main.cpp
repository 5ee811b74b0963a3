// Start code: stack limit, SIGPIPE handler, then the program's entry; maps its result to the
// exit status.
#include <csignal>
#include <new>
#include <sys/resource.h>

#include "app/app.hpp"
#include "platform/log.hpp"

namespace {

void raiseStackLimit() {
    constexpr rlim_t want = 16u * 1024u * 1024u;
    rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) != 0) return;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= want) return;
    if (rl.rlim_cur == RLIM_INFINITY) return;
    rl.rlim_cur = (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) ? rl.rlim_max : want;
    setrlimit(RLIMIT_STACK, &rl);
}

// Caught, not ignored: a write to a closed pipe fails with EPIPE, and children (whose caught
// handlers reset on exec) start with the default disposition.
void onSigpipe(int) {}

void installSigpipe() {
    struct sigaction sa {};
    sa.sa_handler = onSigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    raiseStackLimit();
    installSigpipe();
    app::setArgs(argc, argv);
    Result<void> rc;
    try {
        rc = app::main();
    } catch (const std::bad_alloc&) {
        rc = fail(Error::OutOfMemory);
    }
    if (!rc) {
        logging::error(rc.error());
        return 1;
    }
    return 0;
}
