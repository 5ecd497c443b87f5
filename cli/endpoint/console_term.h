// The terminal under the console: its modes while a session runs, put back
// when the process ends, and how the bytes it shows are laid out (the input
// map, hex, timestamps).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tool {
namespace console_term {

// Ctrl+C becomes data: the interrupt key is switched off on fd, once, and
// put back at exit.
void interrupt_key_off(int fd);
// The terminal at tty raw, once, put back at exit or by put_back_raw.
void raw(int tty);
void put_back_raw();

// What the terminal shows of the bytes that came (mapped by imap) or that it
// sends for local echo: as they are or as hex, with a timestamp at each
// line's start.
class view {
public:
    view(bool hex_view, bool timestamps, unsigned input_map)
        : hex(hex_view), stamps(timestamps), imap(input_map) {}
    // The bytes to show for p; they stay valid until the next call.
    std::string_view render(const unsigned char* p, std::size_t n, bool came);

    bool hex, stamps;
    unsigned imap;
    // The next byte shown starts a line (a line of the command's own ended).
    bool at_line_start = true;

private:
    bool after_cr_ = false;  // the last byte shown was CR
    std::string shown_, out_;
};

}  // namespace console_term
}  // namespace tool
