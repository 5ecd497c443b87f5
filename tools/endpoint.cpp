/*
 * Turns an endpoint text into a working link in two steps. The parser checks the words and fills
 * an endpoint without touching the system; the second step switches on its kind, builds the
 * matching channel object and moves it into the result with the descriptors to poll and write and
 * a name. Both report failure as false with a message in the error string. The ranges are checked
 * only while parsing, and ports are later narrowed to 16 bits without another look, so an endpoint
 * should come from the parser.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// POSIX leaves this declaration to the program; the exec case copies the list for its child.
extern char** environ;

namespace tool {
namespace {

// A decimal number in [lo, hi], the whole text.
bool number(const std::string& s, unsigned long lo, unsigned long hi, unsigned long& out) {
    // Ten digits are enough for 4294967295, the largest limit used here, and keep the sum below
    // from overflowing a 64-bit unsigned long. Signs and spaces fail in the loop, so strtoul's
    // leniency is not wanted here.
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    // The result is written only after the range check, so a failed call leaves the caller's value
    // as it was.
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// Splits at the first comma: "3,4" gives r = 3 and w = 4. A second comma lands in the right half
// and fails there as a non-digit. Neither output changes unless both halves are good, which lets
// callers pass variables that already hold -1.
bool pipe_pair(const std::string& s, int& r, int& w) {
    std::size_t comma = s.find(',');
    unsigned long a, b;
    if (comma == std::string::npos || !number(s.substr(0, comma), 0, 1 << 20, a) ||
        !number(s.substr(comma + 1), 0, 1 << 20, b))
        return false;
    r = static_cast<int>(a);
    w = static_cast<int>(b);
    return true;
}

// The channel classes keep descriptors as pointer-sized handles. Going through intptr_t keeps the
// sign, so -1 survives the trip both ways.
void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }
int fd_of(void* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

}  // namespace

bool parse(const std::string& text, const std::vector<std::string>& rest, endpoint& e,
           std::string& error) {
    // Only the first colon ends the scheme; later ones belong to the argument. Without a colon,
    // scheme is the whole text and arg is empty.
    std::size_t colon = text.find(':');
    std::string scheme = text.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    unsigned long v;
    // Clears what an earlier parse may have left, so fields a kind does not set hold their
    // defaults. A failed parse can still leave some fields filled, as serial does with its device.
    e = endpoint{};
    // Compared with the whole text, so "console:" is not accepted and ends as an unknown endpoint.
    if (text == "console") {
        e.k = kind::console;
        return true;
    }
    if (colon == std::string::npos) {
        error = "unknown endpoint '" + text + "'";
        return false;
    }
    if (scheme == "tcp") {
        // The port follows the last colon, so a host may contain colons: "::1:80" gives host "::1"
        // and port 80. A colon in first place means an empty host and is refused.
        std::size_t last = arg.rfind(':');
        if (last == std::string::npos || last == 0 || !number(arg.substr(last + 1), 1, 65535, v)) {
            error = "tcp: wants HOST:PORT, got '" + arg + "'";
            return false;
        }
        e.k = kind::tcp;
        e.host = arg.substr(0, last);
        e.port = static_cast<unsigned>(v);
        return true;
    }
    if (scheme == "listen") {
        // Port 0 is allowed here, unlike for tcp: the system then picks a free port, which is
        // printed once the socket listens.
        if (!number(arg, 0, 65535, v)) {
            error = "listen: wants a port 0-65535, got '" + arg + "'";
            return false;
        }
        e.k = kind::listen;
        e.port = static_cast<unsigned>(v);
        return true;
    }
    if (scheme == "socket") {
        if (!number(arg, 1, 65535, v)) {
            error = "socket: wants a socket number 1-65535, got '" + arg + "'";
            return false;
        }
        e.k = kind::socket;
        e.number = static_cast<unsigned>(v);
        return true;
    }
    if (scheme == "serial") {
        std::vector<std::string> parts;
        std::size_t start = 0, comma;
        // Cuts at each comma and keeps empty pieces; the rest after the last comma is added below.
        // "ttyS0,9600,8N1" gives three parts, while "ttyS0," gives an empty second one that fails
        // as a baud rate.
        while ((comma = arg.find(',', start)) != std::string::npos) {
            parts.push_back(arg.substr(start, comma - start));
            start = comma + 1;
        }
        parts.push_back(arg.substr(start));
        if (parts[0].empty() || parts[0].size() > 31 || parts.size() > 3) {
            error = "serial: wants DEVICE[,BAUD[,DPS]] with a device name of 1-31 characters";
            return false;
        }
        e.k = kind::serial;
        e.device = parts[0];
        if (parts.size() > 1) {
            if (!number(parts[1], 1, 0xFFFFFFFFul, v)) {
                error = "serial: bad baud rate '" + parts[1] + "'";
                return false;
            }
            e.baud = static_cast<unsigned>(v);
        }
        if (parts.size() > 2) {
            const std::string& d = parts[2];
            // strchr also finds the terminating zero of "NEOM", so a zero byte as parity needs its
            // own test. The length is checked first, which makes the three index reads valid.
            if (d.size() != 3 || d[0] < '5' || d[0] > '8' || std::strchr("NEOM", d[1]) == nullptr ||
                d[1] == '\0' || (d[2] != '1' && d[2] != '2')) {
                error =
                    "serial: DPS wants data bits 5-8, parity N/E/O/M, stop bits 1/2 (like 8N1), "
                    "got '" +
                    d + "'";
                return false;
            }
            // Data and stop bits are stored as numbers but parity as its letter: "8N1" becomes 8,
            // 'N', 1. None of them can be zero, so zero stays free to mean not given.
            e.data_bits = static_cast<char>(d[0] - '0');
            e.parity = d[1];
            e.stop_bits = static_cast<char>(d[2] - '0');
        }
        return true;
    }
    if (scheme == "exec") {
        if (arg.empty()) {
            error = "exec: wants a command";
            return false;
        }
        e.k = kind::exec;
        // The text after the colon is one word, the program name, even if it contains spaces; no
        // shell splits it. "exec:ls" followed by "-l" gives the arguments "ls" and "-l".
        e.argv.push_back(arg);
        e.argv.insert(e.argv.end(), rest.begin(), rest.end());
        return true;
    }
    if (scheme == "pipe") {
        e.k = kind::pipe;
        // Both descriptors stay -1, which tells the opening step to look in the environment.
        if (arg.empty()) return true;
        if (!pipe_pair(arg, e.read_fd, e.write_fd)) {
            error = "pipe: wants R,W (two descriptor numbers), got '" + arg + "'";
            return false;
        }
        return true;
    }
    error = "unknown endpoint '" + text + "'";
    return false;
}

// On success out owns the channel through link, and the descriptors refer to what that channel
// uses. In each case, values are read from the channel before std::move, because the local pointer
// is null afterwards.
bool open(const endpoint& e, opened& out, std::string& error, const std::atomic<int>& stop) {
    switch (e.k) {
        case kind::console: {
            auto io = std::make_unique<TStdio>();
            io->Initialize();
            // Only polled for readiness: keys are read through the channel.
            out.poll_fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
            if (out.poll_fd < 0) {
                error = "no terminal to read keys from";
                return false;
            }
            out.out_fd = STDOUT_FILENO;
            out.link = std::move(io);
            out.name = "console";
            return true;
        }
        case kind::tcp: {
            auto t = std::make_unique<TTcpip>();
            // The host is passed as a writable char pointer, which the const endpoint cannot
            // supply, hence the copy.
            std::string host = e.host;
            if (!t->ConnectServer(host.data(), static_cast<unsigned short>(e.port))) {
                error = "cannot connect to " + e.host + ":" + std::to_string(e.port);
                return false;
            }
            out.poll_fd = out.out_fd = static_cast<int>(t->DataSocket);
            out.link = std::move(t);
            out.name = e.host + ":" + std::to_string(e.port);
            return true;
        }
        case kind::listen: {
            auto t = std::make_unique<TTcpip>();
            if (!t->Initialize(static_cast<unsigned short>(e.port), 0)) {
                error =
                    "cannot listen on port " + std::to_string(e.port) + ": " + std::strerror(errno);
                return false;
            }
            sockaddr_in a{};
            socklen_t len = sizeof a;
            // Asks the socket for its real port, since e.port may be 0. The answer is in network
            // byte order.
            getsockname(static_cast<int>(t->ListenSocket), reinterpret_cast<sockaddr*>(&a), &len);
            std::fprintf(stderr, "comlink: listening on 0.0.0.0:%u\n", ntohs(a.sin_port));
            // WaitClient gives 0 as long as no client has come. The poll between tries wakes at
            // once for a connection and otherwise after 200 ms, which bounds how long a set stop
            // flag goes unnoticed.
            while (t->WaitClient() == 0) {
                if (stop) {
                    error = "stopped while waiting for a client";
                    return false;
                }
                pollfd p{static_cast<int>(t->ListenSocket), POLLIN, 0};
                poll(&p, 1, 200);
            }
            std::fprintf(stderr, "comlink: connection from %s\n", t->PeerAddress);
            out.poll_fd = out.out_fd = static_cast<int>(t->DataSocket);
            out.name = t->PeerAddress;
            out.link = std::move(t);
            return true;
        }
        case kind::socket: {
            auto t = std::make_unique<TTcpip>();
            // F_GETFD changes nothing and fails for a number that is not open, so it serves as a
            // test before the channel takes the descriptor.
            if (fcntl(static_cast<int>(e.number), F_GETFD) < 0) {
                error = "socket " + std::to_string(e.number) + " is not open";
                return false;
            }
            t->Initialize(0, static_cast<unsigned short>(e.number));
            out.poll_fd = out.out_fd = static_cast<int>(e.number);
            out.link = std::move(t);
            out.name = "socket " + std::to_string(e.number);
            return true;
        }
        case kind::serial: {
            auto s = std::make_unique<TSerial>();
            std::snprintf(s->PortName, sizeof s->PortName, "%s", e.device.c_str());
            // Zero fields are skipped so that the settings TSerial starts with stay in force. All
            // of this must come before Initialize, which opens the port with them.
            if (e.baud) s->Baud = e.baud;
            if (e.data_bits) s->DataBits = static_cast<unsigned short>(e.data_bits);
            if (e.parity) s->Parity = static_cast<unsigned char>(e.parity);
            if (e.stop_bits) s->StopBits = static_cast<unsigned short>(e.stop_bits);
            if (!s->Initialize()) {
                error = "cannot open serial port " + e.device + " (missing, or in use)";
                return false;
            }
            out.poll_fd = out.out_fd = fd_of(s->PortHandle);
            out.chunk = 256;  // a slow line drains a large block slowly
            out.link = std::move(s);
            out.name = e.device;
            return true;
        }
        case kind::exec: {
            auto p = std::make_unique<TPipe>();
            if (!p->Initialize()) {
                error = std::string("cannot create pipes: ") + std::strerror(errno);
                return false;
            }
            // Our own ends stay here; the child gets its two ends as named in
            // COMLINK_PIPE and also as standard input and output.
            fcntl(fd_of(p->ReadHandle), F_SETFD, FD_CLOEXEC);
            fcntl(fd_of(p->WriteHandle), F_SETFD, FD_CLOEXEC);
            int r = fd_of(p->PeerReadHandle), w = fd_of(p->PeerWriteHandle);
            std::string env = "COMLINK_PIPE=" + std::to_string(r) + "," + std::to_string(w);
            std::vector<char*> envp;
            // An inherited COMLINK_PIPE is left out so the child finds only the new pair. The
            // vector holds plain pointers, so env must stay alive and unchanged until the spawn.
            for (char** v = environ; *v; ++v)
                if (std::strncmp(*v, "COMLINK_PIPE=", 13) != 0) envp.push_back(*v);
            envp.push_back(env.data());
            envp.push_back(nullptr);
            // posix_spawnp wants writable char pointers, so the words are copied. args must not
            // change once their addresses are taken.
            std::vector<std::string> args = e.argv;
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, r, STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&fa, w, STDOUT_FILENO);
            // The tool ignores SIGPIPE for itself; the child starts with the
            // default, as a command started from a shell does.
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            sigset_t def;
            sigemptyset(&def);
            sigaddset(&def, SIGPIPE);
            posix_spawnattr_setsigdefault(&attr, &def);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
            pid_t pid;
            int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
            posix_spawnattr_destroy(&attr);
            posix_spawn_file_actions_destroy(&fa);
            // posix_spawnp returns the error number itself and need not set errno, so the message
            // uses rc.
            if (rc != 0) {
                error = "cannot start '" + e.argv[0] + "': " + std::strerror(rc);
                return false;
            }
            // The child holds the far ends now; ours go, so that its end is seen.
            close(r);
            close(w);
            // The closed numbers may be given to other files later; -1 keeps the channel from
            // holding on to them.
            p->PeerReadHandle = p->PeerWriteHandle = handle_of(-1);
            out.poll_fd = fd_of(p->ReadHandle);
            out.out_fd = fd_of(p->WriteHandle);
            out.child = pid;
            out.link = std::move(p);
            out.name = e.argv[0];
            return true;
        }
        case kind::pipe: {
            int r = e.read_fd, w = e.write_fd;
            // The parser sets both descriptors or neither, so testing one is enough.
            if (r < 0) {
                const char* env = std::getenv("COMLINK_PIPE");
                if (!env || !pipe_pair(env, r, w)) {
                    error = "COMLINK_PIPE is not set to R,W";
                    return false;
                }
            }
            if (fcntl(r, F_GETFD) < 0 || fcntl(w, F_GETFD) < 0) {
                error =
                    "descriptors " + std::to_string(r) + "," + std::to_string(w) + " are not open";
                return false;
            }
            auto p = std::make_unique<TPipe>();
            p->ConnectServer(handle_of(r), handle_of(w));
            out.poll_fd = r;
            out.out_fd = w;
            out.link = std::move(p);
            out.name = "pipe " + std::to_string(r) + "," + std::to_string(w);
            return true;
        }
    }
    // Each case above returns, so this is reached only by a kind outside the enum.
    error = "unknown endpoint";
    return false;
}

}  // namespace tool
