#include "session/session.h"

#include <poll.h>

#include <cstring>
#include <initializer_list>

#include "os/clock.h"

namespace tool {
namespace {

constexpr int kIdleMs = 200;  // a session that is ending is looked at this often
constexpr int kDropCheckMs = 100;
// Once a side is lost: how long the other side may take none of what came
// from it before the session ends anyway.
constexpr int kStillMs = 500;

// The rules each ability brings to a session, where a side without it
// keeps the plain rule.
// half_close: the end of the other side's input is passed on; without it the
// session lingers for replies instead.
bool end_passed_on(const abilities& to) { return to.ends && to.ends->end_output(); }
// gated: a side that holds its output back is not waited on for room, one
// that holds its input back is not polled for input, and one whose read left
// more to tell is read again without a poll.
bool paused(const abilities& to) { return to.gate && to.gate->paused(); }
bool holds_input(const abilities& from) { return from.gate && !from.gate->readable(); }
bool more_input(const abilities& from) { return from.gate && from.gate->more_input(); }
// own_output: the side's own bytes are a reason to wait for room.
bool has_pending(const abilities& to) { return to.own && to.own->has_pending(); }
// reopens: a hang-up is no loss; what it waits for ends the session once the
// caller on the other side is gone.
bool outlives_hang_up(const abilities& to) { return to.reopen && to.reopen->outlives_hang_up(); }
bool away(const abilities& c) { return c.reopen && !c.reopen->away().empty(); }
// keyboard: a key that quits, and input read again after a pause.
bool quits(const abilities& from) { return from.keys && from.keys->quit(); }
int reread_ms(const abilities& from) { return from.keys ? from.keys->reread_ms() : 0; }
// timed: ticks while the side wants them; a tick may lose the side.
bool ticks(const abilities& c) { return c.timer && c.timer->needs_tick(); }
// many_writers: each read is one writer's, named in the log; the next waits
// until those bytes went on.

}  // namespace

buffers::~buffers() {
    for (unsigned char* p : free_) delete[] p;
}

unsigned char* buffers::take() {
    if (free_.empty()) return new unsigned char[kSize];
    unsigned char* p = free_.back();
    free_.pop_back();
    return p;
}

void buffers::give(unsigned char* p) {
    // A few stay for the next reads; a burst's worth goes back to the heap.
    if (free_.size() < 64)
        free_.push_back(p);
    else
        delete[] p;
}

session::session(side& a, side& b, buffers& pool, int linger_ms)
    : pool_(pool),
      can_{a.can(), b.can()},
      ab_(a, b, can_[0], can_[1], '>'),
      ba_(b, a, can_[1], can_[0], '<'),
      linger_ms_(linger_ms) {
    now_ = last_check_ = now_ms();
}

session::~session() {
    for (direction* d : {&ab_, &ba_})
        if (d->buf) pool_.give(d->buf);
}

void session::log_to(traffic_log* log, std::mutex* lock, std::string tag) {
    log_ = log;
    log_lock_ = lock;
    log_tag_ = std::move(tag);
}

void session::log(direction& d, std::size_t n) {
    if (!log_ || !log_->active()) return;
    // A side of many writers names the one whose bytes these are.
    const std::string& tag = d.author.empty() ? log_tag_ : d.author;
    if (log_lock_) {
        std::lock_guard<std::mutex> lk(*log_lock_);
        log_->chunk(d.tag, d.buf + d.off, n, tag);
    } else {
        log_->chunk(d.tag, d.buf + d.off, n, tag);
    }
}

void session::drop(direction& d) {
    d.len = d.off = 0;
    if (d.buf) pool_.give(d.buf);
    d.buf = nullptr;
}

void session::end_session() {
    if (!ending_) moved_at_ = now_;
    ending_ = true;
}

// A side gone both ways: what came from it still goes on.
void session::lose(side& gone) {
    for (direction* d : {&ab_, &ba_}) {
        if (&d->src == &gone) d->src_done = true;
        if (&d->dst == &gone) {
            d->dst_dead = true;
            drop(*d);
        }
    }
    end_session();
}

// A side that takes no more bytes, for good (a pipe without a reader, a
// reset connection): what was meant for it is dropped and nothing more is
// read for it. What it had sent goes on, with what its input holds at this
// moment (a child's last words before it exited), and the session ends.
void session::lose_output(direction& to) {
    to.dst_dead = true;
    drop(to);
    to.dst_gone = true;
    direction& from = &to == &ab_ ? ba_ : ab_;
    if (!from.src_done) {
        from.budget = from.src.held();
        from.src_ready = true;
        if (from.budget == 0) from.src_done = true;
    }
    end_session();
}

// The most that waits in d at once: a side that drains slowly (a line) is
// fed again while the rest is read.
std::size_t session::limit(const direction& d) {
    return d.dst.batch < buffers::kSize ? d.dst.batch : buffers::kSize;
}

// Staged bytes move to the front of the buffer only when they are few
// beside the room that makes (a quarter at most): moving them whenever room
// ran short moved most of the buffer for each TLS record a destination took.
bool session::compacts(const direction& d) { return d.off > 0 && (d.len - d.off) * 4 <= d.off; }

// How much one read may add now.
std::size_t session::space(const direction& d) {
    std::size_t cap = limit(d);
    std::size_t end = compacts(d) ? d.len - d.off : d.len;
    return cap > end ? cap - end : 0;
}

bool session::can_read(const direction& d) {
    // The bytes of a side of many writers are read one writer's at a time.
    if (d.from.writers && d.staged()) return false;
    return !d.src_done && !d.dst_dead && space(d) > 0;
}

// Reads what waits behind what is staged already, so that a destination
// that takes a little at a time (a pipe) does not hold the source up.
void session::read(direction& d, bool& progress) {
    if (!d.buf) d.buf = pool_.take();
    if (compacts(d)) {
        std::memmove(d.buf, d.buf + d.off, d.len - d.off);
        d.len -= d.off;
        d.off = 0;
    }
    std::size_t cap = limit(d);
    std::size_t want = cap > d.len ? cap - d.len : 0;
    if (want == 0) return;
    if (d.budget < want) want = d.budget;
    std::size_t n = d.src.read(d.buf + d.len, want);
    short revents = d.src_revents;
    d.src_revents = 0;
    if (n > 0) {
        if (d.from.writers) d.author = d.from.writers->author();
        d.len += n;
        d.src_ready = n == want || more_input(d.from);  // more may wait
        if (d.budget != SIZE_MAX) {
            d.budget -= n < d.budget ? n : d.budget;
            d.src_ready = true;
            if (d.budget == 0) d.src_done = true;
        }
        progress = true;
        return;
    }
    if (!d.staged()) drop(d);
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

void session::send(direction& d, bool& progress) {
    if (paused(d.to)) return;
    std::size_t room = d.dst.room(d.dst_writable);
    d.dst_writable = false;
    if (room == 0) return;
    std::size_t k = d.len - d.off;
    if (k > room) k = room;
    std::size_t took = d.dst.send(d.buf + d.off, k);
    if (took > k) took = k;
    if (took) {
        log(d, took);
        d.off += took;
        d.moved += took;
        if (!d.staged()) drop(d);
        progress = true;
        if (ending_) moved_at_ = now_;
    }
    if (d.dst.output_lost()) {
        lose_output(d);
        progress = true;
    }
}

// Moves what can be moved now without waiting; false once the user asked to
// quit (what came before it has gone on).
bool session::step(direction& d, bool& progress) {
    if (can_read(d) && d.src_ready) {
        read(d, progress);
        if (quits(d.from)) {
            if (d.staged() && !d.dst_dead) {
                // What came before the key: a few bytes, which the side
                // takes at once.
                std::size_t took = d.dst.send(d.buf + d.off, d.len - d.off);
                log(d, took);
                d.moved += took;
            }
            drop(d);
            return false;
        }
    }
    if (d.staged() && !d.dst_dead) send(d, progress);
    // The end goes on once all that came before it has.
    if (d.src_done && !d.staged() && !d.passed && !d.dst_dead) {
        d.passed = true;
        if (!end_passed_on(d.to) && linger_until_ == 0) linger_until_ = now_ + linger_ms_;
        progress = true;
    }
    return true;
}

void session::wants(watch (&w)[kWatches]) {
    // ab reads a (slot 0) and writes b (slot 3); ba reads b (2), writes a (1).
    struct {
        direction& d;
        int in, out;
    } const dirs[2] = {{ab_, 0, 3}, {ba_, 2, 1}};
    for (auto& x : dirs) {
        direction& d = x.d;
        w[x.in] = watch{};
        w[x.out] = watch{};
        if (can_read(d) && !holds_input(d.from) && d.src.in_fd >= 0) {
            w[x.in] = watch{d.src.in_fd, POLLIN};
            int again = reread_ms(d.from);
            if (again && d.reread_at == 0) d.reread_at = now_ + again;
        }
        // Watched for nothing but its errors when nothing waits for it: a
        // pipe whose reader is gone, a socket reset, a line hung up.
        if (!d.dst_dead && d.dst.out_fd >= 0) {
            bool out = (d.staged() && !paused(d.to)) || has_pending(d.to);
            w[x.out] = watch{d.dst.out_fd, static_cast<short>(out ? POLLOUT : 0)};
        }
    }
}

void session::ready(int slot, short revents) {
    direction& d = slot == 0 || slot == 3 ? ab_ : ba_;
    if (slot == 0 || slot == 2) {
        // A descriptor both read and written (a socket, a line) reports its
        // room here too: that alone is no input, and a read for it would find
        // none.
        if (!(revents & ~POLLOUT)) return;
        d.src_ready = true;
        d.src_revents = static_cast<short>(d.src_revents | (revents & ~POLLOUT));
        d.reread_at = 0;
    } else {
        writable_or_hung_up(d, static_cast<short>(revents & ~POLLIN));
    }
}

void session::writable_or_hung_up(direction& d, short ev) {
    if (d.dst_dead) return;
    if (ev & POLLOUT) {
        d.dst_writable = true;
        if (has_pending(d.to)) {
            d.to.own->pump();
            // Its input may have been held back for them.
            direction& from = &d == &ab_ ? ba_ : ab_;
            from.src_ready = true;
        }
    }
    if ((ev & (POLLERR | POLLHUP | POLLNVAL)) && !outlives_hang_up(d.to)) {
        // Once the end went to it, it was to take nothing more anyway.
        if (d.passed) {
            d.dst_dead = true;
        } else {
            d.dst.note_hangup(ev);
            lose_output(d);
        }
    }
}

// While ending: true once the other side has taken none of what is left for
// it for a while, its queue standing still too.
bool session::stuck(long long now) {
    if (!ending_) return false;
    bool left = false;
    for (direction* d : {&ab_, &ba_}) {
        if (d->dst_dead || !d->staged()) continue;
        left = true;
        long q = d->dst.queued();
        if (q >= 0 && q != queued_last_) {
            queued_last_ = q;
            moved_at_ = now;
        }
    }
    if (!left) moved_at_ = now;
    return now - moved_at_ >= kStillMs;
}

bool session::step(long long now) {
    if (state_ != outcome::running) return false;
    now_ = now;
    for (direction* d : {&ab_, &ba_})
        if (d->reread_at && now >= d->reread_at) {
            d->src_ready = true;
            d->reread_at = 0;
        }
    bool progress = false;
    if (!step(ab_, progress) || !step(ba_, progress)) {
        finish(outcome::quit);
        return false;
    }
    if (ab_.done() && ba_.done()) finish(outcome::finished);
    // A caller that left while the other side is away: nobody is left.
    for (direction* d : {&ab_, &ba_})
        if (d->src.caller && d->src_done && away(d->to)) finish(outcome::finished);
    if (linger_until_ && now >= linger_until_) finish(outcome::finished);
    if (stuck(now)) finish(outcome::finished);
    if (now - last_check_ >= kDropCheckMs) {
        last_check_ = now;
        for (const direction* d : {&ab_, &ba_})
            if (d->from.timer && d->from.timer->tick()) {
                lose(d->src);
                progress = true;
            }
    }
    return progress && state_ == outcome::running;
}

long long session::due() const {
    if (state_ != outcome::running) return kNever;
    long long at = kNever;
    auto at_most = [&at](long long t) {
        if (t < at) at = t;
    };
    if (ending_ || stopping_) at_most(now_ + kIdleMs);
    if (ticks(can_[0]) || ticks(can_[1])) at_most(last_check_ + kDropCheckMs);
    for (const direction* d : {&ab_, &ba_})
        if (d->reread_at) at_most(d->reread_at);
    if (linger_until_) at_most(linger_until_);
    return at;
}

void session::stop_reading() {
    stopping_ = true;
    ab_.src_done = ba_.src_done = true;
}

bool session::holds_bytes() const {
    return (ab_.staged() && !ab_.dst_dead) || (ba_.staged() && !ba_.dst_dead);
}

ending session::result() const {
    ending e;
    e.how = state_ == outcome::running ? outcome::finished : state_;
    // ab carries a's input to b; ba carries b's to a.
    e.input_ended[0] = ab_.src_ended;
    e.input_ended[1] = ba_.src_ended;
    e.output_gone[0] = ba_.dst_gone;
    e.output_gone[1] = ab_.dst_gone;
    return e;
}

}  // namespace tool
