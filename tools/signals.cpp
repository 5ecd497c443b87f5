#include "signals.h"

#include <signal.h>

#include <initializer_list>

#include "comlink.h"

namespace tool {

std::atomic<int> stop{0};

namespace {

std::atomic<TCom*> watched[2];

void on_signal(int) {
    stop = 1;
    // Abort is the one member that may be written while an operation runs.
    for (auto& w : watched)
        if (TCom* c = w.load()) __atomic_store_n(&c->Abort, 1, __ATOMIC_RELAXED);
}

}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void abort_on_stop(TCom* a, TCom* b) {
    watched[0] = a;
    watched[1] = b;
    // A signal that came before the channels were named still reaches them.
    if (stop) on_signal(0);
}

}  // namespace tool
