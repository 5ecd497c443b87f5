// serial:DEVICE[,BAUD][,DPS][,flow=...][,dcd][,wait][,lowlatency]: a serial
// port. The device's settings at open are put back when the command ends; a
// link such as /dev/serial/by-id/... is resolved to the device first. With
// ,wait a missing device is waited for and one that vanishes is opened again,
// with the same settings, when it comes back.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "line/serial_line.h"
#include "os/channel_access.h"
#include "os/notice.h"

namespace tool {
namespace {

// About what a UART's driver buffers: gathered at most before it is fed
// again, so that a slow line is not kept waiting for a large batch.
constexpr unsigned kLineRoom = 3584;
// A pty has no line rate to pace, and its writes do not wait: it is fed
// from the session's whole buffer, fewer and larger writes for the same
// bytes.
constexpr std::size_t kPtyBatch = SIZE_MAX;
constexpr int kLookMs = 200;          // how often a missing device is looked for at start
constexpr unsigned kStillMs = 1000;   // a queue that stands still this long is stuck
constexpr unsigned kFifoBytes = 128;  // the deepest FIFO of common UARTs and USB adapters

std::string failed(const endpoint& e, const std::string& why) {
    return "cannot open " + quoted(e.text) + ": " + why;
}

rfc2217::flow remote_flow(flow f) {
    return f == flow::rtscts    ? rfc2217::flow::rtscts
           : f == flow::xonxoff ? rfc2217::flow::xonxoff
                                : rfc2217::flow::none;
}

// Whether an open failed because the device is not there (yet): what ,wait
// waits out. A node without hardware behind it gives ENXIO or ENODEV.
bool missing(int err) { return err == ENOENT || err == ENXIO || err == ENODEV; }

// Opens the device with the endpoint's settings; on failure a message and
// the errno behind it.
std::unique_ptr<TSerial> open_device(const endpoint& e, termios& saved, std::string& error,
                                     int& err) {
    const serial_options& o = std::get<serial_options>(e.options);
    std::string device = o.device;
    err = 0;
    // A path is resolved (links such as /dev/serial/by-id/... are longer than
    // the channel's port name); "COM1" and the like go to the channel as
    // they are.
    bool path = device.find('/') != std::string::npos;
    if (path) {
        char real[PATH_MAX];
        if (!realpath(device.c_str(), real)) {
            err = errno;
            error = failed(e, cause(err));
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
    int probe = -1;
    if (path) {
        probe = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            err = errno;
            error = failed(e, cause(err));
            return nullptr;
        }
        std::string why;
        if (!isatty(probe) || tcgetattr(probe, &saved) != 0) {
            why = "not a terminal device";
        } else if (flock(probe, LOCK_EX | LOCK_NB) != 0) {
            err = errno == EWOULDBLOCK ? EBUSY : errno;
            why = cause(err);
        } else {
            flock(probe, LOCK_UN);
        }
        if (!why.empty()) {
            ::close(probe);
            error = failed(e, why);
            return nullptr;
        }
    }
    auto s = std::make_unique<TSerial>();
    std::snprintf(s->PortName, sizeof s->PortName, "%s", device.c_str());
    if (o.line.baud) s->Baud = o.line.baud;
    if (o.line.data_bits) s->DataBits = static_cast<unsigned short>(o.line.data_bits);
    if (o.line.parity) s->Parity = static_cast<unsigned char>(o.line.parity);
    if (o.line.stop_bits) s->StopBits = static_cast<unsigned short>(o.line.stop_bits);
    int ok = s->Initialize();
    err = errno;
    if (probe >= 0) ::close(probe);
    if (!ok) {
        if (err == EWOULDBLOCK) err = EBUSY;
        error = failed(e, cause(err));
        return nullptr;
    }
    int fd = reach::port_fd(*s);
    if (!path) tcgetattr(fd, &saved);
    // The endpoint's own flow control, over the CTS flow control that the
    // class's Initialize always sets.
    set_flow(*s, remote_flow(o.line.flow_control));
    // Quietly skipped where the driver has no such mode (a pty, many USB
    // adapters).
    if (o.lowlatency) set_low_latency(fd);
    return s;
}

class serial_side : public side, public remote_line, public timed, public reopens {
public:
    explicit serial_side(const endpoint& e) : e_(e), o_(std::get<serial_options>(e.options)) {}
    ~serial_side() override { close_down(); }

    abilities can() override {
        abilities a;
        a.line = this;
        a.timer = this;
        a.reopen = this;
        return a;
    }

    std::string away() const override { return link ? std::string() : "waiting for " + o_.device; }

    void adopt(std::unique_ptr<TSerial> s, const termios& saved) {
        saved_ = saved;
        in_fd = out_fd = reach::port_fd(*s);
        output_lost_ = false;
        full_ = false;
        pty_ = is_pty(in_fd);
        batch = pty_ ? kPtyBatch : kLineRoom;
        link = std::move(s);
        control_ = std::make_unique<serial_control>(static_cast<TSerial&>(*link));
        // What a remote client set outlives the device it was set on.
        if (remote_) {
            control_->apply(line_);
            if (!dtr_) control_->set_dtr(false);
            if (!rts_) control_->set_rts(false);
        }
    }

    // A device missing at start (,wait) is waited for here, before the other
    // side waits for anything.
    bool connect(std::string& error, const std::atomic<int>& stop) override {
        if (link) return true;
        std::fprintf(stderr, "comlink: waiting for %s\n", o_.device.c_str());
        if (wait_in_session) return true;  // looked for by tick()
        for (;;) {
            if (stop) {
                error = "stopped while waiting for " + quoted(o_.device);
                return false;
            }
            if (look_for_device()) return true;
            poll(nullptr, 0, kLookMs);
        }
    }

    // Straight from the descriptor into p once the channel holds nothing
    // read ahead: the channel's reads take a couple of kilobytes at a time.
    std::size_t read(unsigned char* p, std::size_t n) override {
        if (!link) return 0;
        if (!reach::reads_past(static_cast<TSerial&>(*link))) return side::read(p, n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(in_fd, p + got, n - got);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            // Nothing more now, or a hang-up: the poll's revents judge that
            // in check_input.
            break;
        }
        return got;
    }

    // A serial line ends only by hang-up (or DCD with ,dcd): a line that
    // has not sent for a while has not ended.
    input check_input(short revents) override {
        if (!(revents & (POLLHUP | POLLERR | POLLNVAL))) return input::open;
        if (outlives_hang_up()) return input::open;
        fail("the line hung up");
        return input::lost;
    }

    void note_hangup(short) override { fail("the line hung up"); }

    bool outlives_hang_up() override {
        if (!o_.wait) return false;
        if (link) vanish();
        return true;
    }

    // Sends take what the driver takes now and never wait for the rest, so
    // that the session goes on reading the line meanwhile: a device that
    // echoes (a board's console, a VM's) fills its own output while ours
    // waits, and a send that waited for room would wait for ever.
    //
    // A write the driver took only part of found its buffer full: the next
    // waits for the poll to show room again, where trying at once would
    // mostly be refused.
    std::size_t room(bool writable) override {
        if (writable) full_ = false;
        return link && !full_ ? SIZE_MAX : 0;
    }

    std::size_t send(const unsigned char* p, std::size_t n) override {
        if (!link) return 0;
        if (!reach::sends_past(static_cast<TSerial&>(*link))) return side::send(p, n);
        for (;;) {
            ssize_t w = ::write(out_fd, p, n);
            if (w >= 0) {
                full_ = static_cast<std::size_t>(w) < n;
                return static_cast<std::size_t>(w);
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                full_ = true;
                return 0;
            }
            // A pty whose master closed gives EIO, an adapter pulled out
            // EIO or ENODEV: the line hung up, as a poll would show.
            if (outlives_hang_up()) return 0;
            fail(errno == EIO ? std::string("the line hung up") : cause(errno));
            output_lost_ = true;
            return 0;
        }
    }

    bool output_lost() override { return output_lost_; }

    long queued() override {
        int n = 0;
        return link && ioctl(out_fd, TIOCOUTQ, &n) == 0 ? n : -1;
    }

    // Also the moment to look for a vanished device.
    bool tick() override {
        if (!link) {
            if (look_for_device()) {
                std::string what = name + " is " + (opened_before_ ? "back" : "here") + " (" +
                                   static_cast<TSerial&>(*link).PortName + ")";
                notice(what);
                other_side_back(what);
            }
            return false;
        }
        return o_.dcd && link->Carrier() == 0;
    }

    // A missing device is looked for; DCD is watched with ,dcd.
    bool needs_tick() override { return !link || o_.dcd; }

    bool gone() override {
        if (!link) return false;
        pollfd p{in_fd, 0, 0};
        return (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) || tick();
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
            // held by flow control can keep that waiting for ever. The rate
            // is the one in force, which a remote client or the console may
            // have changed since the port was opened: each change keeps it in
            // the class's Baud.
            unsigned baud = static_cast<TSerial&>(*link).Baud;
            unsigned ms = baud ? kFifoBytes * 10 * 1000 / baud + 1 : kStillMs;
            poll(nullptr, 0, static_cast<int>(ms < kStillMs ? ms : kStillMs));
        }
        tcsetattr(fd, TCSANOW, &saved_);
        control_.reset();
        link.reset();
        return -1;
    }

    // The line under remote control: applied to the device when there is
    // one, and again to the device that comes back.
    rfc2217::line apply(const rfc2217::line& want) override {
        remote_ = true;
        line_ = control_ ? control_->apply(want) : want;
        return line_;
    }
    void set_dtr(bool on) override {
        dtr_ = on;
        if (control_) control_->set_dtr(on);
    }
    void set_rts(bool on) override {
        rts_ = on;
        if (control_) control_->set_rts(on);
    }
    void set_break(bool on) override {
        if (control_) control_->set_break(on);
    }
    void purge(bool rx, bool tx) override {
        if (control_) control_->purge(rx, tx);
    }
    bool modem(unsigned char& bits) override { return control_ && control_->modem(bits); }
    unsigned char line_events() override { return control_ ? control_->line_events() : 0; }
    rfc2217::line current() override {
        if (remote_) return line_;
        if (control_) return control_->read_line();
        // Not open yet (,wait): the line it will be opened with.
        rfc2217::line l;
        const line_options& want = o_.line;
        if (want.baud) l.baud = want.baud;
        if (want.data_bits) l.data_bits = static_cast<unsigned char>(want.data_bits);
        if (want.parity) l.parity = parity_of_letter(static_cast<unsigned char>(want.parity));
        if (want.stop_bits == 2) l.stop = rfc2217::stop::two;
        l.out = l.in = remote_flow(want.flow_control);
        return l;
    }

private:
    // The device hung up: the channel goes, the other side stays, and the
    // relay polls nothing here until the device is back.
    void vanish() {
        notice(name + " is gone; waiting for it to come back");
        other_side_gone(name + " is gone; waiting for it to come back");
        closing(in_fd);
        control_.reset();
        link.reset();
        in_fd = out_fd = -1;
        opened_before_ = true;
    }

    // One try to open the missing device. Something other than absence (a
    // device not yet given to its group, another program holding it) is
    // said once.
    bool look_for_device() {
        std::string why;
        if (reopen(why)) {
            said_.clear();
            return true;
        }
        if (!why.empty() && why != said_) {
            notice(why + "; still waiting");
            said_ = why;
        }
        return false;
    }

    bool reopen(std::string& why) {
        termios saved{};
        int err = 0;
        std::unique_ptr<TSerial> s = open_device(e_, saved, why, err);
        if (!s) {
            if (missing(err)) why.clear();
            return false;
        }
        adopt(std::move(s), saved);
        return true;
    }

    endpoint e_;
    serial_options o_;
    bool opened_before_ = false;  // a device came once: one that comes now is back
    std::string said_;            // why the last open failed, once said
    termios saved_{};
    bool pty_ = false;
    bool output_lost_ = false;
    bool full_ = false;  // the last write found the driver's buffer full
    std::unique_ptr<serial_control> control_;
    bool remote_ = false;
    rfc2217::line line_;
    bool dtr_ = true, rts_ = true;
};

std::unique_ptr<side> open_serial(const endpoint& e, const serial_options& o, std::string& error) {
    termios saved{};
    int err = 0;
    std::unique_ptr<TSerial> s = open_device(e, saved, error, err);
    if (!s && !(o.wait && missing(err))) return nullptr;
    auto out = std::make_unique<serial_side>(e);
    out->name = e.text;
    if (s) out->adopt(std::move(s), saved);
    error.clear();
    return out;
}

bool parse_serial(const std::string& arg, const args&, serial_options& s, std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    if (parts[0].empty() || parts[0].size() > 4095) {
        error = "serial: wants DEVICE[,BAUD][,DPS][,flow=...][,dcd][,wait][,lowlatency]";
        return false;
    }
    s.device = parts[0];
    line_parser line("serial");
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (line.option(o, s.line, error) || flag_option(o, "dcd", s.dcd, "serial", error) ||
            flag_option(o, "wait", s.wait, "serial", error) ||
            flag_option(o, "lowlatency", s.lowlatency, "serial", error)) {
            if (!error.empty()) return false;
            continue;
        }
        error = "serial: unknown option " + quoted(o) + known_options(kind::serial);
        return false;
    }
    return true;
}

}  // namespace

const endpoint_kind& serial_kind() {
    static const endpoint_kind row = kind_row<serial_options>{
        "serial",
        false,
        "serial:DEVICE[,BAUD][,DPS][,flow=none|rtscts|xonxoff][,dcd][,wait][,lowlatency]",
        {"BAUD", "DPS like 8N1", "flow=none|rtscts|xonxoff", "dcd", "wait", "lowlatency"},
        {"a serial port; DPS: data bits 5-8, parity N/E/O/M, stop",
         "bits 1/2; flow control none unless asked; ,dcd: a drop of",
         "DCD ends the bridge (otherwise only a hang-up does); ,wait:",
         "wait for a missing device, and open one that vanished again",
         "when it is back, the other side staying up; ,lowlatency:",
         "ask the driver for low latency where it has it; the",
         "port's settings are put back at the end ('comlink ports'", "lists the ports)"},
        {"serial:/dev/ttyUSB0,115200,8N1   serial:/dev/ttyS0,9600",
         "serial:/dev/serial/by-id/usb-...,115200,flow=rtscts,dcd",
         "serial:/dev/ttyACM0,115200,wait,lowlatency"},
        parse_serial,
        open_serial};
    return row;
}

}  // namespace tool
