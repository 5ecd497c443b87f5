#include "session/relay.h"

#include <poll.h>

#include <cstdint>
#include <initializer_list>

#include "os/clock.h"
#include "os/signals.h"

namespace tool {
namespace {

constexpr std::size_t kBuffer = 128 * 1024;
constexpr int kIdleMs = 200;  // a session that is ending is looked at this often
constexpr int kDropCheckMs = 100;
// Once a side is lost: how long the other side may take none of what came
// from it before the session ends anyway.
constexpr int kStillMs = 500;

// Bytes read from one side and not yet sent to the other.
struct direction {
    direction(opened& s, opened& d, traffic_log* l, char t)
        : src(s), dst(d), buf(new unsigned char[kBuffer]), log(l), tag(t) {}
    opened& src;
    opened& dst;
    std::unique_ptr<unsigned char[]> buf;
    traffic_log* log;
    char tag;  // the direction in the log
    std::size_t len = 0, off = 0;
    bool src_ready = true;  // read without a poll first
    short src_revents = 0;  // what the last poll showed on the source
    bool dst_writable = false;
    bool src_ended = false;  // the source's input ended (it can still take bytes)
    bool dst_gone = false;   // the destination took no more bytes, for good
    bool src_done = false;   // nothing more comes from the source
    bool dst_dead = false;   // the destination takes nothing more
    bool passed = false;     // the end went on to the destination, or could not
    // What may still be read from the source: all of it until its side takes
    // no more bytes, then what it held at that moment.
    std::size_t budget = SIZE_MAX;
    int rin = -1, wout = -1;

    bool staged() const { return off < len; }
    bool done() const { return dst_dead || (src_done && !staged() && passed); }
    void drop() { len = off = 0; }
};

struct session {
    session(opened& a, opened& b, traffic_log* log, int linger)
        : ab(a, b, log, '>'), ba(b, a, log, '<'), linger_ms(linger) {}
    direction ab, ba;
    int linger_ms;  // for replies once an end could not be passed on
    long long linger_until = 0;
    // A side was lost: the session ends once what came from it has gone on.
    bool ending = false;
    long long moved_at = 0;  // while ending: when the other side last took bytes
    long queued_last = -1;

    void end_session() {
        if (!ending) moved_at = now_ms();
        ending = true;
    }

    // A side gone both ways: what came from it still goes on.
    void lose(opened& side) {
        for (direction* d : {&ab, &ba}) {
            if (&d->src == &side) d->src_done = true;
            if (&d->dst == &side) {
                d->dst_dead = true;
                d->drop();
            }
        }
        end_session();
    }

    // A side that takes no more bytes, for good (a pipe without a reader, a
    // reset connection): what was meant for it is dropped and nothing more is
    // read for it. What it had sent goes on, with what its input holds at
    // this moment (a child's last words before it exited), and the session
    // ends.
    void lose_output(direction& to) {
        to.dst_dead = true;
        to.drop();
        to.dst_gone = true;
        direction& from = &to == &ab ? ba : ab;
        if (!from.src_done) {
            from.budget = from.src.held();
            from.src_ready = true;
            if (from.budget == 0) from.src_done = true;
        }
        end_session();
    }

    void read(direction& d, bool& progress) {
        std::size_t want = d.dst.batch < kBuffer ? d.dst.batch : kBuffer;
        if (d.budget < want) want = d.budget;
        std::size_t n = d.src.read(d.buf.get(), want);
        short revents = d.src_revents;
        d.src_revents = 0;
        if (n > 0) {
            d.len = n;
            d.off = 0;
            d.src_ready = n == want;  // more may wait
            if (d.budget != SIZE_MAX) {
                d.budget -= n < d.budget ? n : d.budget;
                d.src_ready = true;
                if (d.budget == 0) d.src_done = true;
            }
            progress = true;
            return;
        }
        d.src_ready = false;
        switch (d.src.check_input(revents)) {
            case input::open:
                // What the side held when it was lost is all read.
                if (d.budget != SIZE_MAX) {
                    d.src_done = true;
                    progress = true;
                }
                break;
            case input::ended:
                d.src_ended = true;
                d.src_done = true;
                progress = true;
                break;
            case input::lost:
                lose(d.src);
                progress = true;
                break;
        }
    }

    void send(direction& d, bool& progress) {
        std::size_t room = d.dst.room(d.dst_writable);
        d.dst_writable = false;
        if (room == 0) return;
        std::size_t k = d.len - d.off;
        if (k > room) k = room;
        if (d.log) d.log->chunk(d.tag, d.buf.get() + d.off, k);
        d.dst.send(d.buf.get() + d.off, k);
        d.off += k;
        if (!d.staged()) d.drop();
        progress = true;
        if (ending) moved_at = now_ms();
        if (d.dst.output_lost()) lose_output(d);
    }

    // Moves what can be moved now without waiting; false once the user
    // asked to quit (what came before it has gone on).
    bool step(direction& d, bool& progress) {
        if (!d.src_done && !d.dst_dead && !d.staged() && d.src_ready) {
            read(d, progress);
            if (d.src.quit()) {
                if (d.staged() && !d.dst_dead) {
                    if (d.log) d.log->chunk(d.tag, d.buf.get() + d.off, d.len - d.off);
                    d.dst.send(d.buf.get() + d.off, d.len - d.off);
                }
                return false;
            }
        }
        if (d.staged() && !d.dst_dead) send(d, progress);
        // The end goes on once all that came before it has.
        if (d.src_done && !d.staged() && !d.passed && !d.dst_dead) {
            d.passed = true;
            if (d.dst.can_end_output())
                d.dst.end_output();
            else if (linger_until == 0)
                linger_until = now_ms() + linger_ms;
            progress = true;
        }
        return true;
    }

    // Sleeps until input waits, a destination takes bytes or goes away, or
    // the timeout passes.
    void wait(long long now) {
        pollfd p[4];
        nfds_t n = 0;
        // No timeout unless something is due: a signal ends the poll itself.
        int timeout = -1;
        auto at_most = [&timeout](long long ms) {
            int t = ms < 0 ? 0 : ms > 3600000 ? 3600000 : static_cast<int>(ms);
            if (timeout < 0 || t < timeout) timeout = t;
        };
        if (ending || stop) at_most(kIdleMs);
        if (ab.src.needs_tick() || ba.src.needs_tick()) at_most(kDropCheckMs);
        for (direction* d : {&ab, &ba}) {
            d->rin = d->wout = -1;
            if (!d->src_done && !d->dst_dead && !d->staged() && d->src.readable()) {
                d->rin = static_cast<int>(n);
                p[n++] = pollfd{d->src.in_fd, POLLIN, 0};
                if (d->src.reread_ms) at_most(d->src.reread_ms);
            }
            // Polled for nothing but its errors when nothing waits for it: a
            // pipe whose reader is gone, a socket reset, a line hung up.
            if (!d->dst_dead && d->dst.out_fd >= 0) {
                d->wout = static_cast<int>(n);
                bool out = d->staged() || d->dst.has_pending();
                p[n++] = pollfd{d->dst.out_fd, static_cast<short>(out ? POLLOUT : 0), 0};
            }
        }
        if (linger_until) at_most(linger_until - now);
        int r = poll(p, n, timeout);
        for (direction* d : {&ab, &ba}) {
            if (d->rin >= 0 && p[d->rin].revents) {
                d->src_ready = true;
                d->src_revents = p[d->rin].revents;
            } else if (r == 0 && d->src.reread_ms) {
                d->src_ready = true;
            }
            if (d->wout < 0) continue;
            short ev = p[d->wout].revents;
            if (ev & POLLOUT) {
                d->dst_writable = true;
                if (d->dst.has_pending()) {
                    d->dst.pump();
                    // Its input may have been held back for them.
                    direction& from = d == &ab ? ba : ab;
                    from.src_ready = true;
                }
            }
            if ((ev & (POLLERR | POLLHUP | POLLNVAL)) && !d->dst.outlives_hang_up()) {
                // Once the end went to it, it was to take nothing more anyway.
                if (d->passed) {
                    d->dst_dead = true;
                } else {
                    d->dst.note_hangup(ev);
                    lose_output(*d);
                }
            }
        }
    }

    // While ending: true once the other side has taken none of what is left
    // for it for a while, its queue standing still too.
    bool stuck(long long now) {
        if (!ending) return false;
        bool left = false;
        for (direction* d : {&ab, &ba}) {
            if (d->dst_dead || !d->staged()) continue;
            left = true;
            long q = d->dst.queued();
            if (q >= 0 && q != queued_last) {
                queued_last = q;
                moved_at = now;
            }
        }
        if (!left) moved_at = now;
        return now - moved_at >= kStillMs;
    }
};

outcome run(session& s, opened& a, opened& b, const std::atomic<int>& stop, traffic_log* log) {
    long long last_check = now_ms();
    long long stopped_at = 0;
    for (;;) {
        if (stop) {
            // A signal: nothing more is read; what was read goes on, for a
            // bounded while.
            long long now = now_ms();
            if (stopped_at == 0) {
                stopped_at = now;
                s.ab.src_done = s.ba.src_done = true;
            }
            bool left = (s.ab.staged() && !s.ab.dst_dead) || (s.ba.staged() && !s.ba.dst_dead);
            if (!left || stop_is_hard() || now - stopped_at >= kStopDrainMs)
                return outcome::stopped;
        }
        bool progress = false;
        if (!s.step(s.ab, progress) || !s.step(s.ba, progress)) return outcome::quit;
        if (s.ab.done() && s.ba.done()) return outcome::finished;
        // A caller that left while the other side is away: nobody is left.
        for (direction* d : {&s.ab, &s.ba})
            if (d->src.caller && d->src_done && !d->dst.away().empty()) return outcome::finished;
        long long now = now_ms();
        if (s.linger_until && now >= s.linger_until) return outcome::finished;
        if (s.stuck(now)) return outcome::finished;
        if (now - last_check >= kDropCheckMs) {
            last_check = now;
            for (opened* side : {&a, &b})
                if (side->tick()) s.lose(*side);
        }
        if (!progress) {
            if (log) log->pass_on();  // to the writer when the bridge would sleep, not per chunk
            s.wait(now);
        }
    }
}

}  // namespace

ending relay(opened& a, opened& b, const std::atomic<int>& stop, traffic_log* log, int linger_ms) {
    session s(a, b, log, linger_ms);
    ending e;
    e.how = run(s, a, b, stop, log);
    // ab carries a's input to b; ba carries b's to a.
    e.input_ended[0] = s.ab.src_ended;
    e.input_ended[1] = s.ba.src_ended;
    e.output_gone[0] = s.ba.dst_gone;
    e.output_gone[1] = s.ab.dst_gone;
    return e;
}

}  // namespace tool
