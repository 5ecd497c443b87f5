// The in-session controls of console: (the terminal's): the keys after the
// escape key and what each does, the list ? shows, and the grammar of the
// answers the controls ask for. Pure code; the terminal's side acts on them.
#pragma once

#include <string>
#include <vector>

#include "proto/rfc2217.h"

namespace tool::console_keys {

enum class control {
    none,  // no control: said so
    quit,
    help,
    send,
    receive,
    maps,
    echo,
    hex,
    stamps,
    // Those below act on a serial line on the other side.
    brk,
    dtr,
    rts,
    show_line,
    change_line,
    rate_up,
    rate_down,
};

// What key k does after the escape key.
control control_of(unsigned char k);

// "Ctrl+]", "Ctrl+A", or the key itself.
std::string key_name(unsigned char k);

// The list of the controls, for escape as the escape key.
std::string help(unsigned char escape);

// The words of an answer, split at spaces and commas.
std::vector<std::string> words(const std::string& text);

// "RATE FRAMING FLOW" (115200 8N1 rtscts), in any order, any of them, over
// l; false with why (l as it was) unless all of it is right.
bool parse_line(const std::string& text, rfc2217::line& l, std::string& why);

// "imap=RULES omap=RULES", either or both, over in and out; false with why
// (both as they were) unless all of it is right.
bool parse_maps(const std::string& text, unsigned& in, unsigned& out, std::string& why);

}  // namespace tool::console_keys
