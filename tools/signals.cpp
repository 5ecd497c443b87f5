#include "signals.h"

#include <signal.h>

#include <initializer_list>

namespace tool {

std::atomic<int> stop{0};
std::atomic<int> interrupts{0};
std::atomic<bool> interrupts_are_data{false};

namespace {

// The terminal sends SIGINT for Ctrl+C whenever the console is between key
// reads; with a console side that key is data. A SIGINT sent by a process
// (kill) still stops the command.
void on_signal(int sig, siginfo_t* info, void*) {
    if (sig == SIGINT && interrupts_are_data && info && info->si_code == SI_KERNEL) {
        interrupts.fetch_add(1);
        return;
    }
    stop = 1;
}

}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace tool
