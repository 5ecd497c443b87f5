/*
 * Checks callers' passwords on one worker thread, so the threads that serve the callers never wait
 * for a hash. A caller's bytes go to its dialog; once that holds a password and the address gets
 * its turn, move_on queues a check, the worker verifies it, and a later input or step picks up the
 * answer. The book's lock guards the throttle, queue_lock_ the queue and stopping_. A thread may
 * take queue_lock_ while it holds lock, never the other way round; the worker holds neither while
 * it verifies.
 */
#include "proto/login_book.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <string>

#include "os/clock.h"
#include "os/quote.h"

namespace tool {

bool load_users(const std::string& path, login::users& out, std::string& error) {
    std::string text;
    if (!read_users_file(path, text, error)) return false;
    std::string why;
    if (!login::parse_users(text.data(), text.size(), out, why)) {
        error = "users file " + quoted(path) + ": " + why;
        return false;
    }
    // A file may parse and still yield no entry. That fails too, so success means at least one
    // user.
    if (out.hash.empty()) {
        error = "users file " + quoted(path) + " names nobody";
        return false;
    }
    return true;
}

std::shared_ptr<login_book> open_login_book(const std::string& path, std::string& error) {
    auto b = std::make_shared<login_book>();
    if (!load_users(path, b->users, error)) return nullptr;
    return b;
}

login_book::~login_book() {
    {
        // Set under queue_lock_, so the change can't fall between the worker's test of its
        // condition and its sleep: the notify would be lost there and the join would wait for
        // ever.
        std::lock_guard<std::mutex> lk(queue_lock_);
        stopping_ = true;
    }
    queued_.notify_one();
    // A book that was never given a check has no thread to join. Otherwise this waits for the hash
    // in progress, but not for checks still queued.
    if (worker_.joinable()) worker_.join();
}

void login_book::submit(std::shared_ptr<login_check> c) {
    {
        std::lock_guard<std::mutex> lk(queue_lock_);
        // joinable doubles as the mark that the worker was started; under queue_lock_ two first
        // callers can't both start one.
        if (!worker_.joinable()) {
            // Signals stay with the threads that wait for them.
            sigset_t all, old;
            sigfillset(&all);
            // A new thread inherits its creator's mask, so the signals are blocked before it
            // exists and the caller's own mask is put back afterwards.
            pthread_sigmask(SIG_BLOCK, &all, &old);
            worker_ = std::thread([this] { work(); });
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        queue_.push_back(std::move(c));
    }
    queued_.notify_one();
}

void login_book::work() {
    for (;;) {
        std::shared_ptr<login_check> c;
        {
            std::unique_lock<std::mutex> lk(queue_lock_);
            queued_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            c = std::move(queue_.front());
            queue_.pop_front();
        }
        // The users are read only once loaded: no lock for them.
        bool ok = login::verify(users, check_password, c->name, c->password);
        std::fill(c->password.begin(), c->password.end(), '\0');
        c->password.clear();
        // Recorded here, not by the asker: a guess whose caller hung up
        // before its answer counts all the same, and frees the address's turn.
        long long delay;
        {
            std::lock_guard<std::mutex> lk(lock);
            delay = delays.done(c->addr, ok, now_ms());
        }
        c->ok = ok;
        c->delay = delay;
        // Pairs with the acquire in move_on: whoever sees true also sees ok and delay. The wake
        // has to follow, or the asker could look too early and go back to waiting.
        c->answered.store(true, std::memory_order_release);
        if (c->wake) c->wake->wake();
    }
}

caller_login::caller_login(std::shared_ptr<login_book> book, std::string addr, bool echo,
                           std::shared_ptr<waker> wake)
    : book_(std::move(book)),
      addr_(std::move(addr)),
      wake_(std::move(wake)),
      dialog_(book_->delays, addr_, echo) {}

void caller_login::start(login::bytes& out) {
    std::lock_guard<std::mutex> lk(book_->lock);
    dialog_.start(out, now_ms());
}

std::size_t caller_login::input(const unsigned char* p, std::size_t n, login::bytes& out) {
    long long now = now_ms();
    std::lock_guard<std::mutex> lk(book_->lock);
    std::size_t took = dialog_.input(p, n, out, now);
    // Run at once, so a password completed by these bytes is queued now and not at the next step.
    move_on(out, now);
    return took;
}

void caller_login::step(login::bytes& out) {
    long long now = now_ms();
    std::lock_guard<std::mutex> lk(book_->lock);
    dialog_.tick(out, now);
    move_on(out, now);
}

// Under the book's lock: the answer taken, or the password handed on once
// the address's turn came.
void caller_login::move_on(login::bytes& out, long long now) {
    if (check_ && check_->answered.load(std::memory_order_acquire)) {
        dialog_.checked(check_->ok, check_->delay, out, now);
        check_.reset();
        std::string note = dialog_.take_note();
        if (!note.empty()) notes_.push_back(note);
    }
    if (!checking() || dialog_.in_flight()) return;
    bool first = false;
    if (!dialog_.take_turn(now, first)) {
        if (first)
            notes_.push_back("logins from " + addr_ +
                             " are held back: one attempt at a time, and a growing delay after "
                             "failures");
        return;
    }
    check_ = std::make_shared<login_check>();
    check_->addr = addr_;
    check_->name = dialog_.name();
    check_->password = dialog_.take_password();
    check_->wake = wake_;
    book_->submit(check_);
}

std::vector<std::string> caller_login::take_notes() {
    std::vector<std::string> n;
    // The swap leaves notes_ empty, so each note is handed out once.
    n.swap(notes_);
    return n;
}

}  // namespace tool
