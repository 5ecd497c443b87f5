// An opened endpoint: its channel, what the relay polls, and how the side
// ends. Each endpoint kind opens into one of these (endpoint/*.cpp); the
// relay, the echo program and any later loop (a server, a filter) use it
// without knowing the kind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comlink.h"
#include "endpoint/endpoint.h"

struct addrinfo;

namespace tool {

// What a side's input is doing, judged after a poll said it was readable.
enum class input { open, ended, lost };

class opened {
public:
    virtual ~opened();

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
    // Nonzero: input that completes with time (a lone Esc from the keyboard)
    // is read again after this many milliseconds without a poll showing it.
    int reread_ms = 0;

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
    // Bytes of the side's own for its far end (answers to telnet
    // negotiation) that wait for room: the relay polls for room while there
    // are any and then calls pump(), which sends what fits without waiting.
    virtual bool has_pending() { return false; }
    virtual void pump() {}
    // True while the side takes nothing for now by a rule of its own (a
    // server's FLOWCONTROL-SUSPEND): its output is not waited on for room.
    virtual bool paused() { return false; }
    // True for a side whose input comes from several writers (a shared
    // listener): each read gives one writer's bytes, named by author().
    virtual bool authors() const { return false; }
    virtual std::string author() const { return {}; }
    // True when a read that gave bytes left more to tell without a poll
    // showing it (the end of a TLS stream that came with the last data).
    virtual bool more_input() { return false; }
    // False while the side holds back its input (too many of its own bytes
    // wait for a far end that reads nothing): not polled for input then.
    virtual bool readable() { return true; }
    // Tells the side that no more bytes come (half-close); false when it
    // cannot be told (a serial line, the console), and is not.
    virtual bool end_output() { return false; }
    // The side's timer, called now and then while the session runs (while
    // needs_tick() says so): the side looks after itself here (a vanished
    // serial line is looked for, a remote client told of modem changes).
    // True when the side is gone by a rule of its own (DCD with ,dcd).
    virtual bool tick() { return false; }
    // True while the side wants tick() called; an idle session whose sides
    // want nothing sleeps without a timeout.
    virtual bool needs_tick() { return false; }
    // Told that a poll showed the side hung up: true when the side outlives
    // it (a serial line with ,wait opens the device again once it is back,
    // in_fd and out_fd -1 meanwhile); false when the side is lost.
    virtual bool outlives_hang_up() { return false; }
    // True when the side cannot be used any more at all (for a loop that does
    // not poll, such as the echo program).
    virtual bool gone() { return link->Carrier() == 0 || link->Abort != 0; }
    // True once the user asked this side to end the session (Ctrl+]).
    virtual bool quit() { return false; }
    // Tears the side down once the session is over; for a child, its exit
    // status as a shell gives it (code, or 128 + signal), otherwise -1.
    virtual int close_down() { return -1; }

    // What the side waits for while it cannot be used yet or for now (a
    // serial device not plugged in, with ,wait), as a line for a caller;
    // empty while it is there.
    virtual std::string away() const { return {}; }

    // Told that a poll showed out_fd in error or hung up, where the side does
    // not outlive it: records why the side is lost.
    virtual void note_hangup(short revents);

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
std::unique_ptr<opened> open(const endpoint& e, std::string& error);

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
