// What the serial channel asks of the platform. Handles are the values kept
// in TSerial::PortHandle; kNoPort means not open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../channel/result.h"

namespace comlink::port {

using handle = void*;
inline handle const kNoPort = reinterpret_cast<handle>(static_cast<std::intptr_t>(-1));

enum class parity : std::uint8_t { keep, none, odd, even, mark, space };

// The parity that a SetParameters letter names (N, E, O, M); keep for any
// other. Space parity has no letter in the class's interface.
inline parity parity_of_letter(unsigned char letter) {
    switch (letter) {
        case 'N': return parity::none;
        case 'E': return parity::even;
        case 'O': return parity::odd;
        case 'M': return parity::mark;
        default: return parity::keep;
    }
}
enum class stop : std::uint8_t { keep, one, two, one_and_half };

// Flow control of one direction: out is what holds our sending (CTS, or an
// XOFF from the far end), in is how we hold the far end's (RTS, or our XOFF).
enum class flow : std::uint8_t { keep, none, rtscts, xonxoff };

// A line's settings. Asked for, a keep (or a rate or size of 0) leaves that
// setting as the port has it; read back, every field is what the port runs
// with.
struct line {
    std::uint32_t baud;
    std::uint8_t data_bits;  // the platform keeps its own size for a value it cannot take
    parity par;
    stop stop_bits;
    flow out = flow::keep;
    flow in = flow::keep;
};

// Opens the named port for exclusive use, or returns kNoPort. What opens but
// is no serial device (a file, /dev/null, a pipe) is closed again at once and
// refused, before anything is read from or written to it.
handle open(const char* name);
void close(handle h);

// From now on a read returns at once with what has already arrived.
void set_reads_immediate(handle h);

// The one writer of a port's line settings, for the class and for the
// command alike (their bodies are in line_<platform>.cpp, which the command
// links too). Applies what want names over the port's current settings, in
// binary mode, output flow control never by DSR; with raise_lines DTR and
// RTS are raised as well, otherwise they stay as they are. now, when given,
// gets what the port runs with afterwards, read back: want's value for
// each setting the port kept as asked, what it runs with for the others (a
// custom rate rounded or refused, a size it cannot take). False, with
// nothing changed, when the port's settings cannot be read.
bool set_line(handle h, const line& want, bool raise_lines, line* now = nullptr);

// What the port (or any terminal device, by its handle) runs with now, the
// rate included whether or not it is a standard one; false when it cannot
// be read.
bool get_line(handle h, line& now);

// Reads what has arrived, up to max bytes, without waiting; 0 when nothing
// has arrived or the read failed.
std::size_t read(handle h, void* buf, std::size_t max);

// Writes what the port takes now: how many bytes went out (0 when the driver
// has no room just now), or kBroken when the write failed outright.
using comlink::kBroken;
long write(handle h, const void* buf, std::size_t n);

// Wait at most ms for input to arrive / for room to write. Both may return
// early; callers re-check their own conditions afterwards. wait_readable
// answers false when nothing arrived in time, so a read now would find nothing.
bool wait_readable(handle h, unsigned ms);
void wait_writable(handle h, unsigned ms);

void purge_input(handle h);
void purge_output(handle h);
void set_dtr(handle h, bool on);
void set_rts(handle h, bool on);
bool carrier(handle h);

}  // namespace comlink::port
