#include "signals.h"

#include <signal.h>

#include <initializer_list>

namespace tool {

std::atomic<int> stop{0};

namespace {
void on_signal(int) { stop = 1; }
}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace tool
