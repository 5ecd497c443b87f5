// Every place where the command reaches past a channel's operations into its
// members and platform objects, each with the reason it is sound. The
// classes are plain structs with public members by design (callers read
// their state and hand in handles); the command uses that in these ways
// only, and nowhere else.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "comlink.h"

namespace tool::reach {

// On POSIX a channel's handle member holds the descriptor itself (none is
// -1): the pipe and serial channels store the descriptor they opened or
// were given, unchanged.
inline int fd(void* h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline void* handle(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }

// The port's descriptor, for what the class does not do (termios beyond its
// settings, modem lines, break, error counters): the class keeps it open
// until it is destroyed and never caches the termios state, so settings made
// here are what its next calls find.
inline int port_fd(const TSerial& s) { return fd(s.PortHandle); }

// The channel reports an orderly end of the peer's stream (recv gave 0) and a
// reset alike, as a lost connection. After an orderly end the socket can
// still send: the loss is taken back so that the channel sends again. Only
// the flag is written; the socket and the buffers are as the channel left
// them, and the caller reads no more from it.
inline void take_back_loss(TTcpip& t) { t.ConnectionLost = 0; }

// What the channel has read ahead and not yet delivered: a member callers
// read by design.
inline std::size_t read_ahead(const TTcpip& t) { return t.InboundCount; }

// A connected UDP socket in a TTcpip (udp: and udp-listen:) is always read
// and written past the channel: a datagram must be taken and sent whole,
// which a byte stream cannot keep. Sound because nothing calls the channel's
// reads or sends on it: its buffers stay empty, and it is there for Abort
// and for closing the socket.

// Reading a connection's socket past its channel, into a caller's buffer
// of any size, where the channel's own reads take InboundBuffer's couple of
// kilobytes at a time. Sound while the channel holds no bytes read ahead
// (nothing is reordered) and has not found the connection lost; the reader
// records an end or a reset as the channel's own read would, so that
// Carrier() and the sends behave as if the channel had read it.
inline bool reads_past(const TTcpip& t) { return t.InboundCount == 0 && t.ConnectionLost == 0; }
inline void note_loss(TTcpip& t) { t.ConnectionLost = 1; }

// Writing a connection's socket past its channel, without waiting for room
// as the channel's sends do. Sound while the channel holds nothing queued
// to send (the command never queues in it) and has not found the
// connection lost: nothing is reordered, and the channel keeps no count of
// what was sent.
inline bool sends_past(const TTcpip& t) { return t.OutboundCount == 0 && t.ConnectionLost == 0; }

// Reading and writing a serial port's descriptor past its channel: the
// channel's sends wait until the driver took every byte (its contract),
// which would stall a session whose device answers on the same descriptor,
// and its reads take InboundBuffer's couple of kilobytes at a time. The
// channel opens the port non-blocking and waits with poll itself, so the
// descriptor never blocks. Sound while the channel holds no bytes read
// ahead (reads) and none queued (sends): nothing is reordered, and the
// channel keeps no count of what went either way.
inline bool reads_past(const TSerial& s) { return s.InboundCount == 0; }
inline bool sends_past(const TSerial& s) { return s.OutboundCount == 0; }

// A connected socket that another object took over (Initialize(0, socket)):
// the first object lets go of it without closing it.
inline void let_go(TTcpip& t) { t.DataSocket = 0; }

// Reading and writing a pipe channel's descriptors past the channel, in
// blocks of any size where its counts stop at 65535, and without the test
// for waiting input that comes before each of its reads. Sound while the
// descriptor is still the channel's (the command closes ends only through
// the two calls below): the channel reads nothing ahead, and the command
// queues nothing in it, so no byte is reordered. The channel's guard
// against SIGPIPE around each write is not needed past it: the command
// ignores SIGPIPE for itself (its children get the default back).
inline bool reads_past(const TPipe& p) { return p.ReadHandle != handle(-1); }
inline bool writes_past(const TPipe& p) {
    return p.WriteHandle != handle(-1) && p.OutboundCount == 0;
}

// Half-close of a pipe channel: its write end is closed so that the far side
// reads the end of its input. The channel tests the member against none
// before every use, so it sends nothing more and closes nothing twice.
inline void close_write_end(TPipe& p) {
    if (p.WriteHandle != handle(-1)) ::close(fd(p.WriteHandle));
    p.WriteHandle = handle(-1);
}
inline void close_read_end(TPipe& p) {
    if (p.ReadHandle != handle(-1)) ::close(fd(p.ReadHandle));
    p.ReadHandle = handle(-1);
}

// Why the last channel call failed: the channels keep no error of their own,
// but the system call that failed sets errno and the channel makes none after
// it on its way out. Valid only right after the failed call.
inline int last_error() { return errno; }

}  // namespace tool::reach
