// console: the terminal through TStdio, keys in and standard output out.
// Ctrl+] ends the session; Ctrl+C is data; a key pair (0, scan code) goes on
// whole; with ,lf Enter gives LF.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "endpoint/kinds.h"

namespace tool {
namespace {

constexpr unsigned char kCtrlBracket = 0x1D;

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

void interrupt_key_off(int fd) {
    if (found_fd >= 0 || tcgetattr(fd, &found) != 0) return;
    found_fd = fd;
    std::atexit(put_back_terminal);
    termios t = found;
    t.c_cc[VINTR] = _POSIX_VDISABLE;
    tcsetattr(fd, TCSANOW, &t);
}

class console_side : public opened {
public:
    explicit console_side(bool lf) : lf_(lf) {}

    bool connect(std::string&, const std::atomic<int>&) override {
        std::fprintf(stderr, "comlink: Ctrl+] ends the session\n");
        return true;
    }

    std::size_t read(unsigned char* p, std::size_t n) override {
        // Not before: until the session runs, Ctrl+C stops the command.
        interrupt_key_off(in_fd);
        std::size_t got = 0;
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
