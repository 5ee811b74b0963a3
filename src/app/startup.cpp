#include "app/startup.hpp"

#include <csignal>

namespace app {
namespace {
void onSigpipe(int) {}
}  // namespace

void raiseStackLimit() {
    rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) != 0) return;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= kMainStackBytes) return;
    rlim_t want = kMainStackBytes;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    if (want <= rl.rlim_cur) return;
    rl.rlim_cur = want;
    setrlimit(RLIMIT_STACK, &rl);
}

void installSigpipeHandler() {
    struct sigaction sa {};
    sa.sa_handler = onSigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace app
