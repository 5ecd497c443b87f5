// Mapping of line ends and erase characters, as terminal users know it from
// picocom's --imap and --omap: each rule changes one character into another,
// into two, or into nothing. Pure code.
#pragma once

#include <cstddef>
#include <string>

namespace tool::charmap {

enum rule : unsigned {
    crlf = 1 << 0,    // CR becomes LF
    crcrlf = 1 << 1,  // CR becomes CR LF
    igncr = 1 << 2,   // CR is dropped
    lfcr = 1 << 3,    // LF becomes CR
    lfcrlf = 1 << 4,  // LF becomes CR LF
    ignlf = 1 << 5,   // LF is dropped
    bsdel = 1 << 6,   // BS becomes DEL
    delbs = 1 << 7,   // DEL becomes BS
};

// Reads rules joined by '+' ("crcrlf+delbs"; "none" or empty: none). False
// with the first word that names no rule in bad (for the caller to quote).
bool parse(const std::string& text, unsigned& rules, std::string& bad);

// The rules' names, for a message: "crlf crcrlf ... delbs".
const char* names();

// The rules as parse reads them; "none" for none.
std::string describe(unsigned rules);

// The most bytes n bytes become.
inline std::size_t most(std::size_t n) { return 2 * n; }

// Appends p[0..n) to out with the rules applied: a character changed by one
// rule is not changed again. Of two rules for one character, the first of
// the order above holds.
void apply(unsigned rules, const unsigned char* p, std::size_t n, std::string& out);

}  // namespace tool::charmap
