// A short tour of every transport over loopback, a child process and a pty.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "os/channel_access.h"

namespace tool {
namespace {

using clk = std::chrono::steady_clock;
using bytes = std::vector<unsigned char>;

// One line of the closing table. A step leaves result at "ok" unless it fails, and demo_command
// compares it with exactly that text for the exit status; figures left at 0 are printed as "-".
struct row {
    std::string transport;
    std::size_t moved = 0;
    double seconds = 0, rtt_us = 0;
    std::string result = "ok";
};

// Since i * 31 alone repeats every 256 bytes, i >> 10 adds one more per KiB: byte 1 is 31, byte
// 1024 is 0 + 1 = 1. A block lost or doubled at a multiple of 256 then shows in the comparison, up
// to the pattern's own period of 256 KiB.
bytes pattern(std::size_t n) {
    bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + (i >> 10));
    return v;
}

// Sets Abort on the channels if the step takes longer than its limit, so
// that no wait of the tour outlasts it.
class deadline {
public:
    deadline(std::vector<TCom*> links, std::chrono::seconds limit)
        : t_([this, links, limit] {
              std::unique_lock<std::mutex> l(m_);
              // False only when the limit passes with done_ still unset; a spurious wake-up just
              // waits on.
              if (!cv_.wait_for(l, limit, [this] { return done_; })) {
                  expired_ = true;
                  for (TCom* c : links) __atomic_store_n(&c->Abort, 1, __ATOMIC_RELAXED);
              }
          }) {}
    // done_ changes under the lock, so the thread cannot miss it between its test and its sleep.
    // After the join nothing touches the links any more, which is why a deadline has to end before
    // its channels do.
    ~deadline() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    bool expired() const { return expired_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> expired_{false};
    // Must stay the last member: members are initialized in this order, and the new thread uses
    // the mutex, the condition and both flags at once.
    std::thread t_;
};

// Reads exactly want.size() bytes from the channel and compares them.
bool receive(TCom& c, const bytes& want) {
    // A set Abort or a lost carrier ends the loop early; got is then short and compares unequal.
    bytes got;
    got.reserve(want.size());
    unsigned char buf[16384];
    while (got.size() < want.size() && c.Abort == 0 && c.Carrier()) {
        // Asks for no more than is still missing, so that bytes of the round trips that follow are
        // not swallowed. At most 16384, which the 16-bit count holds.
        unsigned short n = c.ReadBytes(
            buf, static_cast<unsigned short>(std::min(sizeof buf, want.size() - got.size())));
        got.insert(got.end(), buf, buf + n);
    }
    return got == want;
}

// Sends a block through `out` while `in` takes it, then times one-byte round
// trips: out sends, `echo` (or the far side) turns the byte around, out reads.
void exchange(row& r, TCom& out, TCom& in, std::size_t size, std::function<void()> echo = {}) {
    const bytes data = pattern(size);
    auto start = clk::now();
    // Sending needs a thread of its own: with nobody reading meanwhile, the buffers on the way
    // would fill long before 8 MiB are through and the send would wait for good.
    std::thread sender([&] {
        for (std::size_t off = 0; off < data.size(); off += 32768)
            out.SendBytes(
                const_cast<unsigned char*>(data.data() + off),
                static_cast<unsigned short>(std::min<std::size_t>(32768, data.size() - off)));
    });
    bool same = receive(in, data);
    sender.join();
    r.seconds = std::chrono::duration<double>(clk::now() - start).count();
    r.moved = data.size();
    if (!same) {
        r.result = "bytes lost or changed";
        return;
    }
    const int trips = 100;
    start = clk::now();
    for (int i = 0; i < trips; ++i) {
        out.SendByte(static_cast<unsigned char>(i));
        // Runs on this same thread between the send and the read. Empty where the far side echoes
        // by itself, as in pipe() and serial().
        if (echo) echo();
        if (out.ReadByte() != static_cast<unsigned char>(i) || out.Abort) {
            r.result = "round trip failed";
            return;
        }
    }
    r.rtt_us = std::chrono::duration<double, std::micro>(clk::now() - start).count() / trips;
}

row tcp() {
    row r{"tcp (loopback)"};
    TTcpip server, client, accepted;
    // The comma expression sets the result and then returns r, so a failed step still yields its
    // row.
    if (!server.Initialize(0, 0)) return r.result = "cannot listen", r;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Port 0 let the system choose a free port; this asks which one the client must connect to.
    getsockname(static_cast<int>(server.ListenSocket), reinterpret_cast<sockaddr*>(&a), &len);
    char host[] = "127.0.0.1";
    if (!client.ConnectServer(host, ntohs(a.sin_port))) return r.result = "cannot connect", r;
    unsigned short s = 0;
    // poll without descriptors is a sleep of 1 ms, so the wait for the client lasts about 2
    // seconds at most.
    for (int i = 0; i < 2000 && (s = server.WaitClient()) == 0; ++i) poll(nullptr, 0, 1);
    if (s == 0) return r.result = "no client accepted", r;
    accepted.Initialize(0, s);  // the server's connection, handed to its own object
    reach::let_go(server);
    deadline d({&client, &accepted}, std::chrono::seconds(20));
    exchange(r, client, accepted, 8 << 20, [&] { accepted.SendByte(accepted.ReadByte()); });
    // Replaces what exchange reported, since lost bytes are only the consequence once the deadline
    // has set Abort.
    if (d.expired()) r.result = "timed out";
    return r;
}

row pipe(const char* self) {
    row r{"pipe (child process)"};
    endpoint e;
    e.options = exec_options{{self, "__pipe-echo"}};
    std::string error;
    std::atomic<int> stop{0};
    std::unique_ptr<side> child = open(e, error);
    if (!child || !child->connect(error, stop)) return r.result = error, r;
    TCom& p = *child->link;
    {
        deadline d({&p}, std::chrono::seconds(20));
        exchange(r, p, p, 8 << 20);
        if (d.expired()) r.result = "timed out";
    }
    child->close_down();  // the child sees its input end and exits
    return r;
}

row serial() {
    row r{"serial (pty pair)"};
    int master, slave;
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return r.result = "no pty", r;
    // TSerial opens the slave again by its name, so this descriptor is not needed.
    close(slave);
    TSerial s;
    std::snprintf(s.PortName, sizeof s.PortName, "%.31s", name);
    s.Baud = 115200;
    if (!s.Initialize()) {
        close(master);
        return r.result = "cannot open " + std::string(name), r;
    }
    // The far side echoes, as a modem in loopback would.
    std::atomic<bool> stop{false};
    // Started only once s has the slave open: on Linux a master whose slave is closed everywhere
    // reads as an error, and the loop would end at once.
    std::thread far([&] {
        unsigned char buf[4096];
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            // The timeout bounds how long a set stop goes unnoticed to about 50 ms.
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(master, buf + off, static_cast<std::size_t>(n - off));
                if (w > 0) off += w;
            }
        }
    });
    {
        deadline d({&s}, std::chrono::seconds(20));
        exchange(r, s, s, 1 << 20);
        if (d.expired()) r.result = "timed out";
    }
    stop = true;
    far.join();
    // Closed only after the join, while no thread can still be polling the descriptor.
    close(master);
    return r;
}

row console() {
    row r{"console (stdout)"};
    // Empties the stdio buffer first, so that text printed earlier cannot come out after a line
    // that bypasses it.
    std::fflush(stdout);
    TStdio io;
    const char line[] = "comlink demo: this line went out through TStdio\n";
    auto start = clk::now();
    io.SendBytes(reinterpret_cast<unsigned char*>(const_cast<char*>(line)), sizeof line - 1);
    r.seconds = std::chrono::duration<double>(clk::now() - start).count();
    r.moved = sizeof line - 1;
    return r;
}

}  // namespace

int pipe_echo() {
    endpoint e;
    e.options = pipe_options{};
    std::string error;
    std::unique_ptr<side> p = open(e, error);
    if (!p) return 1;
    unsigned char buf[16384];
    for (;;) {
        unsigned short n = p->link->ReadBytes(buf, sizeof buf);
        if (n == 0) return 0;
        p->link->SendBytes(buf, n);
        if (p->link->Abort) return 0;
    }
}

int demo_command(int argc, char** argv) {
    if (argc != 0) return usage("demo", "demo takes no arguments, got " + quoted(argv[0]));
    const char* self = "/proc/self/exe";
    std::printf("comlink demo: a short tour of every transport, on this machine only\n\n");
    // A braced list is evaluated left to right, so the steps run one after another in this order.
    std::vector<row> rows{tcp(), pipe(self), serial(), console()};
    std::printf("\n%-22s %12s %14s %12s  %s\n", "transport", "bytes", "throughput", "round trip",
                "result");
    bool all = true;
    for (const row& r : rows) {
        char rate[32] = "-", rtt[32] = "-";
        // Too few bytes give no meaningful rate, so the console line shows "-". Megabytes are
        // decimal: 8388608 bytes in 0.01 s print as 838.9 MB/s.
        if (r.seconds > 0 && r.moved > 4096)
            std::snprintf(rate, sizeof rate, "%.1f MB/s",
                          static_cast<double>(r.moved) / r.seconds / 1e6);
        if (r.rtt_us > 0) std::snprintf(rtt, sizeof rtt, "%.0f us", r.rtt_us);
        std::printf("%-22s %12zu %14s %12s  %s\n", r.transport.c_str(), r.moved, rate, rtt,
                    r.result.c_str());
        all = all && r.result == "ok";
    }
    return all ? 0 : 1;
}

}  // namespace tool
