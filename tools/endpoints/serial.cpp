// serial:DEVICE[,BAUD][,DPS][,flow=...][,dcd]: a serial port. The device's
// settings at open are put back when the command ends; a link such as
// /dev/serial/by-id/... is resolved to the device first.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kinds.h"

namespace tool {
namespace {

constexpr unsigned kLineRoom = 3584;  // a UART's buffer less what it may hold when writable
constexpr unsigned kPtyRoom = 16384;
// About what a pty takes in one write when its reader keeps up: gathering
// more from the other side first would let it run dry meanwhile.
constexpr unsigned kPtyBatch = 8192;
constexpr unsigned kStillMs = 1000;   // a queue that stands still this long is stuck
constexpr unsigned kFifoBytes = 128;  // the deepest FIFO of common UARTs and USB adapters

bool is_pty(int fd) {
    struct stat st {};
    // Unix98 pty slaves: majors 136-143.
    return fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

class serial_side : public opened {
public:
    serial_side(const termios& saved, bool dcd) : saved_(saved), dcd_(dcd) {}
    ~serial_side() override { close_down(); }

    void adopt(std::unique_ptr<TSerial> s) {
        in_fd = out_fd = fd_of(s->PortHandle);
        pty_ = is_pty(in_fd);
        batch = pty_ ? kPtyBatch : kLineRoom;
        link = std::move(s);
    }

    // A serial line ends only by hang-up (or DCD with ,dcd): a line that
    // has not sent for a while has not ended.
    input check_input(short revents) override {
        return (revents & (POLLHUP | POLLERR | POLLNVAL)) ? input::lost : input::open;
    }

    std::size_t room(bool writable) override {
        if (pty_) return writable ? kPtyRoom : 0;
        // Writable means the driver holds little; its queue length says how
        // little without a poll.
        int queued = 0;
        if (ioctl(out_fd, TIOCOUTQ, &queued) != 0) return writable ? 256 : 0;
        return queued < 256 ? kLineRoom : 0;
    }

    bool output_lost() override { return false; }

    bool dropped() override { return dcd_ && link->Carrier() == 0; }

    bool gone() override {
        pollfd p{in_fd, 0, 0};
        return (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) || dropped();
    }

    // Lets the driver send what it holds, then puts the settings back: bytes
    // still queued would go out at the old speed and framing. It waits as
    // long as the queue keeps going down (at a low baud rate that takes
    // seconds), and gives up once it stands still: a line held by flow
    // control may never drain.
    int close_down() override {
        if (!link) return -1;
        int fd = out_fd;
        int last = -1, queued = 0;
        unsigned still_ms = 0;
        while (still_ms < kStillMs && ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
            still_ms = queued == last ? still_ms + 10 : 0;
            last = queued;
            poll(nullptr, 0, 10);
        }
        if (queued > 0) {
            tcflush(fd, TCOFLUSH);  // stuck: what is left is dropped
        } else if (!pty_) {
            // The count leaves out the device's own FIFO: time for a full
            // one at the line's rate. Not tcdrain: a device whose FIFO is
            // held by flow control can keep that waiting for ever.
            unsigned baud = static_cast<TSerial&>(*link).Baud;
            unsigned ms = baud ? kFifoBytes * 10 * 1000 / baud + 1 : kStillMs;
            poll(nullptr, 0, static_cast<int>(ms < kStillMs ? ms : kStillMs));
        }
        tcsetattr(fd, TCSANOW, &saved_);
        link.reset();
        return -1;
    }

private:
    termios saved_;
    bool dcd_;
    bool pty_ = false;
};

void apply_flow(int fd, flow f) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (f == flow::rtscts) t.c_cflag |= CRTSCTS;
    if (f == flow::xonxoff) {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    tcsetattr(fd, TCSANOW, &t);
}

std::string failed(const endpoint& e, const std::string& why) {
    return "cannot open " + quoted(e.text) + ": " + why;
}

}  // namespace

std::unique_ptr<opened> open_serial(const endpoint& e, std::string& error) {
    std::string device = e.device;
    // A path is resolved (links such as /dev/serial/by-id/... are longer than
    // the channel's port name); "COM1" and the like go to the channel as
    // they are.
    bool path = device.find('/') != std::string::npos;
    if (path) {
        char real[PATH_MAX];
        if (!realpath(device.c_str(), real)) {
            error = failed(e, cause(errno));
            return nullptr;
        }
        device = real;
    }
    if (device.size() >= sizeof(TSerial::PortName)) {
        error = failed(e, "the device path " + quoted(device) + " is longer than " +
                              std::to_string(sizeof(TSerial::PortName) - 1) + " characters");
        return nullptr;
    }
    // A first look through a descriptor of our own: the settings to put back,
    // and the system's reason when the port cannot be had. It stays open
    // until the channel holds the port, so that the modem lines do not drop
    // in between.
    termios saved{};
    int probe = -1;
    if (path) {
        probe = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            error = failed(e, cause(errno));
            return nullptr;
        }
        std::string why;
        if (!isatty(probe) || tcgetattr(probe, &saved) != 0)
            why = "not a terminal device";
        else if (flock(probe, LOCK_EX | LOCK_NB) != 0)
            why = cause(errno == EWOULDBLOCK ? EBUSY : errno);
        else
            flock(probe, LOCK_UN);
        if (!why.empty()) {
            ::close(probe);
            error = failed(e, why);
            return nullptr;
        }
    }
    auto s = std::make_unique<TSerial>();
    std::snprintf(s->PortName, sizeof s->PortName, "%s", device.c_str());
    if (e.baud) s->Baud = e.baud;
    if (e.data_bits) s->DataBits = static_cast<unsigned short>(e.data_bits);
    if (e.parity) s->Parity = static_cast<unsigned char>(e.parity);
    if (e.stop_bits) s->StopBits = static_cast<unsigned short>(e.stop_bits);
    int ok = s->Initialize(), err = errno;
    if (probe >= 0) ::close(probe);
    if (!ok) {
        error = failed(e, cause(err == EWOULDBLOCK ? EBUSY : err));
        return nullptr;
    }
    int fd = fd_of(s->PortHandle);
    if (!path) tcgetattr(fd, &saved);
    apply_flow(fd, e.flow_control);
    auto out = std::make_unique<serial_side>(saved, e.dcd);
    out->adopt(std::move(s));
    out->name = e.text;
    return out;
}

}  // namespace tool
