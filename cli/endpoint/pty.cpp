// pty:[LINK][,mode=OCTAL][,group=NAME][,DPS]: a new pseudo-terminal whose
// slave programs open as a serial port, the bridge on its master.
//
// The side keeps a slave descriptor of its own, never read, so that a
// program that closes the slave and opens it again (many do, to configure it
// first) neither loses what waits for it nor ends the session: the master
// sees no hang-up. Packet mode on the master (TIOCPKT) and external
// processing on the slave (EXTPROC) make every tcsetattr of a program show
// as a notice on the master, after which tcgetattr on the master reads the
// new settings; they go to the serial line on the other side. The Linux pty
// keeps the rate, CSTOPB, CRTSCTS and IXON/IXOFF, but forces CS8 and clears
// PARENB, so the data bits and parity come from the endpoint's DPS instead.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "line/serial_line.h"
#include "os/channel_access.h"

namespace tool {
namespace {

// What a symbolic link points to; empty when path is none.
std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// A link left by an earlier run that ended without removing it (a SIGKILL):
// it points to a pty slave that nobody holds for it. A slave's node lasts as
// long as its master is open, so that is one whose node is gone, or one made
// after the link, its number given again (a new pty takes the lowest free
// number): to this run (mine, the slave it holds, once it has one), or to
// another program. A run makes its pty before its link.
bool stale_link(const std::string& path, int mine = -1) {
    std::string to = link_target(path);
    if (to.rfind("/dev/pts/", 0) != 0) return false;
    struct stat node {};
    struct stat own {};
    struct stat link {};
    if (stat(to.c_str(), &node) != 0) return errno == ENOENT;
    if (!S_ISCHR(node.st_mode)) return false;
    if (mine >= 0 && fstat(mine, &own) == 0 && node.st_rdev == own.st_rdev) return true;
    // The kernel stamps both with a coarse clock: a pty and a link made in
    // the same tick show the same time, and count as made together.
    if (lstat(path.c_str(), &link) != 0) return false;
    const timespec &made = node.st_ctim, &linked = link.st_mtim;
    return made.tv_sec > linked.tv_sec ||
           (made.tv_sec == linked.tv_sec && made.tv_nsec > linked.tv_nsec);
}

// The id of a group by its name; false when there is none (errno may say
// why the lookup failed).
bool group_id(const std::string& name, gid_t& gid) {
    char buf[4096];
    struct group g, *found = nullptr;
    errno = 0;
    if (getgrnam_r(name.c_str(), &g, buf, sizeof buf, &found) != 0 || !found) return false;
    gid = found->gr_gid;
    return true;
}

class pty_side : public side, public line_driver {
public:
    abilities can() override {
        abilities a;
        a.driver = this;
        return a;
    }

    ~pty_side() override {
        if (!link_.empty() && link_target(link_) == slave_path_) unlink(link_.c_str());
        if (hold_ >= 0) ::close(hold_);
    }

    bool make(const endpoint& e, const pty_options& o, std::string& error) {
        framing_ = o.dps;
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char path[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, path, sizeof path) != 0) {
            error = quoted(e.text) + ": cannot make a pseudo-terminal: " + cause(errno);
            if (master >= 0) ::close(master);
            return false;
        }
        slave_path_ = path;
        auto p = std::make_unique<TPipe>();
        p->ConnectServer(reach::handle(master), reach::handle(master));
        link = std::move(p);
        in_fd = out_fd = master;
        if (!o.group.empty()) {
            gid_t gid = 0;
            if (!group_id(o.group, gid) || chown(path, static_cast<uid_t>(-1), gid) != 0) {
                error = quoted(e.text) + ": cannot give " + path + " to group " + quoted(o.group) +
                        ": " + cause(errno ? errno : ENOENT);
                return false;
            }
        }
        if (o.mode >= 0 && chmod(path, static_cast<mode_t>(o.mode)) != 0) {
            error = quoted(e.text) + ": cannot set the mode of " + path + ": " + cause(errno);
            return false;
        }
        hold_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t;
        if (hold_ < 0 || tcgetattr(hold_, &t) != 0) {
            error = quoted(e.text) + ": cannot open " + path + ": " + cause(errno);
            return false;
        }
        // Raw for a program that sets nothing, and every change noticed.
        cfmakeraw(&t);
        t.c_lflag |= EXTPROC;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        int on = 1;
        if (tcsetattr(hold_, TCSANOW, &t) != 0 || ioctl(master, TIOCPKT, &on) != 0) {
            error = quoted(e.text) + ": cannot set up " + path + ": " + cause(errno);
            return false;
        }
        // The master is ours alone: it may be non-blocking.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        if (!o.link.empty()) {
            if (stale_link(o.link, hold_)) unlink(o.link.c_str());
            if (symlink(path, o.link.c_str()) != 0) {
                error = quoted(e.text) + ": cannot make " + quoted(o.link) + ": " + cause(errno);
                return false;
            }
            link_ = o.link;
        }
        std::fprintf(stderr, "comlink: %s is %s\n", e.text.c_str(), path);
        return true;
    }

    // The line that the other side is to run with: its own, with the
    // framing the endpoint names and the settings a program made; a remote
    // port hears the settings as they are now at once.
    void drive(remote_line* line, const std::string&) override {
        if (!line) return;
        line_ = line;
        if (line->hears_start()) return settings_changed();
        if (!framing_.data_bits && !framing_.parity) return;
        rfc2217::line l = line->current();
        frame(l);
        hand(l);
    }

    std::size_t read(unsigned char* p, std::size_t n) override {
        std::size_t got = 0;
        // A packet a read: its first byte says whether data follows.
        unsigned char packet[4097];
        while (got < n) {
            std::size_t want = n - got < 4096 ? n - got : 4096;
            ssize_t r = ::read(in_fd, packet, want + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                if (r < 0 && errno != EAGAIN && errno != EIO) lost_ = errno;
                break;
            }
            if (packet[0] == TIOCPKT_DATA) {
                std::memcpy(p + got, packet + 1, static_cast<std::size_t>(r - 1));
                got += static_cast<std::size_t>(r - 1);
            } else if (packet[0] & TIOCPKT_IOCTL) {
                settings_changed();
            }
        }
        return got;
    }

    // A program's close of the slave is no end: the side's own descriptor
    // keeps it open.
    input check_input(short revents) override {
        if (lost_ || (revents & POLLNVAL)) {
            fail(cause(lost_ ? lost_ : EBADF));
            return input::lost;
        }
        return input::open;
    }

    std::size_t room(bool) override { return SIZE_MAX; }

    std::size_t send(const unsigned char* p, std::size_t n) override {
        for (;;) {
            ssize_t w = ::write(out_fd, p, n);
            if (w >= 0) return static_cast<std::size_t>(w);
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return 0;
            fail(cause(errno));
            output_lost_ = true;
            return 0;
        }
    }

    bool output_lost() override { return output_lost_; }
    bool gone() override { return output_lost_ || lost_ != 0 || link->Abort != 0; }

private:
    // Data bits and parity, which the pty cannot keep, from the endpoint.
    void frame(rfc2217::line& l) const {
        if (framing_.data_bits) l.data_bits = static_cast<unsigned char>(framing_.data_bits);
        if (framing_.parity)
            l.parity = parity_of_letter(static_cast<unsigned char>(framing_.parity));
    }

    // A program set the slave: the rate, the stop bits and the flow control
    // it chose go to the line, with the framing the endpoint names, or
    // the line's own (the pty cannot tell what the program chose).
    void settings_changed() {
        rfc2217::line from;
        if (!line_ || !line_of(in_fd, from)) return;
        rfc2217::line l = line_->current();
        l.baud = from.baud;
        l.stop = from.stop;
        l.in = from.in;
        l.out = from.out;
        frame(l);
        if (sent_ && l == asked_) return;
        hand(l);
    }

    // Gives the line l, and says what it runs with.
    void hand(const rfc2217::line& l) {
        asked_ = l;
        sent_ = true;
        rfc2217::line got = line_->apply(l);
        if (!(got == l))
            std::fprintf(stderr, "comlink: %s: the port did not take line %s\n", name.c_str(),
                         rfc2217::describe(l).c_str());
        std::fprintf(stderr, "comlink: %s: line %s\n", name.c_str(),
                     rfc2217::describe(got).c_str());
    }

    framing framing_;
    std::string slave_path_, link_;
    int hold_ = -1;
    remote_line* line_ = nullptr;
    rfc2217::line asked_;  // what the line was given last
    bool sent_ = false;
    int lost_ = 0;
    bool output_lost_ = false;
};

bool check_pty(const endpoint& e, const pty_options& o, std::string& error) {
    gid_t gid;
    if (!o.group.empty() && !group_id(o.group, gid)) {
        error = quoted(e.text) + ": no group " + quoted(o.group);
        return false;
    }
    if (o.link.empty()) return true;
    struct stat st {};
    if (lstat(o.link.c_str(), &st) == 0 && !(S_ISLNK(st.st_mode) && stale_link(o.link))) {
        error = quoted(e.text) + ": " + quoted(o.link) +
                " exists (a link is made only where nothing is, or in place of a stale link to "
                "a pty that nobody holds)";
        return false;
    }
    return room_for_file(e, o.link, "link", error);
}

std::unique_ptr<side> open_pty(const endpoint& e, const pty_options& o, std::string& error) {
    auto out = std::make_unique<pty_side>();
    out->name = e.text;
    if (!out->make(e, o, error)) return nullptr;
    return out;
}

bool parse_pty(const std::string& arg, const args&, pty_options& p, std::string& error) {
    std::vector<std::string> parts = split(arg, ',');
    p.link = parts[0];
    bool mode = false, group = false, dps_seen = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (mode_option(o, "pty", mode, p.mode, error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (o.rfind("group=", 0) == 0) {
            if (!first_time(group, "pty", "group", error)) return false;
            p.group = o.substr(6);
            if (!p.group.empty()) continue;
            error = "pty: group wants a NAME";
            return false;
        }
        if (dps(o, p.dps)) {
            if (!first_time(dps_seen, "pty", "DPS", error)) return false;
            continue;
        }
        error = "pty: unknown option " + quoted(o) + known_options(kind::pty);
        return false;
    }
    return true;
}

}  // namespace

const endpoint_kind& pty_kind() {
    static const endpoint_kind row =
        kind_row<pty_options>{"pty",
                              false,
                              "pty:[LINK][,mode=OCTAL][,group=NAME][,DPS]",
                              {"LINK", "mode=OCTAL", "group=NAME", "DPS like 7E1"},
                              {"a new pseudo-terminal that programs open as a serial port;",
                               "its path goes to stderr, LINK becomes a symbolic link to it",
                               "(removed at the end); the settings a program makes reach a",
                               "serial: on the other side; DPS: the data bits and parity",
                               "that a pty cannot carry, given to that side at the start;",
                               "a program may close and reopen it while the bridge runs"},
                              {"pty:/tmp/ttyV0   pty:/tmp/ttyV0,mode=660,group=dialout,7E1"},
                              parse_pty,
                              open_pty,
                              check_pty};
    return row;
}

}  // namespace tool
