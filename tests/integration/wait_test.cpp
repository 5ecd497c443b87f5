// Every wait of the library against the real OS: each goes on until another
// thread sets Abort, ends soon after it, and meanwhile blocks in the platform
// instead of spinning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "waits.h"
#include "comlink.h"
#include "net.h"
#include "pty_pair.h"

namespace {

using namespace waits;

// The channels take handles as pointers; going through intptr_t widens the descriptor to pointer
// size first.
void* handle_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }
// The size fits the unsigned short length that the send calls take.
std::vector<unsigned char> block(60000, 'w');

struct serial_line {
    Pty pty;
    TSerial s;
    // A false result makes the case report a failed set-up, so here a missing pty is a failure and
    // not a skip.
    bool open() {
        if (!pty.open()) return false;
        std::snprintf(s.PortName, sizeof s.PortName, "%s", pty.slave.c_str());
        return s.Initialize() == 1;
    }
};

// A connection with small buffers whose peer never reads.
struct tcp_link {
    net::Listener l;
    TTcpip t;
    int peer = -1;
    bool open() {
        char host[] = "127.0.0.1";
        if (!t.ConnectServer(host, l.port)) return false;
        peer = l.accept_one();
        // Small buffers on both ends let the sends find the connection full early, well before
        // Abort is set.
        int small = 4096;
        setsockopt(static_cast<int>(t.DataSocket), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return peer >= 0;
    }
    ~tcp_link() {
        if (peer >= 0) close(peer);
    }
};

// A pipe channel that writes through the descriptor handed in.
outcome adopted_send(int fd) {
    TPipe p;
    // The first handle, -1, stands for no read end; the second is the one the sends write to.
    p.ConnectServer(reinterpret_cast<void*>(-1), handle_of(fd));
    return until_aborted(p, [&] { send_until_aborted(p, block); });  // the destructor closes fd
}

// The waits of this platform alone.
const wait_case kOwn[] = {
    {"serial: a read on a silent line",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         o = until_aborted(l.s, [&] { l.s.ReadByte(); });
         return true;
     }},
    {"serial: a read on a line that hung up",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         // poll reports a line that hung up as ready at once, so a read that relied on it alone
         // would spin; the CPU limit of the check would catch that.
         l.pty.close_master();
         o = until_aborted(l.s, [&] { l.s.ReadBytes(block.data(), 100); });
         return true;
     }},
    {"serial: sends into a line that nobody reads",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         o = until_aborted(l.s, [&] { send_until_aborted(l.s, block); });
         return true;
     }},
    {"serial: a flush into a line that hung up",
     [](outcome& o) {
         serial_line l;
         if (!l.open()) return false;
         l.pty.close_master();
         // A hundred bytes stay below the 128 that fill the queue, so this call returns and the
         // wait measured is that of the flush.
         l.s.BufferBytes(block.data(), 100);
         o = until_aborted(l.s, [&] { l.s.UnbufferBytes(); });
         return true;
     }},
    {"tcp: queuing into a connection that nobody reads",
     [](outcome& o) {
         tcp_link l;
         if (!l.open()) return false;
         o = until_aborted(l.t, [&] {
             for (int i = 0; i < 1000 && !aborted(l.t); ++i)
                 l.t.BufferBytes(block.data(), static_cast<unsigned short>(block.size()));
         });
         return true;
     }},
    {"pipe: sends into a non-blocking pipe handed in that nobody reads",
     [](outcome& o) {
         int fds[2];
         if (pipe(fds) != 0) return false;
         // With O_NONBLOCK a full pipe fails the write at once instead of blocking, so the channel
         // has to do the waiting itself. The flags already set are kept.
         fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
         o = adopted_send(fds[1]);
         // The read end stays open until the sends are over; without a reader the writes would
         // fail with a broken pipe and never find it full.
         close(fds[0]);
         return true;
     }},
    {"pipe: sends through a descriptor whose writes fail (a full device)",
     [](outcome& o) {
         // Every write to this device fails with ENOSPC, as on a full disk.
         int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
         if (fd < 0) return false;
         o = adopted_send(fd);
         return true;
     }},
    {"pipe: sends through a descriptor open only for reading",
     [](outcome& o) {
         int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
         if (fd < 0) return false;
         o = adopted_send(fd);
         return true;
     }},
};

TEST(Waits, EveryWaitLastsUntilAbortEndsItAndNeverSpins) {
    // The six shared cases and the eight above run side by side, so the whole test takes little
    // more than one wait of 300 ms.
    waits::check_every_wait(shared_cases<tcp_link>(block), kOwn);
}

}  // namespace
