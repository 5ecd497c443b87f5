// Helpers shared by the POSIX bodies of the seams.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace comlink::posix {

enum class ready { yes, no, hangup };

// Waits at most ms for fd to become readable (write false) or writable
// (write true). On a hang-up or error the descriptor will never become ready
// and poll would return at once forever; the wait then sleeps for ms so that
// callers polling in a loop stay bounded without spinning. EINTR ends the
// wait early, which the caller's loop absorbs.
ready wait_fd(int fd, bool write, int ms);

// Moves fd, which was opened close-on-exec, to a number above 0 if it is 0,
// still close-on-exec. Returns the descriptor, or -1 (with fd closed) when
// that fails.
int lift_fd(int fd);

// write(2), retried on EINTR.
ssize_t write_eintr(int fd, const void* buf, std::size_t n);

// write(2), retried on EINTR, except that a write into a pipe without readers
// fails with EPIPE and never lets SIGPIPE end the process. Where the process
// ignores SIGPIPE the write goes straight; otherwise sigpipe_guard covers it.
ssize_t write_quiet(int fd, const void* buf, std::size_t n);

// Blocks SIGPIPE in this thread for the life of the object and consumes one
// that a guarded write raised, so that a write without a reader reports EPIPE
// and never kills the process. Signal dispositions are never touched.
class sigpipe_guard {
public:
    sigpipe_guard();
    ~sigpipe_guard();
    sigpipe_guard(const sigpipe_guard&) = delete;
    sigpipe_guard& operator=(const sigpipe_guard&) = delete;
    void raised() { raised_ = true; }  // the guarded write failed with EPIPE

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false, raised_ = false;
};

}  // namespace comlink::posix
