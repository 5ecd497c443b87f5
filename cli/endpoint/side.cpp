#include "endpoint/side.h"

#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "endpoint/kinds.h"
#include "endpoint/registry.h"
#include "os/resolve.h"
#include "os/signals.h"

namespace tool {

std::string cause(int err) { return std::strerror(err); }

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool room_for_file(const endpoint& e, const std::string& path, const char* what,
                   std::string& error) {
    std::string dir = directory_of(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = quoted(e.text) + ": no directory " + quoted(dir) + " for the " + what;
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = quoted(e.text) + ": cannot make the " + what + " in " + quoted(dir) + ": " +
                cause(errno);
        return false;
    }
    return true;
}

addrinfo* peer_addresses(const endpoint& e, const net_address& peer, int socktype,
                         std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    std::string port = std::to_string(peer.port);
    int rc = resolve(peer.host.c_str(), port.c_str(), hints, &list, stop);
    if (rc == 0) return list;
    error = "cannot connect to " + quoted(e.text) + ": " +
            (rc == EAI_SYSTEM ? cause(errno) : std::string(gai_strerror(rc)));
    return nullptr;
}

side::~side() {
    struct stat st {};
    if (!made_file.empty() && lstat(made_file.c_str(), &st) == 0 && st.st_ino == made_inode)
        unlink(made_file.c_str());
}

bool side::connect(std::string&, const std::atomic<int>&) { return true; }

std::size_t side::read(unsigned char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n && link->BytesReady()) {
        // A channel delivers at most an unsigned short at a time.
        std::size_t want = n - got > 0xFFFF ? 0xFFFF : n - got;
        std::size_t k = link->ReadBytes(p + got, static_cast<unsigned short>(want));
        got += k;
        if (k < (want < read_step ? want : read_step)) break;
    }
    return got;
}

input side::check_input(short) { return output_lost() ? input::lost : input::open; }

std::size_t side::room(bool writable) { return writable ? 4096 : 0; }

void send_whole(TCom& c, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        unsigned short k = static_cast<unsigned short>(n > 0xFFFF ? 0xFFFF : n);
        c.SendBytes(const_cast<unsigned char*>(p), k);
        p += k;
        n -= k;
    }
}

std::size_t side::send(const unsigned char* p, std::size_t n) {
    send_whole(*link, p, n);
    return n;
}

bool side::output_lost() { return link->Carrier() == 0 || link->Abort != 0; }

void side::note_hangup(short) {
    struct stat st {};
    if (out_fd < 0 || fstat(out_fd, &st) != 0) {
        fail("hung up");
    } else if (S_ISSOCK(st.st_mode)) {
        fail(cause(loss_cause(out_fd)));
    } else if (S_ISFIFO(st.st_mode)) {
        fail(cause(EPIPE));  // no reader is left
    } else {
        fail("hung up");
    }
}

std::size_t side::held() {
    struct stat st {};
    int n = 0;
    if (in_fd < 0 || fstat(in_fd, &st) != 0 || S_ISREG(st.st_mode)) return 0;
    if (ioctl(in_fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

std::unique_ptr<side> open(const endpoint& e, std::string& error) {
    return kind_of(e.k()).open(e, error);
}

}  // namespace tool
