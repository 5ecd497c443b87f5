/*
 * Turns a script into a flat vector of instructions and runs it as a machine that can stop at a
 * wait and be resumed. parse() cuts the text into statements, builds one instruction from each
 * verb, and fills in jump targets once the labels are known. The runner then works from pc_:
 * input() adds to seen_, and step() executes until a wait needs more input or time, or the script
 * ends. A wait that succeeds takes its text out of seen_ and sets groups_, which later $N read.
 * Text keeps its escapes until it is used, but a match pattern is compiled while parsing.
 */
#include "proto/script.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

namespace tool::script {
namespace {

// The casts to unsigned char matter: isspace() is undefined for the negative values a plain char
// may hold.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The statements of a script, split at new lines and at ';' outside quotes,
// with the number of the line each is on.
std::vector<std::pair<std::string, int>> statements(const std::string& text) {
    std::vector<std::pair<std::string, int>> out;
    std::string cur;
    int line = 1, at = 1;
    bool quoted = false;
    // Runs one step past the end, where a made-up newline flushes the last statement even if the
    // text has no final line end.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : '\n';
        // Copies an escaped pair whole, so that \" does not toggle the quote. A newline after the
        // backslash is left to the code below, which must see it to count the line and reset the
        // quote.
        if (quoted && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            cur += c;
            cur += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if ((c == ';' && !quoted) || c == '\n') {
            out.emplace_back(cur, at);
            cur.clear();
            if (c == '\n') {
                ++line;
                quoted = false;  // a quote is closed by its line's end, found below
            }
            // A statement after ';' keeps the current line's number, one after a newline gets the
            // next: "a; b", newline, "c" gives 1, 1 and 2.
            at = line;
            continue;
        }
        cur += c;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes escapes; for a regular expression (re) only those a regular
// expression has no meaning for, so that \. and \\ stay its own.
std::string unescape(const std::string& s, const std::vector<std::string>* groups, bool re) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Without groups '$' is left alone, which is what lets a regular expression use it as its
        // end anchor.
        if (c == '$' && groups && i + 1 < s.size()) {
            if (s[i + 1] == '$') {
                out += '$';
                ++i;
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
                // One digit is read, so $12 is group 1 followed by the character 2. A group that
                // does not exist adds nothing. The group's text is appended as it is and not
                // scanned again, so a '$' or '\' the device sent stays plain.
                std::size_t n = static_cast<std::size_t>(s[++i] - '0');
                if (n < groups->size()) out += (*groups)[n];
                continue;
            }
        }
        // A backslash that is the last character has nothing to escape and stands for itself.
        if (c != '\\' || i + 1 == s.size()) {
            out += c;
            continue;
        }
        char e = s[++i];
        switch (e) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'e': out += '\x1b'; break;
            case '"': out += '"'; break;
            case 'x':
                // Needs two hex digits: \x41 gives 4 * 16 + 1 = 65, 'A'. With fewer, the \x stays
                // in the text and what follows is copied as usual.
                if (i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
                    out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
                    i += 2;
                    break;
                }
                out += "\\x";
                break;
            case '\\':
                // In a pattern both backslashes are kept, since regcomp() itself reads the pair as
                // one literal backslash.
                if (re) out += '\\';
                out += '\\';
                break;
            // An unknown escape keeps its backslash, so \. or \( reaches regcomp() intact.
            default: out += '\\'; out += e;
        }
    }
    return out;
}

// A STRING argument at the start of rest: quoted (up to its closing quote)
// or the whole rest. tail is what follows a quoted string.
bool string_arg(const std::string& rest, std::string& value, std::string& tail,
                std::string& error) {
    if (rest.empty()) {
        error = "wants a STRING";
        return false;
    }
    if (rest[0] != '"') {
        value = rest;
        tail.clear();
        return true;
    }
    for (std::size_t i = 1; i < rest.size(); ++i) {
        // Steps over the escaped character so that \" does not end the string. The escapes stay in
        // value and are undone later by unescape().
        if (rest[i] == '\\' && i + 1 < rest.size()) {
            ++i;
            continue;
        }
        if (rest[i] == '"') {
            value = rest.substr(1, i - 1);
            tail = trim(rest.substr(i + 1));
            return true;
        }
    }
    error = "a quote that is not closed";
    return false;
}

bool seconds(const std::string& s, long long& ms) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The digit test turns away what strtod() would accept at the start, such as a blank, a sign,
    // "inf" or "nan"; it also means .5 must be written 0.5. The test of *end refuses trailing
    // text, as in "5s".
    if (*end != '\0' || !(v >= 0) || v > 86400 || !std::isdigit(static_cast<unsigned char>(s[0])))
        return false;
    // Rounds to the nearest millisecond: 1.5 gives 1500, 0.0004 gives 0.
    ms = static_cast<long long>(v * 1000 + 0.5);
    return true;
}

bool exit_status(const std::string& s, int& status) {
    // Three digits at most keeps atoi() from overflowing; 256 to 999 are then refused by the last
    // test.
    if (s.empty() || s.size() > 3) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    status = std::atoi(s.c_str());
    return status <= 255;
}

bool label_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

const std::string kElse = "only 'else exit N' or 'else goto LABEL'";

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> w;
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t e = text.find_first_of(" \t", b);
        if (e == std::string::npos) e = text.size();
        // Runs of blanks give no empty words, so callers can rely on each word having at least one
        // character.
        if (e > b) w.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return w;
}

// "else exit N" or "else goto LABEL" as the last three words from at: false
// with why empty when the words are no else at all.
bool else_act(const std::vector<std::string>& w, std::size_t at, instr& in, std::size_t index,
              std::vector<std::pair<std::string, std::size_t>>& gotos, std::string& why) {
    why.clear();
    // The size must match exactly, so extra words after the act are refused too. why stays empty
    // here, which tells the caller to word the error itself.
    if (w.size() != at + 3 || w[at] != "else" || (w[at + 1] != "exit" && w[at + 1] != "goto"))
        return false;
    in.has_else = true;
    in.else_exit = w[at + 1] == "exit";
    if (in.else_exit && !exit_status(w[at + 2], in.else_status)) {
        why = "exit wants a status 0 to 255";
        return false;
    }
    if (!in.else_exit) {
        if (!label_name(w[at + 2])) {
            why = "goto wants a LABEL";
            return false;
        }
        // Packs the instruction's index and which target to fill into one number: instruction 3
        // gives 6 for its own target and 7 for its else.
        gotos.emplace_back(w[at + 2], index * 2 + 1);
    }
    return true;
}

}  // namespace

std::string expand(const std::string& s, const std::vector<std::string>& groups) {
    return unescape(s, &groups, false);
}

bool parse(const std::string& text, std::vector<instr>& out, std::string& error) {
    // When parsing fails, out may still hold the instructions read before the error, so it is of
    // use only after a true result.
    out.clear();
    std::map<std::string, int> labels;
    std::vector<std::pair<std::string, std::size_t>> gotos;  // label, at (else when odd)
    for (const auto& [raw, line] : statements(text)) {
        std::string s = trim(raw);
        // line is copied by an init capture because a structured binding cannot be captured
        // directly before C++20. The lambda returns false so that an error can be set and returned
        // in one statement.
        auto fail = [&, line = line](const std::string& why) {
            error = "line " + std::to_string(line) + ": " + why;
            return false;
        };
        if (s.empty() || s[0] == '#') continue;
        std::size_t sp = s.find_first_of(" \t");
        std::string verb = s.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : trim(s.substr(sp));
        // A label has to be a statement of its own; in "again: send x" the word "again:" would be
        // looked up as a verb.
        if (sp == std::string::npos && verb.size() > 1 && verb.back() == ':') {
            std::string name = verb.substr(0, verb.size() - 1);
            if (!label_name(name)) return fail("a label is letters, digits, _ and -");
            if (labels.count(name)) return fail("label " + name + " given twice");
            // A label makes no instruction but names the index of the next one. At the end of the
            // script that is out.size(), which step() takes as the end.
            labels[name] = static_cast<int>(out.size());
            continue;
        }
        instr in{};
        in.line = line;
        std::string tail, why;
        if (verb == "send" || verb == "print" || verb == "expect" || verb == "match") {
            in.k = verb == "send"     ? instr::send
                   : verb == "print"  ? instr::print
                   : verb == "expect" ? instr::expect
                                      : instr::match;
            bool waits = in.k == instr::expect || in.k == instr::match;
            // A bare STRING of a wait may end in "else ACT".
            std::string arg = rest;
            if (waits && !rest.empty() && rest[0] != '"') {
                // The last " else " counts, so "a else b else exit 3" waits for "a else b". A bare
                // STRING that has the word inside but no valid act after it is an error, and has
                // to be quoted.
                std::size_t e = rest.rfind(" else ");
                if (e != std::string::npos) {
                    tail = trim(rest.substr(e + 1));
                    arg = trim(rest.substr(0, e));
                }
            }
            std::string after;
            if (!string_arg(arg, in.text, after, why)) return fail(verb + ": " + why);
            // For a bare STRING after is empty, and the tail cut off above must survive.
            if (!after.empty()) tail = after;
            if (!tail.empty()) {
                if (!waits) return fail(verb + ": unexpected " + tail);
                std::vector<std::string> w = split(tail);
                if (!else_act(w, 0, in, out.size(), gotos, why))
                    return fail(why.empty() ? verb + ": after the STRING, " + kElse : why);
            }
            if (in.k == instr::match) {
                // Copies of the instruction share the one compiled pattern, which is released with
                // the last of them.
                auto re = std::shared_ptr<regex_t>(new regex_t, [](regex_t* r) {
                    regfree(r);
                    delete r;
                });
                std::string pattern = unescape(in.text, nullptr, true);
                int rc = regcomp(re.get(), pattern.c_str(), REG_EXTENDED);
                if (rc != 0) {
                    char msg[128];
                    regerror(rc, re.get(), msg, sizeof msg);
                    // A pattern that did not compile holds nothing to free.
                    re.reset(new regex_t, [](regex_t* r) { delete r; });
                    return fail("match: " + std::string(msg));
                }
                in.re = re;
            }
        } else if (verb == "timeout" || verb == "sleep") {
            in.k = verb == "timeout" ? instr::timeout : instr::sleep;
            if (!seconds(rest, in.ms)) return fail(verb + " wants SECONDS (0 to 86400)");
        } else if (verb == "exit") {
            in.k = instr::exit;
            if (!exit_status(rest, in.status)) return fail("exit wants a status 0 to 255");
        } else if (verb == "goto") {
            in.k = instr::go;
            if (!label_name(rest)) return fail("goto wants a LABEL");
            gotos.emplace_back(rest, out.size() * 2);
        } else if (verb == "retry") {
            in.k = instr::retry;
            std::vector<std::string> w = split(rest);
            // Stays -1 for anything not a number, which the range test below refuses. The limit of
            // six digits keeps stoi() from throwing on overflow.
            int times = -1;
            if (!w.empty() && w[0].size() <= 6 &&
                w[0].find_first_not_of("0123456789") == std::string::npos)
                times = std::stoi(w[0]);
            // Two words are N and LABEL, five add "else", the act and its argument. This test must
            // come before w[1] is read.
            if ((w.size() != 2 && w.size() != 5) || times < 1 || times > 100000)
                return fail("retry wants N (1 to 100000) and a LABEL, then " + kElse +
                            " if anything");
            in.times = times;
            if (!label_name(w[1])) return fail("retry wants a LABEL");
            gotos.emplace_back(w[1], out.size() * 2);
            if (w.size() == 5 && !else_act(w, 2, in, out.size(), gotos, why))
                return fail(why.empty() ? "retry: after the LABEL, " + kElse : why);
        } else {
            return fail("no verb " + verb +
                        " (send, expect, match, timeout, sleep, print, goto, retry, exit, LABEL:)");
        }
        // Comes last because out.size() served above as this instruction's own index.
        out.push_back(std::move(in));
    }
    // Jumps are resolved after all statements are read, so that a goto may name a label further
    // down.
    for (const auto& [name, at] : gotos) {
        auto it = labels.find(name);
        instr& in = out[at / 2];
        if (it == labels.end()) {
            error = "line " + std::to_string(in.line) + ": no label " + name;
            return false;
        }
        (at % 2 ? in.else_target : in.target) = it->second;
    }
    return true;
}

void runner::input(const unsigned char* p, std::size_t n) {
    seen_.append(reinterpret_cast<const char*>(p), n);
    // Cuts to the newest half of kKeep rather than to kKeep, so a steady stream does not move the
    // whole buffer on each call. The oldest text is lost to later waits.
    if (seen_.size() > kKeep) seen_.erase(0, seen_.size() - kKeep / 2);
}

bool runner::found(const instr& in) {
    if (in.k == instr::expect) {
        std::string want = expand(in.text, groups_);
        std::size_t at = seen_.find(want);
        if (at == std::string::npos) return false;
        // After an expect $0 is the text found and $1 to $9 are empty, as earlier groups are
        // replaced.
        groups_.assign(1, want);
        // Drops what came before the text as well as the text itself; the rest stays for the next
        // wait. With "login: x" received, expect login: leaves " x".
        seen_.erase(0, at + want.size());
        return true;
    }
    regmatch_t m[10];
    m[0].rm_so = 0;
    m[0].rm_eo = static_cast<regoff_t>(seen_.size());
    // REG_STARTEND: the whole of what came, NUL bytes too.
    if (regexec(in.re.get(), seen_.data(), 10, m, REG_STARTEND) != 0) return false;
    groups_.clear();
    for (const regmatch_t& g : m) {
        if (g.rm_so < 0) {
            // A group that took no part in the match still fills its place, or the later ones
            // would shift to wrong numbers.
            groups_.emplace_back();
            continue;
        }
        groups_.push_back(seen_.substr(static_cast<std::size_t>(g.rm_so),
                                       static_cast<std::size_t>(g.rm_eo - g.rm_so)));
    }
    seen_.erase(0, static_cast<std::size_t>(m[0].rm_eo));
    return true;
}

bool runner::take_else(const instr& in) {
    if (in.else_exit) {
        status_ = in.else_status;
        // Being at prog_.size() is how the runner records that it has ended; later steps then
        // return false at once.
        pc_ = prog_.size();
        return false;
    }
    pc_ = static_cast<std::size_t>(in.else_target);
    return true;
}

bool runner::give_up(const instr& in, const std::string& what) {
    why_ = "line " + std::to_string(in.line) + ": " + what;
    status_ = 1;
    pc_ = prog_.size();
    return false;
}

bool runner::step(long long now, std::string& to_send, std::string& to_print) {
    // A script that loops without waiting is given back to the caller now
    // and then, so that a stop reaches it.
    for (int budget = 100000; budget > 0; --budget) {
        if (pc_ >= prog_.size()) return false;
        const instr& in = prog_[pc_];
        switch (in.k) {
            case instr::send:
                // Several sends may add up in one step, and the text is there even if that step
                // returns false, so the caller has to deliver it before acting on the end.
                to_send += expand(in.text, groups_);
                ++pc_;
                break;
            case instr::print:
                to_print += expand(in.text, groups_);
                ++pc_;
                break;
            case instr::timeout:
                timeout_ms_ = in.ms;
                ++pc_;
                break;
            case instr::go: pc_ = static_cast<std::size_t>(in.target); break;
            case instr::retry:
                // With "retry 3" the first three arrivals jump back and the fourth does the else.
                // The count belongs to the instruction and is not reset, even when an outer loop
                // comes round to it again.
                if (retried_[pc_] < in.times) {
                    ++retried_[pc_];
                    pc_ = static_cast<std::size_t>(in.target);
                    break;
                }
                if (!in.has_else)
                    return give_up(in, "gave up after " + std::to_string(in.times) + " retries");
                if (!take_else(in)) return false;
                break;
            case instr::exit:
                status_ = in.status;
                pc_ = prog_.size();
                return false;
            case instr::sleep:
                // Set on the first step of the sleep and kept over later ones, so input arriving
                // meanwhile does not lengthen it. A start at 1000 with 2 seconds ends at 3000.
                if (deadline_ < 0) deadline_ = now + in.ms;
                if (now < deadline_) {
                    wake_ = deadline_;
                    return true;
                }
                deadline_ = -1;
                ++pc_;
                break;
            case instr::expect:
            case instr::match:
                if (deadline_ < 0) deadline_ = now + timeout_ms_;
                // Looked for before the time is checked, so text that has already come wins even
                // when the deadline has passed or the line has ended.
                if (found(in)) {
                    deadline_ = -1;
                    ++pc_;
                    break;
                }
                if (now < deadline_ && !ended_) {
                    wake_ = deadline_;
                    return true;
                }
                // Cleared before the else is taken, so that whichever wait comes next, this one
                // included, gets its full time.
                deadline_ = -1;
                if (!in.has_else)
                    return give_up(in, std::string(ended_ ? "the line ended" : "timed out") +
                                           " waiting for " +
                                           (in.k == instr::match ? "a match of " : "") + "\"" +
                                           in.text + "\"");
                if (!take_else(in)) return false;
                break;
        }
    }
    // The budget ran out in the middle of the script: pc_ keeps the place, and a wake time of now
    // asks to be stepped again without delay.
    wake_ = now;
    return true;
}

}  // namespace tool::script
