/* A client of comlink_c.dll as an MSVC-ABI program sees it: built with clang
 * for i686-pc-windows-msvc and linked by lld-link against comlink_c.lib, with
 * no C runtime at all (its own entry point). Moves data over TCP (a server
 * and a client channel in this process) and over a pipe pair, and exits 0
 * when every check held; each failed check prints its line. */
#include "comlink_c.h"

/* Exercises the C interface over serial, TCP and pipe channels and counts what goes wrong. CHECK
   hands each expression to check, which adds a failure to the shared count and carries on, so one
   run can report several; start turns the count into the exit code. tcp and pipes each connect two
   channels and pass them to carries once per direction, which reuses the static out and in
   buffers. The loops that wait for the other side give up after 2000 passes. */
#define WINAPI __stdcall
typedef unsigned long DWORD;
__declspec(dllimport) void* WINAPI GetStdHandle(DWORD which);
__declspec(dllimport) int WINAPI
    WriteFile(void* h, const void* buf, DWORD n, DWORD* put, void* overlapped);
__declspec(dllimport) void WINAPI ExitProcess(unsigned code);
__declspec(dllimport) void WINAPI Sleep(DWORD ms);

/* Matches the Winsock IPv4 socket address field by field: 2 + 2 + 4 + 8 = 16 bytes, the length
   that tcp passes to getsockname. */
struct in_addr4 {
    unsigned short family;
    unsigned short port; /* network byte order */
    unsigned int addr;
    char zero[8];
};
__declspec(dllimport) int WINAPI getsockname(unsigned int s, struct in_addr4* a, int* len);

static int failures;

/* Measures the text itself because there is no strlen to link against, so the text must end in a
   zero byte. */
static void say(const char* text) {
    DWORD n = 0, put;
    while (text[n]) ++n;
    /* -11 is the Win32 number for the standard output handle. */
    WriteFile(GetStdHandle((DWORD)-11), text, n, &put, 0);
}

static void check(int ok, const char* what) {
    if (ok) return;
    ++failures;
    say("FAILED: ");
    say(what);
    say("\r\n");
}
/* #x turns the tested expression into the text that a failure prints. */
#define CHECK(x) check((x) != 0, #x)

static unsigned char out[3000], in[3000];

/* Sends the pattern from a to b, queued and direct, and reads it back. */
static int carries(comlink_com* a, comlink_com* b) {
    unsigned i, got = 0, pass;
    /* Gives 1, 8, 15 and so on, wrapping from 253 at index 36 to 4 at index 37. As 7 is odd, the
       values repeat only every 256 bytes, so a lost or swapped byte shows up. */
    for (i = 0; i < sizeof out; ++i) out[i] = (unsigned char)(i * 7 + 1);
    comlink_buffer_bytes(a, out, 1000);
    /* The queue has to go out before the direct send, as the reader compares by position and
       expects these 1000 bytes ahead of the other 2000. */
    comlink_unbuffer_bytes(a);
    comlink_send_bytes(a, out + 1000, 2000);
    for (pass = 0; got < sizeof in && pass < 2000; ++pass) {
        unsigned short n;
        if (!comlink_bytes_ready(b)) {
            Sleep(1);
            continue;
        }
        /* A read may bring only part of the data, so the limit is the room left: with 1000 bytes
           in, at most 2000 more are asked for and the buffer can't overflow. */
        n = comlink_read_bytes(b, in + got, (unsigned short)(sizeof in - got));
        got += n;
    }
    if (got != sizeof in) return 0;
    for (i = 0; i < sizeof in; ++i)
        if (in[i] != out[i]) return 0;
    return 1;
}

static void tcp(void) {
    comlink_tcpip* server = comlink_tcpip_create();
    comlink_tcpip* client = comlink_tcpip_create();
    struct in_addr4 a;
    int len = sizeof a;
    unsigned short port, accepted = 0, pass;
    CHECK(comlink_tcpip_initialize(server, 0, 0) == 1);
    CHECK(getsockname(comlink_tcpip_get_listen_socket(server), &a, &len) == 0);
    /* Swaps the two bytes by hand. Port 8080 (0x1F90) is read here as 0x901F; the shifts give 0x90
       and 0x901F00, and the cast keeps 0x1F90. */
    port = (unsigned short)((a.port >> 8) | (a.port << 8));
    CHECK(comlink_tcpip_connect_server(client, "127.0.0.1", port) == 1);
    /* The accept is polled: zero means no client yet, and each such pass sleeps 1 ms. */
    for (pass = 0; !accepted && pass < 2000; ++pass) {
        accepted = comlink_tcpip_wait_client(server);
        if (!accepted) Sleep(1);
    }
    CHECK(accepted != 0);
    CHECK(comlink_tcpip_get_data_socket(server) == accepted);
    CHECK(comlink_tcpip_get_peer_address(server)[0] == '1'); /* 127.0.0.1 */
    CHECK(carries(comlink_tcpip_com(client), comlink_tcpip_com(server)));
    CHECK(carries(comlink_tcpip_com(server), comlink_tcpip_com(client)));
    CHECK(comlink_carrier(comlink_tcpip_com(client)) == 1);
    comlink_tcpip_destroy(client);
    /* With the client gone, the server is asked for bytes on each pass until its carrier drops;
       only then is the lost connection checked. */
    for (pass = 0; comlink_carrier(comlink_tcpip_com(server)) && pass < 2000; ++pass) {
        comlink_bytes_ready(comlink_tcpip_com(server));
        Sleep(1);
    }
    CHECK(comlink_tcpip_get_connection_lost(server) == 1);
    /* Releases the server through its channel pointer instead of comlink_tcpip_destroy, so only
       one of the two may be called. */
    comlink_destroy(comlink_tcpip_com(server));
}

static void pipes(void) {
    comlink_pipe* a = comlink_pipe_create();
    comlink_pipe* b = comlink_pipe_create();
    comlink_com* ca = comlink_pipe_com(a);
    CHECK(comlink_pipe_initialize(a) == 1);
    CHECK(comlink_pipe_connect_server(b, comlink_pipe_get_peer_read_handle(a),
                                      comlink_pipe_get_peer_write_handle(a)) == 1);
    CHECK(carries(ca, comlink_pipe_com(b)));
    CHECK(carries(comlink_pipe_com(b), ca));
    /* Abort set: nothing is queued. */
    comlink_set_abort(ca, 1);
    comlink_buffer_bytes(ca, out, 10);
    CHECK(comlink_get_outbound_count(ca) == 0);
    comlink_set_abort(ca, 0);
    comlink_buffer_byte(ca, 'x');
    CHECK(comlink_get_outbound_count(ca) == 1);
    comlink_unbuffer_bytes(ca);
    /* Also proves that the ten bytes refused under abort never left: the first of them is out[0],
       which is 1, and would be read before the 'x'. */
    CHECK(comlink_read_byte(comlink_pipe_com(b)) == 'x');
    /* b only borrowed a's far ends. */
    comlink_pipe_set_read_handle(b, (void*)-1);
    comlink_pipe_set_write_handle(b, (void*)-1);
    /* b goes first, with both handles already set to -1, so that a can still close its own far
       ends afterwards. */
    comlink_pipe_destroy(b);
    comlink_pipe_destroy(a);
}

/* The additions of the interface: reasons, a listener on an address, a
 * connect with a limit, a wait for input, counts of size_t. */
static void additions(void) {
    comlink_tcpip* server = comlink_tcpip_create();
    comlink_tcpip* client = comlink_tcpip_create();
    comlink_com* c = comlink_tcpip_com(client);
    char text[48];
    unsigned short port, accepted = 0, pass;
    const char* v = comlink_version();
    CHECK(v[0] == COMLINK_VERSION_STRING[0] && v[1] == '.');
    CHECK(comlink_tcpip_listen(server, "127.0.0.1", 0) == 1);
    port = comlink_tcpip_bound_port(server);
    CHECK(comlink_tcpip_connect(client, "127.0.0.1", port, 2000) == 1);
    for (pass = 0; !accepted && pass < 2000; ++pass)
        if (!(accepted = comlink_tcpip_wait_client(server))) Sleep(1);
    CHECK(comlink_tcpip_peer_text(server, text, sizeof text) == 1 && text[0] == '1');
    /* Nothing has been sent to the client yet, so this wait must run out; the send below makes the
       next one succeed. */
    CHECK(comlink_wait_input(c, 20) == 0 && comlink_last_error(c) == COMLINK_TIMED_OUT);
    CHECK(comlink_send(comlink_tcpip_com(server), out, sizeof out) == sizeof out);
    CHECK(comlink_wait_input(c, 2000) == 1);
    comlink_tcpip_destroy(client);
    comlink_tcpip_destroy(server);
    client = comlink_tcpip_create();
    /* The server that listened on this port was destroyed above, so a fresh client must be
       refused. The pointer c belonged to the old client and can't be used from here on. */
    CHECK(comlink_tcpip_connect(client, "127.0.0.1", port, 2000) == 0);
    CHECK(comlink_last_error(comlink_tcpip_com(client)) == COMLINK_REFUSED);
    CHECK(comlink_last_os_error(comlink_tcpip_com(client)) == 10061); /* WSAECONNREFUSED */
    comlink_tcpip_destroy(client);
}

/* Being the entry point without a C runtime, it has no caller to return to and must end in
   ExitProcess. */
void start(void) {
    comlink_serial* s = comlink_serial_create();
    CHECK(comlink_serial_set_port_name(s, "COM9") == 1);
    CHECK(comlink_serial_get_port_name(s)[3] == '9');
    /* Read before anything sets a baud rate, so this pins the default. */
    CHECK(comlink_serial_get_baud(s) == 19200);
    CHECK(comlink_serial_set_port_name(s, "COM99") == 1);
    CHECK(comlink_serial_initialize(s) == 0); /* no such port */
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_NOT_FOUND);
    CHECK(comlink_serial_set_parity(s, 'Q') == 0);
    /* The bad parity must replace the reason left by the failed open just before. */
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_BAD_SETTING);
    comlink_serial_destroy(s);
    additions();
    CHECK(comlink_bytes_ready(0) == 0);
    tcp();
    pipes();
    say(failures ? "msvc client: failed\r\n" : "msvc client: ok\r\n");
    ExitProcess(failures ? 1 : 0);
}
