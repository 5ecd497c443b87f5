// A pseudo-terminal pair for tests: the test holds the master, the code under
// test opens the slave by its path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Pty {
    int master = -1;
    std::string slave;

    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        // ptsname_r: tests open ptys on several threads at once, and ptsname
        // answers from one static buffer.
        char name[128];
        if (ptsname_r(master, name, sizeof name) != 0) return false;
        slave = name;
        return true;
    }
    void close_master() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    ~Pty() { close_master(); }

    // Reads until n bytes arrived or timeout_ms passed without any.
    std::vector<unsigned char> read_n(std::size_t n, int timeout_ms = 2000) const {
        std::vector<unsigned char> out;
        unsigned char buf[4096];
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) break;
            ssize_t r = ::read(master, buf, sizeof buf);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    bool idle(int ms) const {
        pollfd p{master, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
};
