#include <cstdio>
#include <cstring>

#include "../channel/core.h"
#include "comlink.h"
#include "sock.h"

using namespace comlink;

namespace {

// A dotted-decimal IPv4 address: four decimal numbers 0-255 without leading
// zeros. Anything else is a host name.
bool parse_address(const char* s, std::uint32_t& ip) {
    unsigned char octets[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *s++ != '.') return false;
        if (*s < '0' || *s > '9') return false;
        unsigned v = 0;
        int digits = 0;
        for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
            if (digits == 3 || (digits == 1 && v == 0)) return false;
            v = v * 10 + static_cast<unsigned>(*s - '0');
        }
        if (v > 255) return false;
        octets[i] = static_cast<unsigned char>(v);
    }
    if (*s != '\0') return false;
    std::memcpy(&ip, octets, 4);
    return true;
}

// The four bytes of ip as they lie in memory (network order), first first.
void format_address(std::uint32_t ip, char (&out)[16]) {
    unsigned char b[4];
    std::memcpy(b, &ip, 4);
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// The local host's first IPv4 address, from its own name.
bool local_address(std::uint32_t& ip) {
    char name[64];
    if (!sock::host_name(name, sizeof name)) return false;
    name[sizeof name - 1] = '\0';
    return sock::resolve(name, ip);
}

bool broken(long r) { return r == sock::kBroken; }

// ConnectionLost is set by a read and by a send, which may run on two
// threads at once (one reading, one sending): it is read and written
// atomically, as Abort is.
bool lost(const TTcpip& t) { return __atomic_load_n(&t.ConnectionLost, __ATOMIC_RELAXED) != 0; }
void mark_lost(TTcpip& t) { __atomic_store_n(&t.ConnectionLost, 1, __ATOMIC_RELAXED); }

// One recv into the start of the buffer; only made while nothing is buffered.
bool receive_step(TTcpip& t) {
    long r = sock::recv(t.DataSocket, t.InboundBuffer, kInboundSize);
    if (r > 0) {
        t.InboundCount = static_cast<unsigned short>(r);
        t.ReadIndex = 0;
        return true;
    }
    if (r == 0 || broken(r)) mark_lost(t);
    return false;
}

// Waits until bytes are buffered, the connection is lost or Abort is set.
// True when bytes can be delivered: Abort holds them back, a loss does not,
// since they arrived before it was found. While the socket is silent only
// the readiness wait runs.
bool receive_wait(TTcpip& t) {
    while (t.InboundCount == 0 && !aborted(t) && !lost(t)) {
        if (receive_step(t) || lost(t)) break;
        while (!aborted(t) && !sock::wait_readable(t.DataSocket, kWaitPassMs)) {
        }
    }
    return !aborted(t) && t.InboundCount != 0;
}

bool usable(const TTcpip& t) { return t.DataSocket != 0 && !lost(t) && !aborted(t); }

enum class send_rule { direct, flush };

// Sends the block until all of it is taken, Abort is set or the connection
// is lost, and returns how many bytes went out. A full socket is waited on in
// passes, never dropped. A direct send also ends when Carrier (virtual)
// answers anything but 1, and a send that takes nothing means a lost
// connection; the flush calls Carrier without heeding it and takes an empty
// send as a full socket.
std::size_t send_all(TTcpip& t, const unsigned char* p, std::size_t count, send_rule rule) {
    std::size_t done = 0;
    for (;;) {
        long r = sock::send(t.DataSocket, p + done, count - done);
        if (broken(r) || (r == 0 && rule == send_rule::direct)) {
            mark_lost(t);
            return done;
        }
        if (r > 0) done += static_cast<std::size_t>(r);
        if (done == count) return done;
        sock::wait_writable(t.DataSocket, kWaitPassMs);
        if (aborted(t)) return done;
        if (rule == send_rule::direct) {
            if (t.Carrier() != 1) return done;
        } else {
            // Its answer does not matter here, but a derived class's override
            // takes part in every pass of the flush.
            t.Carrier();
        }
    }
}

}  // namespace

TTcpip::TTcpip()
    : PeerAddress{},
      PeerName{},
      LocalAddress{},
      LocalIP(0),
      DataSocket(0),
      ListenSocket(0),
      ConnectionLost(0),
      ReadIndex(0) {
    Abort = 0;
    InboundCount = 0;
    OutboundCount = 0;
}

TTcpip::~TTcpip() { ClosePort(); }

unsigned short TTcpip::Initialize(unsigned short port, unsigned short socket) {
    if (!sock::startup()) return 0;
    if (local_address(LocalIP)) {
        format_address(LocalIP, LocalAddress);
    } else {
        LocalIP = 0;
        LocalAddress[0] = '\0';
    }
    if (socket != 0) {
        DataSocket = socket;
        sock::set_nonblocking(DataSocket);
        return 1;
    }
    ListenSocket = sock::open_stream();
    if (ListenSocket == sock::kInvalid) return 0;
    if (!sock::bind_any(ListenSocket, port)) return 0;
    format_address(0, PeerAddress);
    sock::set_nonblocking(ListenSocket);
    return sock::listen_one(ListenSocket) ? 1 : 0;
}

unsigned short TTcpip::ConnectServer(char* host, unsigned short port) {
    std::uint32_t ip = 0;
    if (!sock::startup() || host == nullptr ||
        !(parse_address(host, ip) || sock::resolve(host, ip))) {
        ConnectionLost = 1;
        return 0;
    }
    DataSocket = sock::open_stream();
    if (DataSocket == sock::kInvalid || !sock::connect_to(DataSocket, ip, port)) {
        ConnectionLost = 1;
        return 0;
    }
    sock::set_nonblocking(DataSocket);
    return 1;
}

// Lets go of any earlier connection (without closing it: it may have been
// handed to another object) and takes a waiting client, if there is one.
unsigned short TTcpip::WaitClient() {
    DataSocket = 0;
    if (ListenSocket == 0) return 0;
    std::uint32_t ip = 0;
    sock::socket_t s = sock::accept_client(ListenSocket, ip);
    if (s != 0) {
        // What the earlier caller sent and what was queued for it are its
        // own: the new caller starts with empty buffers.
        InboundCount = 0;
        ReadIndex = 0;
        OutboundCount = 0;
        DataSocket = s & 0xFFFFu;
        format_address(ip, PeerAddress);
        std::memcpy(PeerName, PeerAddress, sizeof PeerAddress);
        sock::set_nonblocking(DataSocket);
    }
    return static_cast<unsigned short>(DataSocket & 0xFFFFu);
}

void TTcpip::ClosePort() {
    if (DataSocket != 0) {
        sock::close(DataSocket);
        DataSocket = 0;
    }
    if (ListenSocket != 0) {
        sock::close(ListenSocket);
        ListenSocket = 0;
    }
}

unsigned short TTcpip::BytesReady() {
    if (DataSocket == 0 || aborted(*this)) return 0;
    if (InboundCount != 0) return 1;
    if (lost(*this)) return 0;
    return receive_step(*this) ? 1 : 0;
}

void TTcpip::BufferByte(unsigned char b) { queue_byte(*this, b); }

void TTcpip::BufferBytes(unsigned char* data, unsigned short count) {
    queue_block(*this, data, count);
}

unsigned short TTcpip::Carrier() {
    return __atomic_load_n(&ConnectionLost, __ATOMIC_RELAXED) == 1 ? 0 : 1;
}

void TTcpip::ClearOutbound() { OutboundCount = 0; }

void TTcpip::ClearInbound() { InboundCount = 0; }

unsigned char TTcpip::ReadByte() {
    if (DataSocket == 0 || !receive_wait(*this)) return 0;
    --InboundCount;
    return InboundBuffer[ReadIndex++];
}

unsigned short TTcpip::ReadBytes(unsigned char* data, unsigned short count) {
    if (DataSocket == 0 || !receive_wait(*this)) return 0;
    unsigned short k = count < InboundCount ? count : InboundCount;
    if (k) std::memcpy(data, InboundBuffer + ReadIndex, k);
    InboundCount -= k;
    ReadIndex += k;
    return k;
}

void TTcpip::SendByte(unsigned char b) {
    if (usable(*this)) send_all(*this, &b, 1, send_rule::direct);
}

void TTcpip::SendBytes(unsigned char* data, unsigned short count) {
    if (usable(*this) && count != 0) send_all(*this, data, count, send_rule::direct);
}

// Sends the queue until it is empty, Abort is set or the connection is lost;
// the unsent bytes always stay at the front of the queue.
void TTcpip::UnbufferBytes() {
    if (usable(*this) && OutboundCount != 0)
        dequeue(*this, send_all(*this, OutboundBuffer, OutboundCount, send_rule::flush));
}
