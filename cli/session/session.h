// A session: two sides and the bytes between them, both ways, with
// the rules of its end. It never waits: a loop (session/loop.h) asks it what
// it waits for, tells it what came, and steps it. bridge runs one session,
// serve one per caller, on the same code.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/side.h"
#include "proto/trafficlog.h"

namespace tool {

enum class outcome { running, finished, quit, stopped };

// How a session ended, and how each side (0: a, 1: b) did: its input ended
// (it sent all it will), or it took no more bytes.
struct ending {
    outcome how = outcome::finished;
    bool input_ended[2] = {false, false};
    bool output_gone[2] = {false, false};
};

// How long replies may take once an end could not be passed on, by default.
constexpr int kLingerMs = 500;
// A time that never comes.
constexpr long long kNever = LLONG_MAX;

// Buffers lent to the sessions of one loop while bytes wait in them, so that
// a session that waits holds none: thousands of idle callers cost no
// buffer memory.
class buffers {
public:
    static constexpr std::size_t kSize = 128 * 1024;
    buffers() = default;
    buffers(const buffers&) = delete;
    buffers& operator=(const buffers&) = delete;
    ~buffers();
    unsigned char* take();
    void give(unsigned char* p);

private:
    std::vector<unsigned char*> free_;
};

// Moves bytes both ways between two sides. When one side's input ends
// the end is passed on to the other (half-close) and the other direction
// goes on until it ends too; a side that cannot be told of an end (a serial
// line, the console) gets linger_ms for replies instead. A lost side, or one
// that takes no more bytes, ends the session once what came from it (and
// what it held then) has gone on, or the other side has taken none of that
// for a short while. Ctrl+] on the console (quit) ends it at once. Every
// chunk that crosses goes to the log when there is one ('>' from a to b).
class session {
public:
    session(side& a, side& b, buffers& pool, int linger_ms = kLingerMs);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // The log, under lock when loops on several threads share it, with the
    // tag that names this session's chunks (its caller).
    void log_to(traffic_log* log, std::mutex* lock = nullptr, std::string tag = {});

    // What the session waits for: each side's in_fd and out_fd, in the order
    // a in, a out, b in, b out. fd -1: nothing. An out watch with no events
    // waits for its errors alone (a reader gone, a reset, a hang-up).
    struct watch {
        int fd = -1;
        short events = 0;
    };
    static constexpr int kWatches = 4;
    void wants(watch (&w)[kWatches]);
    // A wait showed revents (poll's bits) on watch slot's descriptor.
    void ready(int slot, short revents);
    // Moves what can move now without waiting; true when it moved something
    // and may move more at once. now: now_ms().
    bool step(long long now);
    // When the session wants a step without its descriptors waking it (a
    // side's timer, the linger time, a look at an end); kNever for none.
    long long due() const;

    // A signal: nothing more is read; what was read goes on.
    void stop_reading();
    // Bytes were read and not yet taken by a side that still takes any.
    bool holds_bytes() const;

    outcome state() const { return state_; }
    ending result() const;
    // Bytes that side (0: a) sent and the other took.
    unsigned long long carried(int from) const { return from == 0 ? ab_.moved : ba_.moved; }
    // The side's input ended in order (it can still take bytes).
    bool input_ended(int i) const { return (i == 0 ? ab_ : ba_).src_ended; }

    // The owner's own: a loop's owner finds its record of the session here.
    void* owner = nullptr;

private:
    friend class loop;

    // Bytes read from one side and not yet sent to the other.
    struct direction {
        direction(side& s, side& d, const abilities& f, const abilities& t, char g)
            : src(s), dst(d), from(f), to(t), tag(g) {}
        side& src;
        side& dst;
        const abilities& from;         // the source's, asked once
        const abilities& to;           // the destination's
        char tag;                      // the direction in the log
        std::string author;            // whose bytes wait, from a side of many writers
        unsigned char* buf = nullptr;  // lent while bytes wait in it
        std::size_t len = 0, off = 0;
        unsigned long long moved = 0;
        bool src_ready = true;  // read without a wait first
        short src_revents = 0;  // what the last wait showed on the source
        bool dst_writable = false;
        bool src_ended = false;  // the source's input ended (it can still take bytes)
        bool dst_gone = false;   // the destination took no more bytes, for good
        bool src_done = false;   // nothing more comes from the source
        bool dst_dead = false;   // the destination takes nothing more
        bool passed = false;     // the end went on to the destination, or could not
        // What may still be read from the source: all of it until its side
        // takes no more bytes, then what it held at that moment.
        std::size_t budget = SIZE_MAX;
        long long reread_at = 0;  // the source's input read again then, unasked

        bool staged() const { return off < len; }
        bool done() const { return dst_dead || (src_done && !staged() && passed); }
    };

    static std::size_t limit(const direction& d);
    static bool compacts(const direction& d);
    static std::size_t space(const direction& d);
    static bool can_read(const direction& d);
    void drop(direction& d);
    void end_session();
    void lose(side& gone);
    void lose_output(direction& to);
    void read(direction& d, bool& progress);
    void send(direction& d, bool& progress);
    bool step(direction& d, bool& progress);
    void writable_or_hung_up(direction& d, short revents);
    bool stuck(long long now);
    void log(direction& d, std::size_t n);
    void finish(outcome how) {
        if (state_ == outcome::running) state_ = how;
    }

    buffers& pool_;
    abilities can_[2];  // a's and b's, asked once: the rules below keep to them
    direction ab_, ba_;
    int linger_ms_;
    long long now_ = 0;
    long long linger_until_ = 0;
    long long last_check_ = 0;
    // A side was lost: the session ends once what came from it has gone on.
    bool ending_ = false;
    bool stopping_ = false;
    long long moved_at_ = 0;  // while ending: when the other side last took bytes
    long queued_last_ = -1;
    outcome state_ = outcome::running;
    traffic_log* log_ = nullptr;
    std::mutex* log_lock_ = nullptr;
    std::string log_tag_;

    // The loop's own.
    struct registration {
        session* s = nullptr;  // null: a descriptor of the loop owner's own
        void* tag = nullptr;   // then its tag
        int fd = -1;
        unsigned events = 0;
        unsigned char slots = 0;  // the watches it stands for
        // A file or a device the system cannot wait on (a regular file,
        // /dev/null), which is always ready.
        bool always = false;
        // 0 or 1: a descriptor of that side's own (many_descriptors), not
        // one of the watches.
        signed char side = -1;
        bool retired = false;  // unwatched while a wait's events may still name it
    } reg_[kWatches];
    std::uint64_t id_ = 0;
    unsigned timer_gen_ = 0;
    long long armed_ = kNever;
    bool touched_ = false;
    bool hot_ = false;
};

}  // namespace tool
