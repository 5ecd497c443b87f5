#include "signals.h"

#include <signal.h>

namespace tool {

std::atomic<int> stop{0};

namespace {
void on_signal(int) { stop = 1; }
}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace tool
