// console: the terminal through TStdio, keys in and standard output out.
// Ctrl+] ends the session; Ctrl+C is data; a key pair (0, scan code) goes on
// whole; with ,lf Enter gives LF.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "../signals.h"
#include "kinds.h"

namespace tool {
namespace {

constexpr unsigned char kCtrlBracket = 0x1D;
constexpr unsigned char kCtrlC = 3;

// The terminal as the command found it. The keyboard puts back what it found
// when the process ends; that includes NOFLSH, set here beforehand so that a
// Ctrl+C between key reads does not flush typed keys and shown output; this
// handler, registered first and so run last, clears it again.
termios found;
int found_fd = -1;
void put_back_terminal() {
    if (found_fd >= 0) tcsetattr(found_fd, TCSANOW, &found);
}

class console_side : public opened {
public:
    explicit console_side(bool lf) : lf_(lf) {}

    bool connect(std::string&, const std::atomic<int>&) override {
        std::fprintf(stderr, "comlink: Ctrl+] ends the session\n");
        return true;
    }

    std::size_t read(unsigned char* p, std::size_t n) override {
        std::size_t got = 0;
        for (int k = interrupts.exchange(0); k > 0 && got < n; --k) p[got++] = kCtrlC;
        // One byte spare: a key pair split by the count is completed below.
        if (n - got > 1 && link->BytesReady()) {
            std::size_t want = n - got - 1 > 0xFFFF ? 0xFFFF : n - got - 1;
            got += link->ReadBytes(p + got, static_cast<unsigned short>(want));
        }
        for (std::size_t i = 0; i < got; ++i) {
            if (pair_) {  // a scan code, whatever its value
                pair_ = false;
                continue;
            }
            if (p[i] == 0) {
                pair_ = true;
            } else if (p[i] == kCtrlBracket) {
                quit_ = true;
                return i;
            } else if (p[i] == 13 && lf_) {
                p[i] = 10;
            }
        }
        // The scan code is held in the channel already: take it now rather
        // than with the next key.
        if (pair_ && got < n) {
            p[got++] = link->ReadByte();
            pair_ = false;
        }
        return got;
    }

    input check_input(short revents) override {
        return (revents & (POLLHUP | POLLERR | POLLNVAL)) ? input::lost : input::open;
    }
    bool output_lost() override { return false; }
    bool gone() override { return false; }
    bool quit() override { return quit_; }

private:
    bool lf_;
    bool pair_ = false;
    bool quit_ = false;
};

}  // namespace

std::unique_ptr<opened> open_console(const endpoint& e, std::string& error) {
    // Only polled for readiness: keys are read through the channel.
    int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + quoted(e.text) + ": no terminal to read keys from (" +
                cause(errno) + ")";
        return nullptr;
    }
    if (found_fd < 0 && tcgetattr(fd, &found) == 0) {
        found_fd = fd;
        std::atexit(put_back_terminal);
        termios t = found;
        t.c_lflag |= NOFLSH;
        tcsetattr(fd, TCSANOW, &t);
    }
    auto out = std::make_unique<console_side>(e.lf);
    auto io = std::make_unique<TStdio>();
    io->Initialize();
    out->link = std::move(io);
    out->in_fd = fd;
    out->out_fd = STDOUT_FILENO;
    out->reread_ms = 40;  // a lone Esc is told from a sequence by a pause
    out->name = e.text;
    return out;
}

}  // namespace tool
