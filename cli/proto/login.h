// Logins: the users file (name:hash lines), the dialog that asks a telnet
// or raw client for a name and a password, and the delay that grows with
// each failure from one address. Pure code: the hash is checked by a
// function the caller gives, the time is told.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tool::login {

using bytes = std::vector<unsigned char>;

// A users file: "name:hash" a line; blank lines and lines that start with
// '#' are skipped. A name is 1-64 of [A-Za-z0-9._@-]; a hash is crypt(3)'s,
// "$id$...", so that a password in clear text is refused, never taken.
struct users {
    std::map<std::string, std::string> hash;  // by name
};
// False with why (the line's number and what is wrong) for a bad file.
bool parse_users(const char* p, std::size_t n, users& out, std::string& why);

// A name as typed, for a log line: cut to 64 characters, anything not
// printable ASCII shown as '?'.
std::string shown(const std::string& name);

// Checks a password against a hash: true when it matches.
using checker = std::function<bool(const std::string& password, const std::string& hash)>;

// True when name is a user and password is its; an unknown name takes as
// long as a wrong password, so that the time tells no names.
bool verify(const users& u, const checker& check, const std::string& name,
            const std::string& password);

// The delay after failed logins, per address: none after the first, then
// doubling from one second up to a limit; forgotten after a quiet while.
class throttle {
public:
    static constexpr long long kFirstMs = 1000, kMostMs = 30000, kForgetMs = 600000;
    // When the next attempt from addr may be made (0: now).
    long long next_at(const std::string& addr, long long now);
    // Records a failure; the delay it brings.
    long long failed(const std::string& addr, long long now);
    void succeeded(const std::string& addr);

private:
    struct record {
        unsigned failures = 0;
        long long at = 0, last = 0;
    };
    std::map<std::string, record> by_addr_;
};

// One client's login: it prompts, reads a name (echoed when echo says so)
// and a password (never echoed), checks them, and says how it went.
class dialog {
public:
    static constexpr std::size_t kMaxLine = 256;
    static constexpr unsigned kTries = 3;
    enum class state { asking, waiting, done, refused };

    // echo: the client does not echo (telnet in character mode), so the
    // dialog echoes the name itself.
    dialog(const users& u, checker check, throttle& t, std::string addr, bool echo);
    // What the client sent; what goes back is appended to out.
    void input(const unsigned char* p, std::size_t n, bytes& out, long long now);
    // While waiting (a failure's delay): the next prompt once it is time.
    void tick(bytes& out, long long now);
    // Starts it: the first prompt (after the address's delay).
    void start(bytes& out, long long now);
    state current() const { return state_; }
    // When tick wants calling (0: not).
    long long due() const { return state_ == state::waiting ? resume_at_ : 0; }
    const std::string& user() const { return user_; }
    // A line for the log about the last failure ("" when none).
    std::string take_note();

private:
    void prompt(bytes& out, long long now);
    void line_done(bytes& out, long long now);
    static void say(bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

    const users& users_;
    checker check_;
    throttle& throttle_;
    std::string addr_;
    bool echo_;
    state state_ = state::waiting;
    bool asking_password_ = false;
    std::string line_, name_, user_, note_;
    bool last_cr_ = false;
    unsigned tries_ = 0;
    long long resume_at_ = 0;
};

}  // namespace tool::login
