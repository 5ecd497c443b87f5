#include "os/signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "comlink.h"

namespace tool {

std::atomic<int> stop{0};

namespace {

std::atomic<TCom*> watched[2];
std::atomic<bool> hard{false};

void abort_watched() {
    hard = true;
    // Abort is the one member that may be written while an operation runs.
    for (auto& w : watched)
        if (TCom* c = w.load()) __atomic_store_n(&c->Abort, 1, __ATOMIC_RELAXED);
}

void on_signal(int sig) {
    if (sig == SIGALRM) {
        abort_watched();
        return;
    }
    int expected = 0;
    if (stop.compare_exchange_strong(expected, sig)) {
        // What was read goes on for a while; then sends stop waiting. alarm
        // is safe here, where a timer of the loop's own could not be set.
        alarm((kStopDrainMs + 999) / 1000);
        return;
    }
    abort_watched();  // a second signal: no more waiting
}

}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void abort_on_stop(TCom* a, TCom* b) {
    watched[0] = a;
    watched[1] = b;
    // A stop whose drain time ran out before the channels were named still
    // reaches them.
    if (hard) abort_watched();
}

bool stop_is_hard() { return hard; }

}  // namespace tool
