// Helpers shared by the POSIX bodies of the seams.
#pragma once

namespace comlink::posix {

enum class ready { yes, no, hangup };

// Waits at most ms for fd to become readable (write false) or writable
// (write true). On a hang-up or error the descriptor will never become ready
// and poll would return at once forever; the wait then sleeps for ms so that
// callers polling in a loop stay bounded without spinning. EINTR ends the
// wait early, which the caller's loop absorbs.
ready wait_fd(int fd, bool write, int ms);

// Moves fd to a number above 0 if it is 0, and sets close-on-exec when cloexec.
// Returns the descriptor, or -1 (with fd closed) when that fails.
int lift_fd(int fd, bool cloexec);

}  // namespace comlink::posix
