#include "endpoint/console_term.h"

#include <fcntl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "os/notice.h"
#include "proto/charmap.h"

namespace tool {
namespace console_term {
namespace {

// The terminal as the command found it. Once the session runs, Ctrl+C is
// data: the interrupt key is switched off before the keyboard first looks at
// the terminal, so that its own settings keep it off between key reads too
// (where its interrupt signal would be on). The keyboard puts back what it
// found when the process ends; this handler, registered before it and so run
// after it, puts back the interrupt key as well.
termios found;
int found_fd = -1;
void put_back_terminal() {
    if (found_fd >= 0) tcsetattr(found_fd, TCSANOW, &found);
}

// The terminal as it was, put back at exit (a signal that ends the command
// ends it through exit too).
termios raw_found;
int raw_fd = -1;

}  // namespace

void interrupt_key_off(int fd) {
    if (found_fd >= 0 || tcgetattr(fd, &found) != 0) return;
    found_fd = fd;
    std::atexit(put_back_terminal);
    termios t = found;
    t.c_cc[VINTR] = _POSIX_VDISABLE;
    tcsetattr(fd, TCSANOW, &t);
}

void put_back_raw() {
    if (raw_fd >= 0) tcsetattr(raw_fd, TCSANOW, &raw_found);
    notice_terminal(false);
}

// Raw once the session reads: until then the terminal is as it was.
void raw(int tty) {
    if (raw_fd >= 0 || tcgetattr(tty, &raw_found) != 0) return;
    // A descriptor of the handler's own: the side's goes with the side.
    raw_fd = fcntl(tty, F_DUPFD_CLOEXEC, 3);
    std::atexit(put_back_raw);
    termios t = raw_found;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(tty, TCSANOW, &t) == 0) notice_terminal(true);
}

std::string_view view::render(const unsigned char* p, std::size_t n, bool came) {
    if (came && imap) {
        shown_.clear();
        charmap::apply(imap, p, n, shown_);
        p = reinterpret_cast<const unsigned char*>(shown_.data());
        n = shown_.size();
    }
    if (!hex && !stamps) return {reinterpret_cast<const char*>(p), n};
    out_.clear();
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        if (stamps && at_line_start && !(p[i] == '\n' && after_cr_ && !hex)) {
            char stamp[32];
            timeval tv;
            gettimeofday(&tv, nullptr);
            std::tm tm;
            localtime_r(&tv.tv_sec, &tm);
            std::size_t k = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
            std::snprintf(stamp + k, sizeof stamp - k, ".%03d ",
                          static_cast<int>(tv.tv_usec / 1000));
            out_ += stamp;
            at_line_start = false;
        }
        if (hex) {
            out_ += digits[p[i] >> 4];
            out_ += digits[p[i] & 15];
            out_ += ' ';
            if (p[i] == '\n') {
                out_ += "\r\n";
                at_line_start = true;
            }
        } else {
            out_ += static_cast<char>(p[i]);
            // A bare CR starts the line again as LF does: the stamp goes
            // after it, not before where the device's text would
            // overwrite it. CR LF is one line end.
            if (p[i] == '\n' || p[i] == '\r') at_line_start = true;
        }
        after_cr_ = p[i] == '\r';
    }
    return out_;
}

}  // namespace console_term
}  // namespace tool
