/*
 * Turns a text of rule names into a bit mask, a mask back into text, and maps bytes by a mask.
 * parse and describe share one table, so parse takes what describe gives. apply keeps no state
 * between calls, so a stream may be cut anywhere, even between CR and LF, and still map the same.
 */
#include "proto/charmap.h"

namespace tool::charmap {
namespace {

struct named {
    const char* name;
    rule r;
};
// The order here is the order of describe's output. names() repeats these words by hand, so a rule
// added here has to be added there too.
const named kRules[] = {{"crlf", crlf},     {"crcrlf", crcrlf}, {"igncr", igncr}, {"lfcr", lfcr},
                        {"lfcrlf", lfcrlf}, {"ignlf", ignlf},   {"bsdel", bsdel}, {"delbs", delbs}};

}  // namespace

const char* names() { return "crlf crcrlf igncr lfcr lfcrlf ignlf bsdel delbs"; }

bool parse(const std::string& text, unsigned& rules, std::string& bad) {
    rules = 0;
    if (text.empty() || text == "none") return true;
    std::size_t b = 0;
    // <= lets the loop see an empty last word: after "crlf" in "crlf+", b is 5, the text's size,
    // and the word "" names no rule, so parse fails with bad empty.
    while (b <= text.size()) {
        std::size_t e = text.find('+', b);
        if (e == std::string::npos) e = text.size();
        std::string word = text.substr(b, e - b);
        bool found = false;
        for (const named& n : kRules)
            if (word == n.name) {
                rules |= n.r;
                found = true;
            }
        if (!found) {
            // rules already holds the words before this one, so it is complete only after true.
            bad = word;
            return false;
        }
        b = e + 1;
    }
    return true;
}

std::string describe(unsigned rules) {
    std::string out;
    for (const named& n : kRules)
        if (rules & n.r) out += (out.empty() ? "" : "+") + std::string(n.name);
    return out.empty() ? "none" : out;
}

void apply(unsigned rules, const unsigned char* p, std::size_t n, std::string& out) {
    if (!rules) {
        out.append(reinterpret_cast<const char*>(p), n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == '\r') {
            if (rules & crlf)
                out += '\n';
            else if (rules & crcrlf)
                out += "\r\n";
            else if (!(rules & igncr))
                out += '\r';
        } else if (c == '\n') {
            if (rules & lfcr)
                out += '\r';
            else if (rules & lfcrlf)
                out += "\r\n";
            else if (!(rules & ignlf))
                out += '\n';
        } else if (c == 0x08 && (rules & bsdel)) {
            out += '\x7f';
        } else if (c == 0x7f && (rules & delbs)) {
            out += '\x08';
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace tool::charmap
