/*
 * Reads name and hash lines into a map, spaces out password attempts by address, and runs the
 * login prompts as a state machine fed with bytes and times. A typed line goes through input to
 * line_done; a finished password puts the dialog in checking, where take_turn asks the throttle
 * for the address's slot. The caller then takes the password, has it judged, calls throttle::done
 * and hands the delay it returns to checked, in that order. Dialogs that are given one throttle
 * share its records, so a failure on one connection delays the others from the same address.
 */
#include "proto/login.h"

#include <cstring>
#include <string>
#include <vector>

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

// A character's position is its value: '.' is 0, '0' is 2, 'A' is 12, 'a' is 38 and 'z' is 63.
const char kItoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int itoa64(char c) {
    // strchr also finds the terminating NUL, which would give 64, so a zero character is turned
    // away first.
    const char* at = c ? std::strchr(kItoa64, c) : nullptr;
    return at ? static_cast<int>(at - kItoa64) : -1;
}

// False for an empty string too, so an empty salt or hash field fails without a test of its own.
bool all_itoa64(const std::string& s) {
    for (char c : s)
        if (itoa64(c) < 0) return false;
    return !s.empty();
}

// The fields of "$id$a$b..." after the id, split at '$'.
std::vector<std::string> fields(const std::string& hash) {
    std::vector<std::string> out;
    // Needs a second '$' in hash, which the prefix tests in hash_ok guarantee. For
    // "$y$j9T$salt$hash" it is at 2, so the fields start at 3 and come out as j9T, salt and hash.
    // A trailing '$' yields an empty last field.
    std::size_t at = hash.find('$', 1) + 1;
    for (;;) {
        std::size_t end = hash.find('$', at);
        out.push_back(hash.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

// Whether hash is a whole yescrypt or SHA-512 crypt hash that a check can
// afford; what is wrong with it otherwise ("" for not one of the two).
bool hash_ok(const std::string& hash, std::string& what) {
    what.clear();
    if (hash.rfind("$y$", 0) == 0) {
        // "$y$" params "$" salt "$" hash; params as crypt_gensalt makes
        // them: the flavour 'j', then N (as its log2) and r, one character
        // each.
        std::vector<std::string> f = fields(hash);
        if (f.size() != 3 || f[0].size() != 3 || f[0][0] != 'j' || !all_itoa64(f[0]) ||
            !all_itoa64(f[1]) || f[2].size() != 43 || !all_itoa64(f[2])) {
            what = "is not a whole yescrypt hash";
            return false;
        }
        // Each character stands for its value plus one. In "j9T", '9' is 11, so N is 2 to the
        // 12th, and 'T' is 31, so r is 32: the work is 4096 * 32 = 131072, within the limit. "jAT"
        // gives 8192 * 32, exactly the limit, and still passes.
        unsigned long n_log2 = static_cast<unsigned long>(itoa64(f[0][1])) + 1;
        unsigned long r = static_cast<unsigned long>(itoa64(f[0][2])) + 1;
        // The test of n_log2 comes first to keep the shift in range: r is at most 64, so the
        // product stays within 2 to the 30th, which fits even a 32-bit unsigned long.
        if (n_log2 > 24 || (1UL << n_log2) * r > kMostYescryptWork) {
            what = "asks for more yescrypt work than " + std::string("$y$jAT$") +
                   " (cost 6), the most that keeps a check quick";
            return false;
        }
        return true;
    }
    if (hash.rfind("$6$", 0) == 0) {
        // "$6$" ["rounds=N$"] salt "$" hash.
        std::vector<std::string> f = fields(hash);
        if (!f.empty() && f[0].rfind("rounds=", 0) == 0) {
            std::string digits = f[0].substr(7);
            // At most nine digits, so that stoul below can neither throw nor overflow; a leading
            // zero is refused, which also rules out a count of 0.
            bool number = !digits.empty() && digits.size() <= 9 && digits[0] != '0';
            for (char c : digits) number = number && c >= '0' && c <= '9';
            if (!number) {
                what = "is not a whole SHA-512 crypt hash";
                return false;
            }
            unsigned long rounds = std::stoul(digits);
            if (rounds > kMostRounds) {
                what = "asks for " + digits + " rounds, over the " + std::to_string(kMostRounds) +
                       " that keep a check quick";
                return false;
            }
            if (rounds < 1000) {  // crypt(3) would have written 1000
                what = "is not a whole SHA-512 crypt hash";
                return false;
            }
            // With the rounds field gone, both forms of the hash are judged alike, as a salt and a
            // hash.
            f.erase(f.begin());
        }
        if (f.size() != 2 || f[0].size() > 16 || !all_itoa64(f[0]) || f[1].size() != 86 ||
            !all_itoa64(f[1])) {
            what = "is not a whole SHA-512 crypt hash";
            return false;
        }
        return true;
    }
    // what is still empty here, which tells parse_users that the scheme is unknown rather than the
    // hash damaged.
    return false;
}

// Overwrites a secret before its memory goes back.
void forget(std::string& s) {
    // Writes through a volatile pointer can't be dropped by the compiler as stores that nobody
    // reads. s.clear() alone would leave the characters in memory.
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

bool parse_users(const char* p, std::size_t n, users& out, std::string& why) {
    out.hash.clear();
    std::size_t at = 0;
    unsigned line_no = 0;
    while (at < n) {
        // Counted before any line is skipped, so that the number in a message matches what an
        // editor shows.
        ++line_no;
        const char* nl = static_cast<const char*>(std::memchr(p + at, '\n', n - at));
        std::size_t end = nl ? static_cast<std::size_t>(nl - p) : n;
        std::string line(p + at, end - at);
        // After a last line without a newline this is n + 1, which ends the loop as well.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        std::string where = "line " + std::to_string(line_no) + ": ";
        // The first colon splits. A further one lands in the hash, where hash_char refuses it.
        // Nothing is trimmed, so a space around the name or the hash makes the line bad.
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            why = where + "wants name:hash";
            return false;
        }
        std::string name = line.substr(0, colon), hash = line.substr(colon + 1);
        bool good_name = !name.empty() && name.size() <= 64;
        for (char c : name) good_name = good_name && name_char(c);
        if (!good_name) {
            why = where + "a name is 1 to 64 letters, digits or . _ @ -";
            return false;
        }
        bool good_hash = hash.size() >= 13 && hash.size() <= 512 && hash[0] == '$' &&
                         hash.find('$', 1) != std::string::npos;
        for (char c : hash) good_hash = good_hash && hash_char(c);
        if (!good_hash) {
            // Never the text itself: it may be a password.
            why = where + "the hash of " + name +
                  " is not one that 'comlink passwd' makes (a password in clear text?)";
            return false;
        }
        std::string what;
        if (!hash_ok(hash, what)) {
            why = where + "the hash of " + name + " " +
                  (what.empty() ? "is not one that 'comlink passwd' makes (yescrypt, $y$, or "
                                  "SHA-512 crypt, $6$)"
                                : what);
            return false;
        }
        // emplace keeps the entry already there, and its false result reveals the duplicate. On
        // any failure out still holds the users read before the bad line.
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
    // The check is run against some user's hash only for the time it takes. Its result is dropped
    // on purpose: a password that happens to fit that hash must not let an unknown name in.
    if (!u.hash.empty()) check(password, u.hash.begin()->second);
    return false;
}

long long throttle::next_at(const std::string& addr, long long now) {
    auto it = by_addr_.find(addr);
    if (it == by_addr_.end()) return 0;
    // A record with an attempt in flight is kept however old it is, since done() has yet to clear
    // its busy mark.
    if (now - it->second.last >= kForgetMs && !it->second.busy) {
        by_addr_.erase(it);
        return 0;
    }
    return it->second.at > now ? it->second.at : 0;
}

throttle::record& throttle::find(const std::string& addr, long long now) {
    auto it = by_addr_.find(addr);
    if (it != by_addr_.end()) {
        // A stale record starts afresh in place: its failures, delay and told mark all go.
        if (now - it->second.last >= kForgetMs && !it->second.busy) it->second = record{};
        return it->second;
    }
    if (by_addr_.size() >= 4096) {  // the quiet ones go first
        // Erasing returns the next iterator, so the walk stays valid. Recent and busy records
        // stay, because dropping one would lift its delay or its one-at-a-time hold.
        for (auto q = by_addr_.begin(); q != by_addr_.end();)
            q = now - q->second.last >= kForgetMs && !q->second.busy ? by_addr_.erase(q)
                                                                     : std::next(q);
    }
    return by_addr_[addr];
}

bool throttle::begin(const std::string& addr, long long now, long long& again, bool& first) {
    record& r = find(addr, now);
    first = false;
    if (r.busy || r.at > now) {
        // When another attempt is in flight its end is unknown, so the caller is told to ask again
        // shortly; otherwise the end of the delay is known exactly. told stays set until the
        // record is erased or reset, so first is true once per record.
        again = r.busy ? now + kBusyMs : r.at;
        first = !r.told;
        r.told = true;
        return false;
    }
    r.busy = true;
    r.last = now;
    return true;
}

long long throttle::done(const std::string& addr, bool ok, long long now) {
    if (ok) {
        succeeded(addr);
        return 0;
    }
    // busy is released before the failure is recorded. A success needs no such step, as erasing
    // the record drops the mark along with the failures.
    find(addr, now).busy = false;
    return failed(addr, now);
}

long long throttle::failed(const std::string& addr, long long now) {
    record& r = find(addr, now);
    if (r.failures < 32) ++r.failures;
    long long delay = 0;
    if (r.failures >= 2) {
        delay = kFirstMs;
        // The second failure brings 1000 ms, then 2000, 4000, 8000 and 16000; the seventh would
        // reach 32000 and is cut to 30000. The loop stops once the limit is reached, so delay
        // can't overflow.
        for (unsigned i = 2; i < r.failures && delay < kMostMs; ++i) delay *= 2;
        if (delay > kMostMs) delay = kMostMs;
    }
    r.at = now + delay;
    r.last = now;
    return delay;
}

void throttle::succeeded(const std::string& addr) { by_addr_.erase(addr); }

dialog::dialog(throttle& t, std::string addr, bool echo)
    : throttle_(t), addr_(std::move(addr)), echo_(echo) {}

// line_ may hold a half-typed password, so it is wiped as well.
dialog::~dialog() {
    forget(line_);
    forget(password_);
}

void dialog::start(bytes& out, long long now) {
    long long at = throttle_.next_at(addr_, now);
    if (at > now) {
        // Rounded up to whole seconds: 1500 ms left is shown as 2 s, so the client is never told
        // too short a wait.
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

long long dialog::due() const {
    // After a password line resume_at_ is 0, so this gives no time until a first take_turn has
    // been held back and set one.
    if (state_ == state::waiting || (state_ == state::checking && !in_flight_)) return resume_at_;
    return 0;
}

std::string dialog::take_note() {
    std::string n = std::move(note_);
    note_.clear();
    return n;
}

std::size_t dialog::input(const unsigned char* p, std::size_t n, bytes& out, long long now) {
    (void)now;
    if (state_ == state::waiting) return n;  // typed while waiting: not taken
    std::size_t i = 0;
    while (i < n && state_ == state::asking) {
        unsigned char c = p[i++];
        // Kept from one call to the next, so that a CR at the end of one read and the LF at the
        // start of the next count as one line end.
        bool cr = last_cr_;
        last_cr_ = c == '\r';
        if (c == '\r' || (c == '\n' && !cr)) {
            if (line_done(out)) {
                // The rest of a CR LF or CR NUL belongs to this line.
                if (c == '\r' && i < n && (p[i] == '\n' || p[i] == 0)) {
                    ++i;
                    last_cr_ = false;
                }
                return i;
            }
            continue;
        }
        if (c == '\n' || c == 0) continue;  // the rest of a CR LF or CR NUL
        if (c == 0x03 || c == 0x04) {       // Ctrl+C, Ctrl+D: the caller gives up
            say(out, "\r\n");
            forget(line_);
            state_ = state::refused;
            return i;
        }
        // Must come before the control character test below, which would swallow 0x08.
        if (c == 0x7f || c == 0x08) {
            if (!line_.empty()) {
                line_.pop_back();
                if (echo_ && !asking_password_) say(out, "\b \b");
            }
            continue;
        }
        // Past the limit characters are dropped without a word, but the line still ends normally
        // at its CR or LF.
        if (c < 0x20 || line_.size() >= kMaxLine) continue;
        line_.push_back(static_cast<char>(c));
        if (echo_ && !asking_password_) out.push_back(c);
    }
    // While checking or done the loop doesn't run and i is 0, so nothing is taken and the caller
    // keeps all of it. After a refusal the input is swallowed.
    return state_ == state::asking || state_ == state::refused ? n : i;
}

// True when the line was a password, which now waits for its check.
bool dialog::line_done(bytes& out) {
    if (!asking_password_) {
        name_ = line_;
        line_.clear();
        if (echo_) say(out, "\r\n");
        // An empty name only asks again; it costs no try and never reaches the throttle.
        if (name_.empty()) {
            say(out, "login: ");
            return false;
        }
        asking_password_ = true;
        say(out, "password: ");
        return false;
    }
    say(out, "\r\n");
    forget(password_);
    password_ = std::move(line_);
    line_.clear();
    state_ = state::checking;
    in_flight_ = false;
    resume_at_ = 0;
    return true;
}

bool dialog::take_turn(long long now, bool& first) {
    first = false;
    if (state_ != state::checking || in_flight_) return false;
    long long again = 0;
    if (!throttle_.begin(addr_, now, again, first)) {
        resume_at_ = again;
        return false;
    }
    // From here until checked() further calls return false, so one password can't take two turns.
    in_flight_ = true;
    return true;
}

std::string dialog::take_password() {
    std::string p = std::move(password_);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    password_.clear();
    return p;
}

void dialog::checked(bool ok, long long delay, bytes& out, long long now) {
    // An answer that comes when none is awaited is ignored, so it can't log anyone in or count as
    // a try.
    if (state_ != state::checking || !in_flight_) return;
    in_flight_ = false;
    forget(password_);
    if (ok) {
        state_ = state::done;
        user_ = name_;
        return;
    }
    ++tries_;
    // The name as typed, cut and shown printable: the log is a terminal's.
    note_ = "failed login as '" + shown(name_) + "'";
    say(out, "login incorrect\r\n");
    // The last try ends the dialog without a wait; the address's delay stays with the throttle and
    // meets its next connection in start().
    if (tries_ >= kTries) {
        state_ = state::refused;
        return;
    }
    state_ = state::waiting;
    resume_at_ = now + delay;
    // An address's first failure brings no delay, so the prompt comes at once; otherwise tick()
    // gives it when resume_at_ is reached.
    if (delay == 0) prompt(out, now);
}

}  // namespace tool::login
