// A side: one end of a session, opened from an endpoint. Its core is what
// every kind has (its descriptors, read, send, room, the state of its input,
// close); what only some kinds can do is an ability (below), a small
// interface the side hands out through can(). The session asks for a side's
// abilities once, when it is built, and keeps to them: no other code looks
// for them (docs/architecture.md, "The side and its abilities").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comlink.h"
#include "endpoint/endpoint.h"
#include "proto/rfc2217.h"

struct addrinfo;

namespace tool {

// What a side's input is doing, judged after a poll said it was readable.
enum class input { open, ended, lost };

// Can be told that no more bytes come (half-close). A side without it (a
// serial line, the terminal) gets the linger time for replies instead.
class half_close {
public:
    virtual ~half_close() = default;
    // False when the end could not be told after all.
    virtual bool end_output() = 0;
};

// Looks after itself now and then while the session runs: a vanished
// serial line is looked for, a remote client told of modem changes.
class timed {
public:
    virtual ~timed() = default;
    // True when the side is gone by a rule of its own (DCD with ,dcd).
    virtual bool tick() = 0;
    // While true, tick() is called every 100 ms or so; an idle session whose
    // sides want nothing sleeps without a timeout.
    virtual bool needs_tick() = 0;
};

// Input from several writers (a shared listener): each read gives one
// writer's bytes, named by author().
class many_writers {
public:
    virtual ~many_writers() = default;
    virtual std::string author() const = 0;
};

// Bytes of the side's own for its far end (answers to telnet negotiation)
// that wait for room: the session polls for room while there are any and
// then calls pump(), which sends what fits without waiting.
class own_output {
public:
    virtual ~own_output() = default;
    virtual bool has_pending() = 0;
    virtual void pump() = 0;
};

// A side that decides by rules of its own when bytes move (a TLS handshake,
// a login, a server's FLOWCONTROL-SUSPEND).
class gated {
public:
    virtual ~gated() = default;
    // True while the side takes nothing for now: its output is not waited
    // on for room.
    virtual bool paused() = 0;
    // False while the side holds its input back (too many of its own bytes
    // wait for a far end that reads nothing): not polled for input then.
    virtual bool readable() = 0;
    // True when a read that gave bytes left more to tell without a poll
    // showing it (the end of a TLS stream that came with the last data).
    virtual bool more_input() = 0;
};

// Outlives a hang-up: a serial line with ,wait opens the device again once
// it is back, its descriptors -1 meanwhile.
class reopens {
public:
    virtual ~reopens() = default;
    // Told that a poll showed the side hung up: true when it outlives it.
    virtual bool outlives_hang_up() = 0;
    // What the side waits for while it cannot be used ("waiting for
    // /dev/ttyUSB0"); empty while it is there.
    virtual std::string away() const = 0;
};

// A side a user types at: a key that ends the session, and input that
// completes with time (a lone Esc).
class keyboard {
public:
    virtual ~keyboard() = default;
    // True once the user asked to end the session (Ctrl+]).
    virtual bool quit() = 0;
    // Nonzero: input is read again after this many milliseconds without a
    // poll showing it.
    virtual int reread_ms() = 0;
};

// A line that can be controlled: the serial line of a serial: side, or the
// remote port of a tcp:...,rfc2217 one. Kept across a reopen with ,wait and
// applied again to the device that comes back.
class remote_line : public rfc2217::port {
public:
    // The line the port runs with.
    virtual rfc2217::line current() = 0;
    // Line events (rfc2217 LS_* bits) since the last call.
    virtual unsigned char line_events() = 0;
    // True for a line that is to hear the settings of a side that drives it
    // at the start too (a remote port, whose settings nobody knows yet).
    virtual bool hears_start() const { return false; }
};

// A side that controls the line of the other side: a pty hands it the
// settings programs make, the terminal its controls (break, DTR, RTS, the
// rate), a listener with ,rfc2217 its client's COM-PORT commands.
class line_driver {
public:
    virtual ~line_driver() = default;
    // line: the other side's (null: it has none); peer: that side as the
    // user wrote it.
    virtual void drive(remote_line* line, const std::string& peer) = 0;
};

// The set of descriptors a loop waits on, as a side with descriptors of its
// own sees it.
class poll_set {
public:
    virtual ~poll_set() = default;
    // Waits for events (poll's POLLIN, POLLOUT; errors and hang-ups always)
    // on fd, reported with tag; again for the same fd: other events. Events
    // 0 leaves fd out of the wait without forgetting it.
    virtual void watch(int fd, short events, void* tag) = 0;
    // Before fd closes.
    virtual void unwatch(int fd) = 0;
};

// Descriptors of its own beyond in_fd and out_fd (a shared listener's
// socket and its clients), waited on in the session's one loop, so that no
// side runs a wait of its own inside it.
class many_descriptors {
public:
    virtual ~many_descriptors() = default;
    // The set they go into from now on; null once the session is over.
    virtual void poll_with(poll_set* set) = 0;
    // A wait showed revents on the descriptor watched with tag.
    virtual void ready(void* tag, short revents) = 0;
};

// What a side can do beyond its core; null where it cannot.
struct abilities {
    half_close* ends = nullptr;
    timed* timer = nullptr;
    many_writers* writers = nullptr;
    own_output* own = nullptr;
    gated* gate = nullptr;
    reopens* reopen = nullptr;
    keyboard* keys = nullptr;
    remote_line* line = nullptr;
    line_driver* driver = nullptr;
    many_descriptors* fds = nullptr;
};

class side {
public:
    virtual ~side();

    std::unique_ptr<TCom> link;
    // A file made for the side (a listening Unix socket's), removed with it
    // while it is still the one made (made_inode).
    std::string made_file;
    unsigned long long made_inode = 0;
    std::string name;  // the endpoint as written, for messages
    int in_fd = -1;    // readable when input waits
    int out_fd = -1;   // writable when a send would not wait
    // The most one read of the channel delivers: a read that gives less has
    // emptied what the system held.
    std::size_t read_step = sizeof(TCom::InboundBuffer);
    // The most the relay gathers from the other side before sending here: a
    // side that drains slowly (a line) is fed again while the rest is read,
    // instead of running dry while a large batch comes in.
    std::size_t batch = SIZE_MAX;

    // What this side can do beyond the core. Asked once, when a session or
    // a command is built; the answer does not change while the side lives.
    virtual abilities can() { return {}; }

    // The waiting part of opening (a listener's client, a connection being
    // made, a child started): run once every endpoint was checked. stop ends
    // it. False with a message in error.
    virtual bool connect(std::string& error, const std::atomic<int>& stop);

    // What has come from this side and waits now, at most n bytes, without
    // waiting; 0 when nothing does. The console decodes keys here.
    virtual std::size_t read(unsigned char* p, std::size_t n);
    // Judges the input after a poll showed revents on in_fd and read gave
    // nothing: still open, ended (the side can still take bytes), or lost.
    virtual input check_input(short revents);
    // How many bytes a send takes now without waiting; writable says that a
    // poll just showed out_fd writable. 0: wait for that poll.
    virtual std::size_t room(bool writable);
    // Sends what the side takes of p now without waiting, no more than
    // room() said, and returns how much that was (0: wait for out_fd to be
    // writable). A side whose channel waits for room takes it all.
    virtual std::size_t send(const unsigned char* p, std::size_t n);
    // True once the side cannot take bytes any more.
    virtual bool output_lost();
    // How many bytes the side's input holds now, for a read that does not
    // wait (what the system and the channel hold; 0 for a file, which holds
    // what is left of it rather than what was sent).
    virtual std::size_t held();
    // How many bytes the side's output holds that its far end has not taken
    // yet; -1 when that cannot be told.
    virtual long queued() { return -1; }
    // Told that a poll showed out_fd in error or hung up, where the side does
    // not outlive it: records why the side is lost.
    virtual void note_hangup(short revents);
    // True when the side cannot be used any more at all (for a loop that does
    // not poll, such as the echo program).
    virtual bool gone() { return link->Carrier() == 0 || link->Abort != 0; }
    // Tears the side down once the session is over; for a child, its exit
    // status as a shell gives it (code, or 128 + signal), otherwise -1.
    virtual int close_down() { return -1; }

    // Why the side ended by an error (a reset, a failed write, a hang-up),
    // for the one line the command says at the end; empty while it has not:
    // a clean end is no failure. The first cause found stands.
    std::string failure;
    void fail(const std::string& why) {
        if (failure.empty()) failure = why;
    }

    // Set by the loop that waits on in_fd and out_fd while it runs the side.
    // The side calls closing(fd) just before it closes one of them, so that
    // the loop takes it out of its set first: once closed, the number may be
    // a descriptor that this thread or another just opened, and taking that
    // one out instead would leave its owner asleep.
    std::function<void(int)> on_closing;
    void closing(int fd) {
        if (fd >= 0 && on_closing) on_closing(fd);
    }

    // Set before connect: what connect would wait for (a device still
    // missing) is waited for during the session instead, so that the other
    // side's caller is served and told meanwhile.
    bool wait_in_session = false;
    // A client that came to a listener: once it leaves while the other side
    // is away, nobody is left to wait for.
    bool caller = false;
};

// Opens the endpoint up to the point where it would wait: names resolved,
// devices opened, sockets bound and checked. Null with a message in error.
std::unique_ptr<side> open(const endpoint& e, std::string& error);

// Sends n bytes through the channel in pieces its 16-bit count can carry.
void send_whole(TCom& c, const unsigned char* p, std::size_t n);

// The system's message for an errno value.
std::string cause(int err);

// The directory a file at path goes into ("." for a bare name).
std::string directory_of(const std::string& path);
// Whether a file (what: "link", "socket") can be made at path for e: its
// directory is there and may be written. False with a message in error.
bool room_for_file(const endpoint& e, const std::string& path, const char* what,
                   std::string& error);

// The addresses of e's peer for a socket of socktype, looked up so that a
// signal ends the wait; null with "cannot connect to ..." in error.
::addrinfo* peer_addresses(const endpoint& e, const net_address& peer, int socktype,
                           std::string& error);

}  // namespace tool
