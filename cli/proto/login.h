// Logins: the users file (name:hash lines), the dialog that asks a telnet
// or raw client for a name and a password, and the rule that judges one
// attempt at a time per address, with a delay that grows with each failure.
// Pure code: the hash is checked by a function the caller gives, elsewhere
// and later if it likes (the dialog waits for the answer); the time is told.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tool::login {

using bytes = std::vector<unsigned char>;

// A users file: "name:hash" a line; blank lines and lines that start with
// '#' are skipped. A name is 1-64 of [A-Za-z0-9._@-]; a hash is a whole
// yescrypt ("$y$") or SHA-512 crypt ("$6$") one, what 'comlink passwd'
// makes, so that a password in clear text or a weaker scheme is refused,
// never taken. A hash that asks for more work than kMostRounds (SHA-512) or
// kMostYescryptWork is refused too: each login attempt costs the host one
// check, which must stay quick (under about 100 ms on a slow machine).
constexpr unsigned long kMostRounds = 200000;
// yescrypt's N times r: "$y$jAT$" (cost 6 of crypt_gensalt; 'comlink
// passwd' makes cost 5, "$y$j9T$", half of it).
constexpr unsigned long kMostYescryptWork = 8192UL * 32;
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

// The logins of each address, whatever its connections: one attempt is
// judged at a time, and after failures the next waits (none after the
// first, then doubling from one second up to a limit); forgotten after a
// quiet while. Many connections from one address get no more guesses than
// one would.
class throttle {
public:
    static constexpr long long kFirstMs = 1000, kMostMs = 30000, kForgetMs = 600000;
    // How often an attempt held behind another one in flight asks again.
    static constexpr long long kBusyMs = 100;
    // When the next attempt from addr may be made (0: now, as far as the
    // delays go).
    long long next_at(const std::string& addr, long long now);
    // An attempt from addr asks to be judged. True: it may be, and is the
    // address's one in flight until done(). False: it waits, and asks again
    // at again; first is set the first time the address had one held, so
    // that the log says so once.
    bool begin(const std::string& addr, long long now, long long& again, bool& first);
    // The attempt in flight was judged; the delay its failure brings.
    long long done(const std::string& addr, bool ok, long long now);
    // Records a failure; the delay it brings.
    long long failed(const std::string& addr, long long now);
    void succeeded(const std::string& addr);

private:
    struct record {
        unsigned failures = 0;
        long long at = 0, last = 0;
        bool busy = false;  // an attempt in flight
        bool told = false;  // one was held, and the log said so
    };
    record& find(const std::string& addr, long long now);
    std::map<std::string, record> by_addr_;
};

// One client's login: it prompts, reads a name (echoed when echo says so)
// and a password (never echoed), has them checked, and says how it went.
// The check is the caller's: once the address's turn came (take_turn), the
// caller checks name and password wherever it likes, records the outcome
// with the throttle (done) and tells the dialog (checked).
class dialog {
public:
    static constexpr std::size_t kMaxLine = 256;
    static constexpr unsigned kTries = 3;
    // checking: a password waits for its turn or its check.
    enum class state { asking, waiting, checking, done, refused };

    // echo: the client does not echo (telnet in character mode), so the
    // dialog echoes the name itself.
    dialog(throttle& t, std::string addr, bool echo);
    ~dialog();
    dialog(const dialog&) = delete;
    dialog& operator=(const dialog&) = delete;
    // What the client sent; what goes back is appended to out. Takes bytes
    // up to the end of a password line and returns how many: what follows
    // it is the caller's to keep (typed ahead, for the session or for the
    // next prompt) while the password is checked.
    std::size_t input(const unsigned char* p, std::size_t n, bytes& out, long long now);
    // While waiting (a failure's delay): the next prompt once it is time.
    void tick(bytes& out, long long now);
    // Starts it: the first prompt (after the address's delay).
    void start(bytes& out, long long now);
    // checking, before the check: asks the address's turn (throttle::begin).
    // True: the attempt is in flight, name() and take_password() go to the
    // check. False: due() says when to ask again.
    bool take_turn(long long now, bool& first);
    // True once the turn was taken and the answer is awaited.
    bool in_flight() const { return state_ == state::checking && in_flight_; }
    const std::string& name() const { return name_; }
    std::string take_password();
    // The check's answer, and the delay throttle::done gave.
    void checked(bool ok, long long delay, bytes& out, long long now);
    state current() const { return state_; }
    // When tick or take_turn wants calling (0: not).
    long long due() const;
    const std::string& user() const { return user_; }
    // A line for the log about the last failure ("" when none).
    std::string take_note();

private:
    void prompt(bytes& out, long long now);
    bool line_done(bytes& out);
    static void say(bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

    throttle& throttle_;
    std::string addr_;
    bool echo_;
    state state_ = state::waiting;
    bool asking_password_ = false;
    bool in_flight_ = false;
    std::string line_, name_, password_, user_, note_;
    bool last_cr_ = false;
    unsigned tries_ = 0;
    long long resume_at_ = 0;
};

}  // namespace tool::login
