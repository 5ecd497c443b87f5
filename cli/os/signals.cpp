#include "os/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "comlink.h"

namespace tool {

std::atomic<int> stop{0};

namespace {

std::atomic<TCom*> watched[2];
std::atomic<bool> hard{false};
int wake[2] = {-1, -1};  // signal_pipe's

void tell(int sig) {
    if (wake[1] < 0) return;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = write(wake[1], &b, 1);
    (void)r;  // a full pipe already holds a wake-up
}

void abort_watched() {
    hard = true;
    // Abort is the one member that may be written while an operation runs.
    for (auto& w : watched)
        if (TCom* c = w.load()) __atomic_store_n(&c->Abort, 1, __ATOMIC_RELAXED);
}

void on_signal(int sig) {
    int saved = errno;
    tell(sig);
    int expected = 0;
    if (sig == SIGALRM) {
        abort_watched();
    } else if (sig == SIGCHLD) {
        // Only told.
    } else if (stop.compare_exchange_strong(expected, sig)) {
        // What was read goes on for a while; then sends stop waiting. alarm
        // is safe here, where a timer of the loop's own could not be set.
        alarm((kStopDrainMs + 999) / 1000);
    } else {
        abort_watched();  // a second signal: no more waiting
    }
    errno = saved;
}

}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int signal_pipe() {
    if (wake[0] >= 0) return wake[0];
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    wake[0] = p[0];
    wake[1] = p[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    return wake[0];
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
