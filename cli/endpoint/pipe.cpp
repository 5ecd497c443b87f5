// pipe:R,W and pipe:, the child's side of exec:, and the pipe ends that
// exec: and stdio share.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "os/channel_access.h"
#include "os/room.h"
#include "os/signals.h"

namespace tool {

void pipe_side::adopt(int read_fd, int write_fd) {
    auto p = std::make_unique<TPipe>();
    p->ConnectServer(reach::handle(read_fd), reach::handle(write_fd));
    link = std::move(p);
    in_fd = read_fd;
    out_fd = write_fd;
    // The pipe channel reads straight into the caller's buffer.
    read_step = SIZE_MAX;
    struct stat st {};
    // A pipe or a file is read past the channel; a terminal or a device
    // through it, which reads no more than its readiness test found.
    if (fstat(read_fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        source_ = source::pipe;
        in_nonblocking_ = (fcntl(read_fd, F_GETFL) & O_NONBLOCK) != 0;
    } else if (S_ISREG(st.st_mode)) {
        source_ = source::file;
    }
    st = {};
    if (fstat(write_fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        sink_ = sink::pipe;
        capacity_ = fcntl(write_fd, F_GETPIPE_SZ);
        // Every pipe is written straight and takes what fits, without
        // waiting (send_past); one handed in (a shell's) keeps its mode.
        nonblocking_ = (fcntl(write_fd, F_GETFL) & O_NONBLOCK) != 0;
    } else if (S_ISREG(st.st_mode)) {
        sink_ = sink::file;
    }
}

namespace {

// Whether a failed RWF_NOWAIT call says that the kernel does not take the
// flag here (too old for preadv2, for the flag, or for the flag on pipes).
bool nowait_refused(int err) { return err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

}  // namespace

// Reads as much as waits, up to n, in one call where it can: a file never
// waits; a pipe is read without waiting by RWF_NOWAIT, which holds whatever
// its mode (which other processes may change) is now, else by its own mode,
// else for no more than FIONREAD said it holds (this side is its only
// reader, so what it holds can only grow until read).
std::size_t pipe_side::read_past(unsigned char* p, std::size_t n) {
    for (;;) {
        ssize_t r;
        if (source_ == source::file) {
            r = ::read(in_fd, p, n);
        } else if (nowait_reads_) {
            iovec v{p, n};
            r = preadv2(in_fd, &v, 1, -1, RWF_NOWAIT);
            if (r < 0 && nowait_refused(errno)) {
                nowait_reads_ = false;
                continue;
            }
        } else if (in_nonblocking_) {
            r = ::read(in_fd, p, n);
        } else {
            if (known_ == 0) {
                int k = 0;
                if (ioctl(in_fd, FIONREAD, &k) != 0 || k <= 0) return 0;
                known_ = static_cast<std::size_t>(k);
            }
            r = ::read(in_fd, p, n < known_ ? n : known_);
            if (r > 0) known_ -= static_cast<std::size_t>(r);
        }
        if (r > 0) return static_cast<std::size_t>(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // The writer gone (or the file's end), or a failed read, which the
        // channel's read took as nothing more to read too.
        in_ended_ = true;
        return 0;
    }
}

std::size_t pipe_side::read(unsigned char* p, std::size_t n) {
    if (in_ended_) return 0;
    if (source_ != source::other && reach::reads_past(pipe())) return read_past(p, n);
    std::size_t got = side::read(p, n);
    // The channel raises Abort when its readiness test finds the writer gone;
    // that is the end of this input, and the other direction goes on.
    if (link->Abort) {
        in_ended_ = true;
        link->Abort = 0;
    }
    return got;
}

input pipe_side::check_input(short revents) {
    if (revents & POLLNVAL) {
        fail("the descriptor is not open");
        return input::lost;
    }
    // Readable with nothing to read: a pipe whose writer is gone, a file or a
    // terminal at its end.
    if (in_ended_ || (revents & (POLLIN | POLLHUP | POLLERR))) return input::ended;
    return input::open;
}

std::size_t pipe_side::room(bool writable) {
    switch (sink_) {
        case sink::file: return 1 << 20;
        case sink::pipe:
            return nonblocking_ || nowait_writes_ ? SIZE_MAX
                                                  : pipe_room(out_fd, capacity_, writable);
        case sink::other: break;
    }
    // A writable terminal or device takes a page at least.
    return writable ? 4096 : 0;
}

std::size_t pipe_side::send(const unsigned char* p, std::size_t n) {
    if (sink_ != sink::pipe) {
        write_out(p, n);
        return n;
    }
    if (reach::writes_past(pipe())) return send_past(p, n);
    // Abort may still stand from the input's end; a broken pipe raises it anew.
    link->Abort = 0;
    side::send(p, n);
    if (link->Abort) {
        if (!stop_is_hard()) fail(cause(EPIPE));
        output_lost_ = true;
    }
    return n;
}

// What the pipe takes of p now, in one call, without waiting: by
// RWF_NOWAIT, else by the pipe's own mode, else no more than room() found.
std::size_t pipe_side::send_past(const unsigned char* p, std::size_t n) {
    for (;;) {
        ssize_t w;
        if (nowait_writes_) {
            iovec v{const_cast<unsigned char*>(p), n};
            w = pwritev2(out_fd, &v, 1, -1, RWF_NOWAIT);
            if (w < 0 && nowait_refused(errno)) {
                nowait_writes_ = false;
                n = n < room(false) ? n : room(false);
                if (n == 0) return 0;
                continue;
            }
        } else {
            w = ::write(out_fd, p, n);
        }
        if (w >= 0) return static_cast<std::size_t>(w);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (!stop_is_hard()) fail(cause(errno));
        output_lost_ = true;
        return 0;
    }
}

// A file, a terminal or a device is written here rather than through the
// channel: the channel tries a failing write again for ever (its contract
// for a descriptor handed in), where the command must report a full disk or
// a device gone, and end.
void pipe_side::write_out(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(out_fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor handed in: room is waited for in
            // short passes, which a signal's stop ends.
            if (stop_is_hard()) break;
            pollfd q{out_fd, POLLOUT, 0};
            poll(&q, 1, 4);
            continue;
        }
        fail(cause(w < 0 ? errno : ENOSPC));
        break;
    }
    if (n > 0) output_lost_ = true;
}

long pipe_side::queued() {
    int n = 0;
    return sink_ == sink::pipe && out_fd >= 0 && ioctl(out_fd, FIONREAD, &n) == 0 ? n : -1;
}

bool pipe_side::end_output() {
    closing(out_fd);
    reach::close_write_end(static_cast<TPipe&>(*link));
    out_fd = -1;
    return true;
}

void pipe_side::close_ends() {
    end_output();
    closing(in_fd);
    reach::close_read_end(static_cast<TPipe&>(*link));
    in_fd = -1;
}

namespace {

std::unique_ptr<side> open_pipe(const endpoint& e, const pipe_options& o, std::string& error) {
    int r = o.read_fd, w = o.write_fd;
    if (r < 0) {
        const char* env = std::getenv("COMLINK_PIPE");
        if (!env || !pipe_pair(env, r, w)) {
            error = quoted(e.text) + ": COMLINK_PIPE is not set to R,W";
            return nullptr;
        }
    }
    if (fcntl(r, F_GETFD) < 0 || fcntl(w, F_GETFD) < 0) {
        error = quoted(e.text) + ": descriptors " + std::to_string(r) + "," + std::to_string(w) +
                " are not open";
        return nullptr;
    }
    auto out = std::make_unique<pipe_side>();
    out->adopt(r, w);
    out->name = e.text;
    return out;
}

bool parse_pipe(const std::string& arg, const args&, pipe_options& o, std::string& error) {
    if (arg.empty()) return true;
    if (!pipe_pair(arg, o.read_fd, o.write_fd)) {
        error = "pipe: wants R,W (two descriptor numbers), got " + quoted(arg);
        return false;
    }
    return true;
}

}  // namespace

const endpoint_kind& pipe_kind() {
    static const endpoint_kind row =
        kind_row<pipe_options>{"pipe",
                               false,
                               "pipe:[R,W]",
                               {},
                               {"the child's side of exec: (pipe: alone reads COMLINK_PIPE)"},
                               {"pipe:3,4   pipe:"},
                               parse_pipe,
                               open_pipe};
    return row;
}

}  // namespace tool
