/* comlink_c: the comlink channels for C and for any language that can call C
 * functions (Python ctypes, FreePascal, Delphi, Visual Basic, C compilers of
 * any ABI). It wraps the five C++ classes of comlink.h one for one.
 *
 * Each channel is an opaque handle made by its class's create function and
 * freed by its destroy function (or by comlink_destroy on its comlink_com
 * view). The operations that every channel shares take the comlink_com view
 * of a handle (comlink_serial_com, comlink_tcpip_com, ...), so code written
 * against comlink_com works on every transport. Every function accepts a
 * null handle: it then does nothing and answers 0 (or a null pointer).
 *
 * The handle is the C++ object itself: a C++ program may hand its own
 * TSerial, TTcpip, TPipe or TStdio to these functions, cast to the handle
 * type (the comlink_com view is its TCom part), for the reasons and time
 * limits that the classes do not give (docs/library.md).
 *
 * On 32-bit Windows every function is __stdcall and exported by its plain
 * name (comlink_tcpip_create); elsewhere the platform's C convention (cdecl).
 *
 * Threads. On one channel, one thread may read (comlink_read,
 * comlink_read_bytes, comlink_read_byte, comlink_bytes_ready,
 * comlink_wait_input, comlink_wait, comlink_input_waiting) while one other
 * thread sends (comlink_send, comlink_send_bytes, comlink_send_byte,
 * comlink_buffer, comlink_buffer_bytes, comlink_buffer_byte,
 * comlink_unbuffer_bytes, comlink_drain, comlink_output_waiting).
 * comlink_set_abort and comlink_get_abort may be called from any thread at
 * any time, also while another thread waits inside an operation of the same
 * channel: a wait or retry that Abort ends (see comlink.h and
 * docs/library.md for each transport) ends within a few milliseconds.
 * Anything else on one channel (set-up, settings, the counts, close,
 * destroy, two readers or two senders at once) needs the caller's own lock.
 * Different channels are independent, and comlink_last_error may be asked
 * from any thread.
 *
 * Types are those of the C++ classes: counts and yes/no results are
 * unsigned short (1 yes, 0 no), bytes unsigned char, the baud rate and socket
 * numbers unsigned int, pipe and port handles void* (a descriptor number held
 * in a void* on POSIX; (void*)-1 means none).
 */
#ifndef COMLINK_C_H
#define COMLINK_C_H

#include <stddef.h>

/* The version of these headers; comlink_version() gives the library's. The
 * same numbers as comlink.h's (the build holds the two together). */
#ifndef COMLINK_VERSION_MAJOR
#define COMLINK_VERSION_MAJOR 0
#define COMLINK_VERSION_MINOR 2
#define COMLINK_VERSION_PATCH 0
#define COMLINK_VERSION_STRING "0.2.0"
#endif

#if defined(_WIN32)
#define COMLINK_C_CALL __stdcall
#if defined(COMLINK_C_BUILD)
#define COMLINK_C_API
#else
#define COMLINK_C_API __declspec(dllimport)
#endif
#else
#define COMLINK_C_CALL
#define COMLINK_C_API __attribute__((visibility("default")))
#endif

#define COMLINK_C_FN(type) COMLINK_C_API type COMLINK_C_CALL

#ifdef __cplusplus
extern "C" {
#endif

typedef struct comlink_com comlink_com; /* any channel */
typedef struct comlink_serial comlink_serial;
typedef struct comlink_tcpip comlink_tcpip;
typedef struct comlink_pipe comlink_pipe;
typedef struct comlink_stdio comlink_stdio;

/* Why a call failed: comlink_last_error(ch) gives the reason of the last
 * call on ch that failed (calls that succeed leave it as it was), and
 * comlink_last_os_error(ch) the platform's own code beside it (errno on
 * POSIX, GetLastError or WSAGetLastError on Windows; 0 when the reason is
 * the interface's own, such as a bad setting). The numbers are stable. */
enum comlink_error {
    COMLINK_OK = 0,
    COMLINK_NOT_FOUND = 1,       /* no such device or port */
    COMLINK_BUSY = 2,            /* the port is held by another process */
    COMLINK_ACCESS_DENIED = 3,   /* no permission to open it */
    COMLINK_REFUSED = 4,         /* nobody listens on that address and port */
    COMLINK_RESET = 5,           /* the connection was reset or lost */
    COMLINK_TIMED_OUT = 6,       /* the time limit passed */
    COMLINK_UNREACHABLE = 7,     /* no route to the host or its network */
    COMLINK_NAME_NOT_FOUND = 8,  /* the host name does not resolve */
    COMLINK_BAD_SETTING = 9,     /* a value the line or call cannot take */
    COMLINK_NAME_TOO_LONG = 10,  /* a port name longer than the class holds */
    COMLINK_NOT_OPEN = 11,       /* the channel is not open */
    COMLINK_ABORTED = 12,        /* Abort was set */
    COMLINK_ENDED = 13,          /* the other side ended the stream */
    COMLINK_ADDRESS_IN_USE = 14, /* the port to listen on is taken */
    COMLINK_NOT_A_PORT = 15,     /* the device is not a serial port */
    COMLINK_NO_MEMORY = 16,
    COMLINK_BAD_ARGUMENT = 17, /* a null pointer where one is needed */
    COMLINK_FAILED = 99        /* any other failure: see the platform's code */
};
/* The reason of the last failed call on c (COMLINK_OK when none failed). */
COMLINK_C_FN(int) comlink_last_error(comlink_com* c);
/* The platform's code that came with it. */
COMLINK_C_FN(long) comlink_last_os_error(comlink_com* c);
/* One line of English for a reason ("the port is held by another process");
 * never null. */
COMLINK_C_FN(const char*) comlink_error_text(int code);
/* The library's version, "MAJOR.MINOR.PATCH". */
COMLINK_C_FN(const char*) comlink_version(void);

/* Every channel: the classes' own operations (comlink(3)), with their
 * 16-bit counts. */
/* Closes what the channel holds and frees it (any kind, by its view). */
COMLINK_C_FN(void) comlink_destroy(comlink_com* c);
/* 1 when a byte can be read now (it reads what has arrived, not waiting). */
COMLINK_C_FN(unsigned short) comlink_bytes_ready(comlink_com* c);
/* Queue bytes in the channel's 128-byte buffer, sending it whenever it
 * fills; nothing is queued while Abort is set. */
COMLINK_C_FN(void) comlink_buffer_byte(comlink_com* c, unsigned char byte);
COMLINK_C_FN(void)
comlink_buffer_bytes(comlink_com* c, const unsigned char* data, unsigned short count);
/* 0 once a connection is known lost (TCP), DCD for a serial port; 1 for
 * pipes and the console. */
COMLINK_C_FN(unsigned short) comlink_carrier(comlink_com* c);
/* Drop what is queued to go, and what has come and was not read. */
COMLINK_C_FN(void) comlink_clear_outbound(comlink_com* c);
COMLINK_C_FN(void) comlink_clear_inbound(comlink_com* c);
/* The next byte, waiting until one comes, Abort or a loss (0 then: ask
 * comlink_bytes_ready first where a 0 byte matters). */
COMLINK_C_FN(unsigned char) comlink_read_byte(comlink_com* c);
/* What has come, at most count bytes; waits for a first byte as
 * comlink_read_byte does (comlink_read never waits). */
COMLINK_C_FN(unsigned short)
comlink_read_bytes(comlink_com* c, unsigned char* data, unsigned short count);
/* Send at once, waiting for room in passes that read Abort; nothing is
 * dropped because the platform took less. No count comes back: see
 * comlink_send. */
COMLINK_C_FN(void) comlink_send_byte(comlink_com* c, unsigned char byte);
COMLINK_C_FN(void)
comlink_send_bytes(comlink_com* c, const unsigned char* data, unsigned short count);
/* Sends what is queued. */
COMLINK_C_FN(void) comlink_unbuffer_bytes(comlink_com* c);
/* Abort: nonzero ends every wait and retry of the channel within a few
 * milliseconds, from any thread (a pipe's bytes_ready clears it, and sets
 * it once the pipe is broken). */
COMLINK_C_FN(unsigned short) comlink_get_abort(comlink_com* c);
COMLINK_C_FN(void) comlink_set_abort(comlink_com* c, unsigned short abort);
/* How many bytes the channel holds that came, and that wait to go. */
COMLINK_C_FN(unsigned short) comlink_get_inbound_count(comlink_com* c);
COMLINK_C_FN(unsigned short) comlink_get_outbound_count(comlink_com* c);

/* Counts of any size. comlink_send sends all count bytes (in pieces that
 * the channel's 16-bit counts carry) and returns how many went: count, or
 * fewer when the channel lost its connection (COMLINK_RESET), the other side
 * ended (COMLINK_ENDED: a serial port that hung up, a pipe whose reader
 * went) or Abort was set (COMLINK_ABORTED) part way. A serial port's DCD
 * plays no part: many lines never raise it (comlink_carrier tells it).
 * comlink_buffer queues them the same way. comlink_read takes at most count
 * bytes of what has arrived, without waiting, and returns how many. On a
 * channel that is not open all three return 0 with COMLINK_NOT_OPEN,
 * whatever the count. */
COMLINK_C_FN(size_t) comlink_send(comlink_com* c, const unsigned char* data, size_t count);
COMLINK_C_FN(size_t) comlink_buffer(comlink_com* c, const unsigned char* data, size_t count);
COMLINK_C_FN(size_t) comlink_read(comlink_com* c, unsigned char* data, size_t count);
/* Waits at most ms milliseconds for input: 1 as soon as a byte can be read
 * (at once when one is there), 0 when the time is out (COMLINK_TIMED_OUT),
 * Abort (COMLINK_ABORTED) or a channel that is not open or lost its
 * connection (COMLINK_NOT_OPEN, COMLINK_RESET, COMLINK_ENDED). ms 0 only
 * looks. */
COMLINK_C_FN(unsigned short) comlink_wait_input(comlink_com* c, unsigned int ms);

/* Waits until any of count channels can be read, or timeout_ms
 * milliseconds pass (-1, or any negative: no limit; 0: only looks). A
 * channel that holds bytes it has read ahead counts as ready, though its
 * descriptor may show nothing more. Sets ready[i] to 1 or 0 for each and
 * returns how many are ready; 0 when the time is out (no count: 0 at once);
 * -1 when a channel is not open (COMLINK_NOT_OPEN), has lost its connection
 * or its other side ended (COMLINK_RESET, COMLINK_ENDED), or has Abort set
 * (COMLINK_ABORTED): ready then marks that channel alone, and
 * comlink_last_error on it tells which (a null pointer for channels or
 * among them: -1 and nothing marked; ready null: COMLINK_BAD_ARGUMENT on
 * the first channel). A channel that is lost but still holds bytes is
 * ready, to be read first. Abort on any of them ends the wait within a few
 * milliseconds. */
COMLINK_C_FN(int)
comlink_wait(comlink_com* const* channels, size_t count, unsigned char* ready, long timeout_ms);
/* Waits at most ms milliseconds until every byte sent has left: the
 * channel's queue (comlink_buffer) is sent first, as every send is, then a
 * serial port waits until its own buffer has gone out on the line (a pty
 * has none: at once); other channels are drained once the system took the
 * queue. 1 drained; 0 with COMLINK_TIMED_OUT, COMLINK_ABORTED,
 * COMLINK_NOT_OPEN or the line's end (COMLINK_ENDED, COMLINK_RESET). */
COMLINK_C_FN(unsigned short) comlink_drain(comlink_com* c, unsigned int ms);
/* Bytes sent but not yet gone out: the channel's queue, and for a serial
 * port what its own buffer still holds (TIOCOUTQ, cbOutQue). -1 when it
 * cannot be told (COMLINK_NOT_OPEN, or the platform's code). */
COMLINK_C_FN(long) comlink_output_waiting(comlink_com* c);
/* Bytes that can be read now without waiting: what the channel read ahead
 * and what the system holds for it (FIONREAD, cbInQue, PeekNamedPipe);
 * comlink_read of that many takes them all. The console counts 1 while a
 * key waits. -1 when it cannot be told (COMLINK_NOT_OPEN, or the platform's
 * code). */
COMLINK_C_FN(long) comlink_input_waiting(comlink_com* c);

/* The machine's serial ports. Strings are never null: "" when there is
 * nothing to tell. */
typedef struct comlink_port {
    const char* name;         /* what comlink_serial_set_port_name takes:
                                 "/dev/ttyUSB0", "COM3" */
    const char* by_id;        /* a stable name (/dev/serial/by-id/...) */
    const char* description;  /* the product, the UART, Windows' name */
    const char* manufacturer; /* as the USB device reports them */
    const char* product;
    const char* serial_number;
    int usb_vid; /* USB vendor and product ids; -1 when not a USB port */
    int usb_pid;
} comlink_port;
/* Lists them, sorted by name (numbers in numeric order): the count (0 or
 * more) with *list set to an array of that many, to be freed with
 * comlink_ports_free; -1 when the platform's list cannot be read. Linux
 * reads sysfs, Windows SetupAPI (or, where it lists none, as under wine,
 * the COMn names the system knows). Ports that a driver offers with no
 * hardware behind them (legacy ttyS ports without a UART) are left out. */
COMLINK_C_FN(int) comlink_ports(comlink_port** list);
COMLINK_C_FN(void) comlink_ports_free(comlink_port* list);

/* Serial port. The settings are read by initialize and set_parameters.
 * initialize fails with COMLINK_NOT_FOUND, COMLINK_BUSY (another process
 * holds it; on Windows a held port may show as COMLINK_ACCESS_DENIED),
 * COMLINK_ACCESS_DENIED, COMLINK_NOT_A_PORT or COMLINK_BAD_SETTING (a name
 * refused before, which leaves the channel unable to open anything). The
 * setters of a value return 0 with COMLINK_BAD_SETTING for a value no line
 * can have (a baud rate of 0, data bits outside 5 to 8, a parity letter
 * other than N, E, O, M or S, stop bits other than 1 or 2), and change
 * nothing then. Parity letters are taken in either case and kept in upper
 * case; M (mark) and S (space) are refused the same way on a platform that
 * cannot set them. */
/* A closed port named "COM2" at 19200 8N1; null when out of memory. */
COMLINK_C_FN(comlink_serial*) comlink_serial_create(void);
COMLINK_C_FN(void) comlink_serial_destroy(comlink_serial* s);
COMLINK_C_FN(comlink_com*) comlink_serial_com(comlink_serial* s);
/* Opens the named port for this process alone with the settings (an open
 * one is closed first); 1 when it did. */
COMLINK_C_FN(unsigned short) comlink_serial_initialize(comlink_serial* s);
/* Applies the four settings to the open port (and keeps them for the next
 * initialize); 0 with COMLINK_BAD_SETTING for a value no line can have, or
 * COMLINK_NOT_OPEN. */
COMLINK_C_FN(unsigned short)
comlink_serial_set_parameters(comlink_serial* s, unsigned int baud, unsigned short data_bits,
                              unsigned char parity, unsigned short stop_bits);
/* DTR and RTS on (level 1) or off (0); 0 when the port cannot set them (a
 * pty has no modem lines), with the platform's code. */
COMLINK_C_FN(unsigned short) comlink_serial_set_dtr(comlink_serial* s, unsigned short level);
COMLINK_C_FN(unsigned short) comlink_serial_set_rts(comlink_serial* s, unsigned short level);
/* A break: the line held at space for ms milliseconds, then idle again; 1
 * when done, 0 with COMLINK_NOT_OPEN, COMLINK_ABORTED (Abort ended it early;
 * the line is idle again) or the platform's code. */
COMLINK_C_FN(unsigned short) comlink_serial_break(comlink_serial* s, unsigned int ms);
/* The break condition on (1) or off (0), for as long as the caller likes. */
COMLINK_C_FN(unsigned short) comlink_serial_set_break(comlink_serial* s, unsigned short on);
/* Flow control of the open port: COMLINK_FLOW_NONE (a three-wire cable),
 * COMLINK_FLOW_RTSCTS or COMLINK_FLOW_XONXOFF; the port keeps the class's
 * default until this is called, and what this sets across
 * comlink_serial_set_parameters. */
enum comlink_flow { COMLINK_FLOW_NONE = 0, COMLINK_FLOW_RTSCTS = 1, COMLINK_FLOW_XONXOFF = 2 };
COMLINK_C_FN(unsigned short) comlink_serial_set_flow(comlink_serial* s, int flow);
/* The modem lines as bits (COMLINK_CTS | COMLINK_DSR | COMLINK_RI |
 * COMLINK_DCD) into *lines; 0 when the port cannot tell them. */
enum comlink_modem { COMLINK_CTS = 1, COMLINK_DSR = 2, COMLINK_RI = 4, COMLINK_DCD = 8 };
COMLINK_C_FN(unsigned short) comlink_serial_modem_lines(comlink_serial* s, unsigned int* lines);
/* The name is copied. A name of 32 characters or more does not fit the
 * class's member: on POSIX it is resolved through its symbolic links (as
 * /dev/serial/by-id/... names are) and the device it names is taken; when
 * that does not fit either, 0 with COMLINK_NAME_TOO_LONG, and the channel
 * then has no name at all, so that initialize opens nothing rather than
 * the port of the name before. */
COMLINK_C_FN(unsigned short) comlink_serial_set_port_name(comlink_serial* s, const char* name);
COMLINK_C_FN(const char*) comlink_serial_get_port_name(comlink_serial* s);
/* The settings that initialize reads; set_parameters changes the open
 * line. */
COMLINK_C_FN(unsigned short) comlink_serial_set_baud(comlink_serial* s, unsigned int baud);
COMLINK_C_FN(unsigned int) comlink_serial_get_baud(comlink_serial* s);
COMLINK_C_FN(unsigned short) comlink_serial_set_data_bits(comlink_serial* s, unsigned short bits);
COMLINK_C_FN(unsigned short) comlink_serial_get_data_bits(comlink_serial* s);
COMLINK_C_FN(unsigned short) comlink_serial_set_stop_bits(comlink_serial* s, unsigned short bits);
COMLINK_C_FN(unsigned short) comlink_serial_get_stop_bits(comlink_serial* s);
COMLINK_C_FN(unsigned short) comlink_serial_set_parity(comlink_serial* s, unsigned char parity);
COMLINK_C_FN(unsigned char) comlink_serial_get_parity(comlink_serial* s);
/* The open descriptor (POSIX, as a void*) or HANDLE; (void*)-1 when closed. */
COMLINK_C_FN(void*) comlink_serial_get_port_handle(comlink_serial* s);

/* One TCP connection. A socket set with set_data_socket or set_listen_socket
 * is closed by close_port and destroy; set 0 to let go of one without
 * closing it. */
COMLINK_C_FN(comlink_tcpip*) comlink_tcpip_create(void);
COMLINK_C_FN(void) comlink_tcpip_destroy(comlink_tcpip* t);
COMLINK_C_FN(comlink_com*) comlink_tcpip_com(comlink_tcpip* t);
/* socket 0: listens on every IPv4 interface at port (0: a free one) for
 * one client; otherwise adopts the connected socket. 1 when it did. */
COMLINK_C_FN(unsigned short)
comlink_tcpip_initialize(comlink_tcpip* t, unsigned short port, unsigned short socket);
/* The class's connect: an IPv4 address or a name, waiting as the system
 * does (comlink_tcpip_connect has a limit and IPv6). A lost connection
 * stays lost on this object: connect again with a new one. */
COMLINK_C_FN(unsigned short)
comlink_tcpip_connect_server(comlink_tcpip* t, const char* host, unsigned short port);
/* Takes a waiting client, if there is one: its socket (nonzero), or 0.
 * It lets go of the earlier client without closing it, and drops what
 * that client left in the channel. */
COMLINK_C_FN(unsigned short) comlink_tcpip_wait_client(comlink_tcpip* t);
/* Closes the connection and the listener. */
COMLINK_C_FN(void) comlink_tcpip_close_port(comlink_tcpip* t);
/* The members: PeerAddress and LocalAddress are IPv4 text (see
 * comlink_tcpip_peer_text for either family), the sockets as numbers (0:
 * none), ConnectionLost 1 once the connection is lost. */
COMLINK_C_FN(const char*) comlink_tcpip_get_peer_address(comlink_tcpip* t);
COMLINK_C_FN(const char*) comlink_tcpip_get_peer_name(comlink_tcpip* t);
COMLINK_C_FN(const char*) comlink_tcpip_get_local_address(comlink_tcpip* t);
COMLINK_C_FN(unsigned int) comlink_tcpip_get_local_ip(comlink_tcpip* t);
COMLINK_C_FN(unsigned int) comlink_tcpip_get_data_socket(comlink_tcpip* t);
COMLINK_C_FN(void) comlink_tcpip_set_data_socket(comlink_tcpip* t, unsigned int socket);
COMLINK_C_FN(unsigned int) comlink_tcpip_get_listen_socket(comlink_tcpip* t);
COMLINK_C_FN(void) comlink_tcpip_set_listen_socket(comlink_tcpip* t, unsigned int socket);
COMLINK_C_FN(unsigned short) comlink_tcpip_get_connection_lost(comlink_tcpip* t);
/* A client connection to host (a name, an IPv4 or an IPv6 address; every
 * address of a name is tried in turn) within ms milliseconds (0: no limit
 * but Abort's). 0 with COMLINK_NAME_NOT_FOUND, COMLINK_REFUSED,
 * COMLINK_UNREACHABLE, COMLINK_TIMED_OUT or COMLINK_ABORTED. */
COMLINK_C_FN(unsigned short)
comlink_tcpip_connect(comlink_tcpip* t, const char* host, unsigned short port, unsigned int ms);
/* A single-client server on address (null or "": every IPv4 interface; an
 * IPv4 or IPv6 address, "::" for both families) and port (0: a free one,
 * which comlink_tcpip_bound_port tells); then comlink_tcpip_wait_client. 0
 * with COMLINK_ADDRESS_IN_USE, COMLINK_BAD_SETTING (no such address here)
 * or COMLINK_ACCESS_DENIED. */
COMLINK_C_FN(unsigned short)
comlink_tcpip_listen(comlink_tcpip* t, const char* address, unsigned short port);
COMLINK_C_FN(unsigned short) comlink_tcpip_bound_port(comlink_tcpip* t);
/* The peer's address, or the connection's own end, as "ADDRESS:PORT" (an
 * IPv6 address in brackets) into buf of size bytes; 0 when there is no
 * connection or buf is too small (48 bytes always do). */
COMLINK_C_FN(unsigned short) comlink_tcpip_peer_text(comlink_tcpip* t, char* buf, size_t size);
COMLINK_C_FN(unsigned short) comlink_tcpip_local_text(comlink_tcpip* t, char* buf, size_t size);

/* Two anonymous pipes. A handle set here is closed by destroy; set (void*)-1
 * to let go of one without closing it (after closing it yourself, say). */
COMLINK_C_FN(comlink_pipe*) comlink_pipe_create(void);
COMLINK_C_FN(void) comlink_pipe_destroy(comlink_pipe* p);
COMLINK_C_FN(comlink_com*) comlink_pipe_com(comlink_pipe* p);
/* Makes both pipes, all four ends inheritable: the peer handles are the
 * other process's. 1 when it did. */
COMLINK_C_FN(unsigned short) comlink_pipe_initialize(comlink_pipe* p);
/* The other process's side: adopts the two ends it was handed. */
COMLINK_C_FN(unsigned short)
comlink_pipe_connect_server(comlink_pipe* p, void* read_handle, void* write_handle);
COMLINK_C_FN(void*) comlink_pipe_get_peer_read_handle(comlink_pipe* p);
COMLINK_C_FN(void) comlink_pipe_set_peer_read_handle(comlink_pipe* p, void* h);
COMLINK_C_FN(void*) comlink_pipe_get_peer_write_handle(comlink_pipe* p);
COMLINK_C_FN(void) comlink_pipe_set_peer_write_handle(comlink_pipe* p, void* h);
COMLINK_C_FN(void*) comlink_pipe_get_read_handle(comlink_pipe* p);
COMLINK_C_FN(void) comlink_pipe_set_read_handle(comlink_pipe* p, void* h);
COMLINK_C_FN(void*) comlink_pipe_get_write_handle(comlink_pipe* p);
COMLINK_C_FN(void) comlink_pipe_set_write_handle(comlink_pipe* p, void* h);

/* The process's console. */
COMLINK_C_FN(comlink_stdio*) comlink_stdio_create(void);
COMLINK_C_FN(void) comlink_stdio_destroy(comlink_stdio* c);
COMLINK_C_FN(comlink_com*) comlink_stdio_com(comlink_stdio* c);
/* Takes the keyboard (its keys as they come) and standard output; every
 * console channel of a process shares them. 1 when it did. */
COMLINK_C_FN(unsigned short) comlink_stdio_initialize(comlink_stdio* c);

#ifdef __cplusplus
}
#endif

#undef COMLINK_C_FN
#endif
