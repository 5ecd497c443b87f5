// The logins of a listener: its users file, the throttle of the addresses,
// and the worker thread that checks the passwords, so that a loop never
// waits for a hash; and a caller's login as a loop runs it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/passwd.h"
#include "proto/login.h"

namespace tool {

// Reads a users file: refused when others may read it, or when a line is
// not a name and a hash.
bool load_users(const std::string& path, login::users& out, std::string& error);

// One password to check, from the loop that asked to the worker and back.
// The answer's fields are written before answered is set and read after.
struct login_check {
    std::string addr, name, password;
    std::shared_ptr<waker> wake;  // null: the asker looks now and then
    bool ok = false;
    long long delay = 0;  // what the throttle gave a failure
    std::atomic<bool> answered{false};
};

// What a listener's logins share: the users, the throttle of the addresses
// (under lock: serve's workers and the check worker share it), and the
// worker that checks passwords off the loops' threads, one at a time, so
// that a flood of guesses costs one core's worth of hashing and the loops
// stay free for the sessions.
struct login_book {
    login::users users;
    login::throttle delays;
    std::mutex lock;

    ~login_book();
    // Checks c's password on the worker (started the first time), records
    // the outcome with the throttle (whose attempt in flight it is), then
    // answers c and wakes its asker.
    void submit(std::shared_ptr<login_check> c);

private:
    void work();
    std::mutex queue_lock_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<login_check>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};
// The book of a users file; null with the reason in error.
std::shared_ptr<login_book> open_login_book(const std::string& path, std::string& error);

// A caller's login as a loop runs it: the dialog (under the book's lock)
// and its password's check on the book's worker. The loop gives it what
// the caller typed (input), and calls step when the waker wakes it and now
// and then for the dialog's delays; both add what goes back to the caller
// to out.
class caller_login {
public:
    // addr: the caller's host, without the port. wake: what the worker's
    // answer wakes (null: step is called now and then anyway).
    caller_login(std::shared_ptr<login_book> book, std::string addr, bool echo,
                 std::shared_ptr<waker> wake);
    // Its first prompt (after the address's delay).
    void start(login::bytes& out);
    // Takes bytes up to the end of a password line and returns how many; the
    // rest waits with the caller until the check is answered.
    std::size_t input(const unsigned char* p, std::size_t n, login::bytes& out);
    void step(login::bytes& out);
    login::dialog::state state() const { return dialog_.current(); }
    // A password waits for its turn or its check: the caller's input waits.
    bool checking() const { return dialog_.current() == login::dialog::state::checking; }
    const std::string& user() const { return dialog_.user(); }
    // Lines for the log since the last call, each without the peer.
    std::vector<std::string> take_notes();

private:
    void move_on(login::bytes& out, long long now);

    std::shared_ptr<login_book> book_;
    std::string addr_;
    std::shared_ptr<waker> wake_;
    login::dialog dialog_;
    std::shared_ptr<login_check> check_;
    std::vector<std::string> notes_;
};
}  // namespace tool
