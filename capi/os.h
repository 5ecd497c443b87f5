// What the C interface asks of the platform beyond the classes: the reason
// of a failure, waits with a time limit, line control, connections and
// listeners of either family. One POSIX and one Win32 body.
#pragma once

#include <cstddef>

#include "comlink_c.h"

namespace capi {

// The platform's code of the last failure in this thread (errno,
// GetLastError or WSAGetLastError, whichever the call set).
long last_os_error();
// Clears it, so that a call that sets none is told apart.
void clear_os_error();
// True for the code of a write whose reader is gone (a pipe's).
bool broken_pipe(long os_code);
// The reason a platform code stands for; fallback when it says nothing
// more precise.
int reason_of(long os_code, int fallback);

// Blocks until handle (a port handle, pipe end or socket as the class holds
// it; socket says which) may have input, or ms milliseconds pass. A pass of
// a wait for input, which asks the channel itself between passes.
void wait_slice(void* handle, bool socket, int ms);
// Reads what the descriptor holds now into p, without waiting: the count,
// 0 when nothing is there or at the end, -1 when the platform has no such
// read (the caller then asks the channel).
long read_now(void* handle, bool socket, void* p, std::size_t n);
// Milliseconds of a steady clock.
long long now_ms();

// What a channel reads from, as the class holds it: a port handle, a
// socket, a pipe's read end, or the console (handle unused: the process's
// own input).
enum class end_type { port, socket, pipe, console };
struct source {
    void* handle;
    end_type type;
};
// One pass of a wait on several channels: blocks until one of the n
// sources may have input, or ms milliseconds pass (n 0: a plain pause), and
// sets woke[i] to 1 for each source that showed input or an end, 2 for one
// the platform cannot watch (the caller asks those channels every pass), 0
// for the others.
void wait_any(const source* sources, std::size_t n, int ms, unsigned char* woke);
// The bytes the system holds for reading on the source, -1 with the
// platform's code set when it cannot tell.
long input_queue(source s);
// True once the source's other side is gone and nothing is left to read:
// a pipe whose writer closed.
bool input_ended(source s);
// The bytes written to a port that have not left it yet; -1 when it cannot
// be told.
long output_queue(void* port);
// The break condition on the port (the line held at space) on or off.
bool set_break(void* port, bool on);

// Line control on an open port handle; false with the platform's code set.
bool set_flow(void* port, int flow);
bool set_line(void* port, bool dtr, bool on);
bool modem_lines(void* port, unsigned& bits);
// Space parity (the parity bit always 0) on the open port, over its other
// settings; false with the platform's code set. has_stick_parity says
// whether the platform can set it at all.
bool has_stick_parity();
bool set_space_parity(void* port);
// True once the port has hung up: the device went, or the far side of a
// pty closed. The carrier (DCD) plays no part: many lines never raise it.
bool hung_up(void* port);

// A stream socket of either family connected to host:port within ms (0: no
// limit), ending early once *abort is set. The socket as the class holds
// it, or 0 with reason and the platform's code set.
unsigned connect_to(const char* host, unsigned short port, int ms, const unsigned short* abort,
                    int& reason, long& os_code);
// A listening socket on address (null or "": every IPv4 interface; "::":
// both families) and port (0: a free one), non-blocking. 0 with the reason.
unsigned listen_on(const char* address, unsigned short port, int& reason, long& os_code);
// The port a socket is bound to; 0 when it cannot be told.
unsigned short bound_port(unsigned socket);
// "ADDRESS:PORT" of the socket's peer or its own end ("[V6]:PORT"); false
// when it has none or buf is too small.
bool address_text(unsigned socket, bool peer, char* buf, std::size_t size);
void close_socket(unsigned socket);

// A port name too long for the class's member resolved to the device it
// names (symbolic links followed), into out; false when it cannot be.
bool resolve_port_name(const char* name, char* out, std::size_t size);

}  // namespace capi
