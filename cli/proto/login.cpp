/*
 * Takes a client from the login prompt to a checked name or a refusal, fed with bytes and the time
 * by its caller. start asks the throttle whether the address must wait; input builds a line and
 * hands it to line_done, which asks for the password or verifies it. A failure goes to the
 * throttle, held by reference so that its delays can outlast one dialog, and may put the dialog
 * into waiting, which tick ends. Outside asking, input takes nothing.
 */
#include "proto/login.h"

#include <cstring>

namespace tool::login {
namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '@' || c == '-';
}

// crypt(3)'s alphabet, with the separators of its parameters.
bool hash_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/' || c == '$' || c == '=' || c == ',' || c == '+' || c == '-';
}

// Overwrites a secret before its memory goes back.
void forget(std::string& s) {
    // volatile keeps the writes: to the compiler they are otherwise dead stores before clear() and
    // may be removed.
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

// out is emptied first and filled line by line, so after false it holds the users that stood
// before the bad line.
bool parse_users(const char* p, std::size_t n, users& out, std::string& why) {
    out.hash.clear();
    std::size_t at = 0;
    unsigned line_no = 0;
    while (at < n) {
        // Skipped lines count too, so the number in a message matches what an editor shows.
        ++line_no;
        const char* nl = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
        std::size_t end = nl ? static_cast<std::size_t>(nl - p) : n;
        std::string line(p + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t b = line.find_first_not_of(" \t");
        // Blanks may stand before '#' but not before a name: they stay in the line, and name_char
        // refuses them.
        if (b == std::string::npos || line[b] == '#') continue;
        std::string where = "line " + std::to_string(line_no) + ": ";
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            why = where + "wants name:hash";
            return false;
        }
        // The first colon splits the line; a second one would land in the hash, where hash_char
        // refuses it.
        std::string name = line.substr(0, colon), hash = line.substr(colon + 1);
        bool good_name = !name.empty() && name.size() <= 64;
        for (char c : name) good_name = good_name && name_char(c);
        if (!good_name) {
            why = where + "a name is 1 to 64 letters, digits or . _ @ -";
            return false;
        }
        // The hash must open with an id between two '$', as "$6$..." does. A plain word fails on
        // its first character, whatever its length.
        bool good_hash = hash.size() >= 13 && hash.size() <= 512 && hash[0] == '$' &&
                         hash.find('$', 1) != std::string::npos;
        for (char c : hash) good_hash = good_hash && hash_char(c);
        if (!good_hash) {
            // Never the text itself: it may be a password.
            why = where + "the hash of " + name +
                  " is not one that 'comlink passwd' makes (a password in clear text?)";
            return false;
        }
        // emplace leaves an existing entry as it is and reports it in second, so a repeated name
        // is an error and not a silent choice between two hashes.
        if (!out.hash.emplace(name, hash).second) {
            why = where + name + " is there twice";
            return false;
        }
    }
    return true;
}

std::string shown(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size() && i < 64; ++i)
        out += name[i] >= 0x20 && name[i] < 0x7f ? name[i] : '?';
    return out;
}

bool verify(const users& u, const checker& check, const std::string& name,
            const std::string& password) {
    auto it = u.hash.find(name);
    if (it != u.hash.end()) return check(password, it->second);
    // An unknown name is checked against the first user's hash and the result is dropped, so the
    // costly step runs here too. With no users there is no hash to run it on.
    if (!u.hash.empty()) check(password, u.hash.begin()->second);
    return false;
}

long long throttle::next_at(const std::string& addr, long long now) {
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) return 0;
    // The quiet time counts from the last failure, not from the end of its delay. Dropping the
    // record also resets the count, so the next failure is a first one again.
    if (now - it->second.last >= kForgetMs) {
        by_addr_.erase(it);
        return 0;
    }
    return it->second.at > now ? it->second.at : 0;
}

long long throttle::failed(const std::string& addr, long long now) {
    if (by_addr_.size() >= 4096) {  // the quiet ones go first
        for (auto it = by_addr_.begin(); it != by_addr_.end();)
            it = now - it->second.last >= kForgetMs ? by_addr_.erase(it) : std::next(it);
    }
    record& r = by_addr_[addr];
    // The cap keeps the counter from wrapping; the delay has reached its limit long before 32.
    if (r.failures < 32) ++r.failures;
    long long delay = 0;
    if (r.failures >= 2) {
        delay = kFirstMs;
        // Failure 2 gives 1000 ms, 3 gives 2000, 6 gives 16000; 7 doubles to 32000 and is cut to
        // 30000. The test against kMostMs stops the doubling before it can overflow.
        for (unsigned i = 2; i < r.failures && delay < kMostMs; ++i) delay *= 2;
        if (delay > kMostMs) delay = kMostMs;
    }
    r.at = now + delay;
    r.last = now;
    return delay;
}

void throttle::succeeded(const std::string& addr) { by_addr_.erase(addr); }

dialog::dialog(const users& u, checker check, throttle& t, std::string addr, bool echo)
    : users_(u), check_(std::move(check)), throttle_(t), addr_(std::move(addr)), echo_(echo) {}

void dialog::start(bytes& out, long long now) {
    long long at = throttle_.next_at(addr_, now);
    if (at > now) {
        // Adding 999 rounds up, so 1500 ms is told as 2 s and never as a wait that is too short.
        say(out, "comlink: failed logins from your address: wait " +
                     std::to_string((at - now + 999) / 1000) + " s\r\n");
        state_ = state::waiting;
        resume_at_ = at;
        return;
    }
    prompt(out, now);
}

void dialog::prompt(bytes& out, long long) {
    state_ = state::asking;
    asking_password_ = false;
    line_.clear();
    say(out, "login: ");
}

void dialog::tick(bytes& out, long long now) {
    if (state_ == state::waiting && now >= resume_at_) prompt(out, now);
}

std::string dialog::take_note() {
    std::string n = std::move(note_);
    // A moved-from string has no specified content; the clear makes the next call return "" until
    // another login fails.
    note_.clear();
    return n;
}

void dialog::input(const unsigned char* p, std::size_t n, bytes& out, long long now) {
    // The state is tested for each byte, since line_done may change it: what follows a password
    // that ended in waiting, done or refused is dropped, not kept for later.
    for (std::size_t i = 0; i < n && state_ == state::asking; ++i) {
        unsigned char c = p[i];
        // last_cr_ is a member so that a CR LF split over two calls still ends one line, not two.
        bool cr = last_cr_;
        last_cr_ = c == '\r';
        if (c == '\r' || (c == '\n' && !cr)) {
            line_done(out, now);
            continue;
        }
        if (c == '\n' || c == 0) continue;  // the rest of a CR LF or CR NUL
        if (c == 0x03 || c == 0x04) {       // Ctrl+C, Ctrl+D: the caller gives up
            say(out, "\r\n");
            forget(line_);
            state_ = state::refused;
            return;
        }
        if (c == 0x7f || c == 0x08) {
            if (!line_.empty()) {
                line_.pop_back();
                if (echo_ && !asking_password_) say(out, "\b \b");
            }
            continue;
        }
        // Characters beyond kMaxLine are dropped without echo, so an overlong line is checked cut
        // to 256. Bytes from 0x80 up are kept.
        if (c < 0x20 || line_.size() >= kMaxLine) continue;
        line_.push_back(static_cast<char>(c));
        if (echo_ && !asking_password_) out.push_back(c);
    }
}

void dialog::line_done(bytes& out, long long now) {
    if (!asking_password_) {
        name_ = line_;
        line_.clear();
        if (echo_) say(out, "\r\n");
        if (name_.empty()) {
            say(out, "login: ");
            return;
        }
        asking_password_ = true;
        say(out, "password: ");
        return;
    }
    say(out, "\r\n");
    bool ok = verify(users_, check_, name_, line_);
    forget(line_);
    if (ok) {
        state_ = state::done;
        user_ = name_;
        throttle_.succeeded(addr_);
        return;
    }
    ++tries_;
    // Recorded before the tries are counted, so a client refused here meets the delay when it
    // connects again from this address.
    long long delay = throttle_.failed(addr_, now);
    // The name as typed, cut and shown printable: the log is a terminal's.
    note_ = "failed login as '" + shown(name_) + "'";
    say(out, "login incorrect\r\n");
    if (tries_ >= kTries) {
        state_ = state::refused;
        return;
    }
    state_ = state::waiting;
    resume_at_ = now + delay;
    // An address's first failure brings no delay and prompts at once; a second waits 1000 ms for
    // tick.
    if (delay == 0) prompt(out, now);
}

}  // namespace tool::login
