/* The C interface from a C program (built as C99, so the header is plain C):
 * null handles, the settings, Abort stored by another thread while a read
 * waits, and data over a pipe pair. Prints each failed check; exits 0 when
 * all held. */
#define _GNU_SOURCE /* ptsname_r */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "comlink_c.h"

#if defined(_WIN32)
#include <winsock.h>
typedef HANDLE thread_t;
static DWORD WINAPI reader_main(void* arg);
static void start_thread(thread_t* t, void* arg) {
    *t = CreateThread(0, 0, reader_main, arg, 0, 0);
}
static void join_thread(thread_t t) { WaitForSingleObject(t, INFINITE); }
static DWORD WINAPI big_reader_main(void* arg);
static void start_big_reader(thread_t* t, void* arg) {
    *t = CreateThread(0, 0, big_reader_main, arg, 0, 0);
}
static void start_thread_fn(thread_t* t, LPTHREAD_START_ROUTINE fn, void* arg) {
    *t = CreateThread(0, 0, fn, arg, 0, 0);
}
static void pause_ms(unsigned ms) { Sleep(ms); }
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
typedef pthread_t thread_t;
static void* reader_main(void* arg);
static void start_thread(thread_t* t, void* arg) { pthread_create(t, 0, reader_main, arg); }
static void join_thread(thread_t t) { pthread_join(t, 0); }
static void* big_reader_main(void* arg);
static void start_big_reader(thread_t* t, void* arg) { pthread_create(t, 0, big_reader_main, arg); }
static void start_thread_fn(thread_t* t, void* (*fn)(void*), void* arg) {
    pthread_create(t, 0, fn, arg);
}
static void pause_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, 0);
}
#endif

static int failures;
#define CHECK(x)   \
    ((x) ? (void)0 \
         : (void)(++failures, fprintf(stderr, "%s:%d: FAILED: %s\n", __FILE__, __LINE__, #x)))

static void null_handles(void) {
    unsigned char b[4];
    comlink_set_abort(0, 1);
    comlink_send_bytes(0, b, 4);
    comlink_buffer_bytes(0, b, 4);
    comlink_destroy(0);
    comlink_serial_destroy(0);
    comlink_tcpip_destroy(0);
    comlink_pipe_destroy(0);
    comlink_stdio_destroy(0);
    CHECK(comlink_get_abort(0) == 0);
    CHECK(comlink_read_bytes(0, b, 4) == 0);
    CHECK(comlink_carrier(0) == 0);
    CHECK(comlink_serial_com(0) == 0);
    CHECK(comlink_serial_set_port_name(0, "COM1") == 0);
    CHECK(comlink_tcpip_connect_server(0, "127.0.0.1", 1) == 0);
    CHECK(comlink_tcpip_get_peer_address(0) == 0);
    CHECK(comlink_pipe_initialize(0) == 0);
    CHECK(comlink_stdio_initialize(0) == 0);
}

static void serial_settings(void) {
    static const char* names[] = {"", "COM1", "/dev/ttyUSB0", "1234567890123456789012345678901"};
    char longer[33];
    unsigned i;
    comlink_serial* s = comlink_serial_create();
    CHECK(strcmp(comlink_serial_get_port_name(s), "COM2") == 0);
    CHECK(comlink_serial_get_baud(s) == 19200);
    CHECK(comlink_serial_get_data_bits(s) == 8);
    CHECK(comlink_serial_get_parity(s) == 'N');
    CHECK(comlink_serial_get_stop_bits(s) == 1);
    CHECK(comlink_serial_get_port_handle(s) == (void*)-1);
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        CHECK(comlink_serial_set_port_name(s, names[i]) == 1);
        CHECK(strcmp(comlink_serial_get_port_name(s), names[i]) == 0);
    }
    memset(longer, 'x', 32);
    longer[32] = 0;
    /* 32 characters do not fit, and name no device whose path would: the
     * channel is left with no name at all, never the one before. */
    CHECK(comlink_serial_set_port_name(s, longer) == 0);
    CHECK(strcmp(comlink_serial_get_port_name(s), "") == 0);
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_NAME_TOO_LONG);
    CHECK(comlink_serial_initialize(s) == 0);
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_BAD_SETTING);
#if defined(_WIN32)
    CHECK(comlink_serial_set_port_name(s, "COM99") == 1);
#else
    CHECK(comlink_serial_set_port_name(s, "/dev/no-such-port") == 1);
#endif
    CHECK(comlink_serial_initialize(s) == 0);
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_NOT_FOUND);
    CHECK(comlink_last_os_error(comlink_serial_com(s)) != 0);
    CHECK(comlink_serial_set_port_name(s, names[3]) == 1);
    CHECK(comlink_serial_set_baud(s, 115200) == 1);
    CHECK(comlink_serial_set_data_bits(s, 7) == 1);
    CHECK(comlink_serial_set_parity(s, 'E') == 1);
    CHECK(comlink_serial_set_stop_bits(s, 2) == 1);
    /* Values no line can have are refused and change nothing. */
    CHECK(comlink_serial_set_baud(s, 0) == 0);
    CHECK(comlink_serial_set_data_bits(s, 9) == 0);
    CHECK(comlink_serial_set_parity(s, 'X') == 0);
    CHECK(comlink_serial_set_parity(s, 0) == 0);
    CHECK(comlink_serial_set_stop_bits(s, 3) == 0);
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_BAD_SETTING);
    CHECK(comlink_last_os_error(comlink_serial_com(s)) == 0);
    CHECK(comlink_serial_set_parameters(s, 9600, 4, 'N', 1) == 0);
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_BAD_SETTING);
    CHECK(comlink_serial_set_parameters(s, 9600, 8, 'N', 1) == 0); /* valid, but not open */
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_NOT_OPEN);
    CHECK(comlink_serial_set_flow(s, COMLINK_FLOW_NONE) == 0);
    CHECK(comlink_serial_set_flow(s, 7) == 0);
    CHECK(comlink_last_error(comlink_serial_com(s)) == COMLINK_BAD_SETTING);
    CHECK(comlink_serial_set_parameters(s, 115200, 7, 'E', 2) == 0);
    CHECK(comlink_serial_get_baud(s) == 115200);
    CHECK(comlink_serial_get_data_bits(s) == 7);
    CHECK(comlink_serial_get_parity(s) == 'E');
    CHECK(comlink_serial_get_stop_bits(s) == 2);
    /* Not open: nothing goes out, and the queue keeps what it took. */
    comlink_buffer_bytes(comlink_serial_com(s), (const unsigned char*)"abc", 3);
    CHECK(comlink_get_outbound_count(comlink_serial_com(s)) == 3);
    comlink_destroy(comlink_serial_com(s));
}

struct reader {
    comlink_com* c;
    volatile int done;
    unsigned char got;
};

#if defined(_WIN32)
static DWORD WINAPI reader_main(void* arg) {
#else
static void* reader_main(void* arg) {
#endif
    struct reader* r = (struct reader*)arg;
    r->got = comlink_read_byte(r->c);
    __atomic_store_n(&r->done, 1, __ATOMIC_SEQ_CST);
    return 0;
}

static unsigned short listen_port(comlink_tcpip* t) {
    struct sockaddr_in a;
#if defined(_WIN32)
    int len = sizeof a;
#else
    socklen_t len = sizeof a;
#endif
    memset(&a, 0, sizeof a);
    getsockname((int)comlink_tcpip_get_listen_socket(t), (struct sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

/* A read on an idle connection waits until another thread sets Abort. */
static void abort_from_another_thread(void) {
    comlink_tcpip* server = comlink_tcpip_create();
    comlink_tcpip* client = comlink_tcpip_create();
    struct reader r;
    thread_t t;
    int i;
    unsigned short accepted = 0;
    CHECK(comlink_tcpip_initialize(server, 0, 0) == 1);
    CHECK(comlink_tcpip_connect_server(client, "127.0.0.1", listen_port(server)) == 1);
    for (i = 0; i < 2000 && !accepted; ++i)
        if (!(accepted = comlink_tcpip_wait_client(server))) pause_ms(1);
    CHECK(accepted != 0);
    r.c = comlink_tcpip_com(client);
    r.done = 0;
    r.got = 1;
    start_thread(&t, &r);
    pause_ms(50);
    CHECK(!__atomic_load_n(&r.done, __ATOMIC_SEQ_CST)); /* still waiting */
    comlink_set_abort(r.c, 1);
    for (i = 0; i < 5000 && !__atomic_load_n(&r.done, __ATOMIC_SEQ_CST); ++i) pause_ms(1);
    CHECK(__atomic_load_n(&r.done, __ATOMIC_SEQ_CST));
    if (!r.done) return; /* the thread is stuck: leave everything to the exit */
    join_thread(t);
    CHECK(r.got == 0);
    CHECK(comlink_get_abort(r.c) == 1);
    comlink_set_abort(r.c, 0);
    comlink_send_byte(comlink_tcpip_com(server), 'z');
    CHECK(comlink_read_byte(r.c) == 'z');
    comlink_tcpip_destroy(client);
    comlink_tcpip_destroy(server);
}

static void pipe_pair(void) {
    comlink_pipe* a = comlink_pipe_create();
    comlink_pipe* b = comlink_pipe_create();
    unsigned char buf[300], back[300];
    unsigned i, got = 0;
    for (i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i * 13);
    CHECK(comlink_pipe_initialize(a) == 1);
    CHECK(comlink_pipe_connect_server(b, comlink_pipe_get_peer_read_handle(a),
                                      comlink_pipe_get_peer_write_handle(a)) == 1);
    CHECK(comlink_pipe_get_read_handle(b) == comlink_pipe_get_peer_read_handle(a));
    comlink_buffer_bytes(comlink_pipe_com(a), buf, sizeof buf); /* two flushes, 44 queued */
    CHECK(comlink_get_outbound_count(comlink_pipe_com(a)) == 44);
    comlink_unbuffer_bytes(comlink_pipe_com(a));
    while (got < sizeof back && comlink_bytes_ready(comlink_pipe_com(b)))
        got += comlink_read_bytes(comlink_pipe_com(b), back + got,
                                  (unsigned short)(sizeof back - got));
    CHECK(got == sizeof back && memcmp(buf, back, sizeof buf) == 0);
    comlink_pipe_set_read_handle(b, (void*)-1); /* a owns them */
    comlink_pipe_set_write_handle(b, (void*)-1);
    comlink_pipe_destroy(b);
    comlink_pipe_destroy(a);
}

/* Counts past 16 bits: 70000 bytes go whole through a pipe pair, read by
 * another thread (a pipe holds less than that). */
static unsigned char big[70000], big_back[70000];
struct big_reader {
    comlink_com* c;
    size_t got;
};
#if defined(_WIN32)
static DWORD WINAPI big_reader_main(void* arg) {
#else
static void* big_reader_main(void* arg) {
#endif
    struct big_reader* r = (struct big_reader*)arg;
    int spins = 0;
    while (r->got < sizeof big_back && spins++ < 20000)
        if (comlink_wait_input(r->c, 100))
            r->got += comlink_read(r->c, big_back + r->got, sizeof big_back - r->got);
    return 0;
}

static void large_counts(void) {
    comlink_pipe* a = comlink_pipe_create();
    comlink_pipe* b = comlink_pipe_create();
    struct big_reader r;
    size_t i;
    thread_t t;
    for (i = 0; i < sizeof big; ++i) big[i] = (unsigned char)(i * 7 + (i >> 8));
    CHECK(comlink_pipe_initialize(a) == 1);
    CHECK(comlink_pipe_connect_server(b, comlink_pipe_get_peer_read_handle(a),
                                      comlink_pipe_get_peer_write_handle(a)) == 1);
    r.c = comlink_pipe_com(b);
    r.got = 0;
    start_big_reader(&t, &r);
    CHECK(comlink_send(comlink_pipe_com(a), big, sizeof big) == sizeof big);
    join_thread(t);
    CHECK(r.got == sizeof big_back && memcmp(big, big_back, sizeof big) == 0);
    comlink_pipe_set_read_handle(b, (void*)-1);
    comlink_pipe_set_write_handle(b, (void*)-1);
    comlink_pipe_destroy(b);
    comlink_pipe_destroy(a);
}

/* A wait for input ends at its limit, at once on data, and on Abort. */
static void waits_and_connections(void) {
    comlink_tcpip* server = comlink_tcpip_create();
    comlink_tcpip* client = comlink_tcpip_create();
    comlink_tcpip* other = comlink_tcpip_create();
    comlink_com* c = comlink_tcpip_com(client);
    char text[64];
    unsigned short port, accepted = 0;
    int i;
    CHECK(comlink_wait_input(c, 10) == 0);
    CHECK(comlink_last_error(c) == COMLINK_NOT_OPEN);
    CHECK(comlink_tcpip_listen(server, "127.0.0.1", 0) == 1);
    port = comlink_tcpip_bound_port(server);
    CHECK(port != 0);
    CHECK(comlink_tcpip_listen(other, "127.0.0.1", port) == 0); /* taken */
    CHECK(comlink_last_error(comlink_tcpip_com(other)) == COMLINK_ADDRESS_IN_USE);
    CHECK(comlink_tcpip_listen(other, "no.such.address", 0) == 0);
    CHECK(comlink_last_error(comlink_tcpip_com(other)) == COMLINK_BAD_SETTING);
    CHECK(comlink_tcpip_connect(client, "127.0.0.1", port, 2000) == 1);
    for (i = 0; i < 2000 && !accepted; ++i)
        if (!(accepted = comlink_tcpip_wait_client(server))) pause_ms(1);
    CHECK(accepted != 0);
    CHECK(comlink_tcpip_peer_text(server, text, sizeof text) == 1);
    CHECK(strncmp(text, "127.0.0.1:", 10) == 0);
    CHECK(comlink_tcpip_local_text(client, text, sizeof text) == 1);
    CHECK(comlink_tcpip_peer_text(client, text, 4) == 0); /* too small */
    CHECK(comlink_wait_input(c, 30) == 0);
    CHECK(comlink_last_error(c) == COMLINK_TIMED_OUT);
    comlink_send_byte(comlink_tcpip_com(server), 'q');
    CHECK(comlink_wait_input(c, 5000) == 1);
    CHECK(comlink_read_byte(c) == 'q');
    comlink_set_abort(c, 1);
    CHECK(comlink_wait_input(c, 5000) == 0);
    CHECK(comlink_last_error(c) == COMLINK_ABORTED);
    comlink_set_abort(c, 0);
    comlink_tcpip_close_port(server); /* the listener and the accepted caller */
    /* Refused: nobody listens on the port any more. */
    CHECK(comlink_tcpip_connect(other, "127.0.0.1", port, 2000) == 0);
    CHECK(comlink_last_error(comlink_tcpip_com(other)) == COMLINK_REFUSED);
    CHECK(comlink_tcpip_connect(other, "no-such-host.invalid", 1, 2000) == 0);
    CHECK(comlink_last_error(comlink_tcpip_com(other)) == COMLINK_NAME_NOT_FOUND);
    CHECK(strcmp(comlink_error_text(COMLINK_REFUSED), "the connection was refused") == 0);
    CHECK(comlink_error_text(12345) != 0);
    comlink_tcpip_destroy(other);
    comlink_tcpip_destroy(client);
    comlink_tcpip_destroy(server);
}

/* One thread reads while another sends, on one TCP channel: the pairing
 * comlink_c.h allows. The peer echoes what it gets. */
struct duplex {
    comlink_com* c;
    size_t got;
};
#if defined(_WIN32)
static DWORD WINAPI duplex_reader(void* arg) {
#else
static void* duplex_reader(void* arg) {
#endif
    struct duplex* d = (struct duplex*)arg;
    int spins = 0;
    while (d->got < sizeof big_back && spins++ < 20000)
        if (comlink_wait_input(d->c, 100))
            d->got += comlink_read(d->c, big_back + d->got, sizeof big_back - d->got);
    return 0;
}

static void reader_and_sender_threads(void) {
    comlink_tcpip* server = comlink_tcpip_create();
    comlink_tcpip* client = comlink_tcpip_create();
    comlink_com* s = comlink_tcpip_com(server);
    struct duplex d;
    unsigned char buf[4096];
    size_t echoed = 0, i;
    unsigned short accepted = 0;
    int spins = 0;
    thread_t t;
    for (i = 0; i < sizeof big; ++i) big[i] = (unsigned char)(i * 11 + 5);
    CHECK(comlink_tcpip_listen(server, "127.0.0.1", 0) == 1);
    CHECK(comlink_tcpip_connect(client, "127.0.0.1", comlink_tcpip_bound_port(server), 2000) == 1);
    for (i = 0; i < 2000 && !accepted; ++i)
        if (!(accepted = comlink_tcpip_wait_client(server))) pause_ms(1);
    CHECK(accepted != 0);
    d.c = comlink_tcpip_com(client);
    d.got = 0;
    start_thread_fn(&t, duplex_reader, &d);
    /* This thread sends on the client while the other reads it; the
     * server side echoes from here too, between the sends. */
    for (i = 0; i < sizeof big; i += 7000) {
        CHECK(comlink_send(d.c, big + i, 7000) == 7000);
        while (echoed < i + 7000 && spins++ < 20000) {
            size_t k;
            if (!comlink_wait_input(s, 100)) continue;
            k = comlink_read(s, buf, sizeof buf);
            CHECK(comlink_send(s, buf, k) == k);
            echoed += k;
        }
    }
    join_thread(t);
    CHECK(d.got == sizeof big && memcmp(big, big_back, sizeof big) == 0);
    comlink_tcpip_destroy(client);
    comlink_tcpip_destroy(server);
}

/* A call on a channel that is not open fails with COMLINK_NOT_OPEN whatever
 * the count, for every kind of channel and every call that moves bytes. */
static comlink_com* unopened(int kind) {
    switch (kind) {
        case 0: return comlink_serial_com(comlink_serial_create());
        case 1: return comlink_tcpip_com(comlink_tcpip_create());
        default: return comlink_pipe_com(comlink_pipe_create());
    }
}
static void not_open_whatever_the_count(void) {
    static const size_t counts[] = {1, 16, 65535, 65536, 70000, (size_t)-1 / 2, (size_t)-1};
    unsigned char b[16];
    int kind, call;
    size_t i;
    memset(b, 0, sizeof b);
    for (kind = 0; kind < 3; ++kind)
        for (call = 0; call < 3; ++call)
            for (i = 0; i < sizeof counts / sizeof counts[0]; ++i) {
                comlink_com* c = unopened(kind);
                size_t n = 1;
                switch (call) {
                    case 0: n = comlink_send(c, b, counts[i]); break;
                    case 1: n = comlink_buffer(c, b, counts[i]); break;
                    default: n = comlink_read(c, b, counts[i] < sizeof b ? counts[i] : sizeof b);
                }
                if (n != 0 || comlink_last_error(c) != COMLINK_NOT_OPEN)
                    fprintf(stderr, "kind %d call %d count %lu: %lu, reason %d\n", kind, call,
                            (unsigned long)counts[i], (unsigned long)n, comlink_last_error(c));
                CHECK(n == 0 && comlink_last_error(c) == COMLINK_NOT_OPEN);
                comlink_destroy(c);
            }
}

/* Reads what c has, up to n bytes, within about limit_ms. */
static size_t read_for(comlink_com* c, unsigned char* to, size_t n, unsigned limit_ms) {
    size_t got = 0;
    unsigned waited = 0;
    while (got < n && waited < limit_ms) {
        size_t k = comlink_read(c, to + got, n - got);
        got += k;
        if (!k) {
            pause_ms(2);
            waited += 2;
        }
    }
    return got;
}

/* The far side of the line under test: a pty's master on POSIX, the other
 * COM port of a pair under Windows. */
struct far_end {
#if defined(_WIN32)
    comlink_serial* port;
#else
    int master;
#endif
};
static int far_write(struct far_end* f, const unsigned char* p, size_t n) {
#if defined(_WIN32)
    return comlink_send(comlink_serial_com(f->port), p, n) == n;
#else
    return write(f->master, p, n) == (ssize_t)n;
#endif
}
static size_t far_read(struct far_end* f, unsigned char* to, size_t n) {
#if defined(_WIN32)
    return read_for(comlink_serial_com(f->port), to, n, 5000);
#else
    size_t got = 0;
    while (got < n) {
        struct pollfd p;
        ssize_t r;
        p.fd = f->master;
        p.events = POLLIN;
        if (poll(&p, 1, 5000) <= 0) break;
        r = read(f->master, to + got, n - got);
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
#endif
}

/* Opens the line under test and its far side; 0 when the platform has none
 * to offer (no pty, or no COM ports mapped). */
static int open_line(comlink_serial* s, struct far_end* f) {
#if defined(_WIN32)
    const char* a = getenv("COMLINK_TEST_COM_A");
    const char* b = getenv("COMLINK_TEST_COM_B");
    if (!a || !b) return 0;
    f->port = comlink_serial_create();
    CHECK(comlink_serial_set_port_name(f->port, b) == 1);
    if (!comlink_serial_initialize(f->port)) return 0;
    CHECK(comlink_serial_set_port_name(s, a) == 1);
#else
    char name[128];
    f->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (f->master < 0 || grantpt(f->master) || unlockpt(f->master) ||
        ptsname_r(f->master, name, sizeof name))
        return 0;
    CHECK(comlink_serial_set_port_name(s, name) == 1);
#endif
    CHECK(comlink_serial_initialize(s) == 1);
    CHECK(comlink_serial_set_flow(s, COMLINK_FLOW_NONE) == 1);
    return 1;
}
static void close_far(struct far_end* f) {
#if defined(_WIN32)
    comlink_serial_destroy(f->port);
#else
    close(f->master);
#endif
}

/* A serial line whose DCD reads off (a three-wire cable, most USB adapters,
 * every COM port under wine; on Linux this runs once more with an ioctl
 * interposer that says so, COMLINK_TEST_DCD set) sends, queues, waits and
 * reads as any line does. It ends when the far side hangs up. */
static void serial_without_carrier(void) {
    comlink_serial* s = comlink_serial_create();
    comlink_com* c = comlink_serial_com(s);
    struct far_end f;
    unsigned char out[3000], in[3000];
    size_t i;
    if (!open_line(s, &f)) {
        fprintf(stderr, "c_test: no serial line to test on\n");
        comlink_serial_destroy(s);
        return;
    }
    if (getenv("COMLINK_TEST_DCD")) CHECK(comlink_carrier(c) == 0);
    for (i = 0; i < sizeof out; ++i) out[i] = (unsigned char)(i * 31 + 7);
    CHECK(comlink_send(c, out, sizeof out) == sizeof out);
    CHECK(comlink_last_error(c) == COMLINK_OK);
    CHECK(far_read(&f, in, sizeof out) == sizeof out && memcmp(in, out, sizeof out) == 0);
    CHECK(comlink_buffer(c, out, 200) == 200);
    comlink_unbuffer_bytes(c);
    CHECK(comlink_get_outbound_count(c) == 0);
    CHECK(far_read(&f, in, 200) == 200 && memcmp(in, out, 200) == 0);
    /* A wait on a silent line lasts its time. */
    CHECK(comlink_wait_input(c, 60) == 0);
    CHECK(comlink_last_error(c) == COMLINK_TIMED_OUT);
    CHECK(far_write(&f, (const unsigned char*)"back", 4));
    CHECK(comlink_wait_input(c, 5000) == 1);
    CHECK(read_for(c, in, 4, 5000) == 4 && memcmp(in, "back", 4) == 0);
#if !defined(_WIN32)
    /* The far side goes: that ends the line. */
    close_far(&f);
    CHECK(comlink_wait_input(c, 5000) == 0);
    CHECK(comlink_last_error(c) == COMLINK_ENDED);
    CHECK(comlink_send(c, out, 10) == 0);
    CHECK(comlink_last_error(c) == COMLINK_ENDED);
#else
    close_far(&f);
#endif
    comlink_serial_destroy(s);
}

/* Parity letters in either case reach the line; mark and space show on a
 * pty as stick parity (it clears PARENB but keeps CMSPAR and PARODD). */
static void parity_letters(void) {
    static const struct {
        unsigned char letter;
        int stick, odd;
    } cases[] = {{'S', 1, 0}, {'n', 0, 0}, {'s', 1, 0}, {'M', 1, 1}, {'m', 1, 1}, {'N', 0, 0}};
    comlink_serial* s = comlink_serial_create();
    struct far_end f;
    size_t i;
    if (!open_line(s, &f)) {
        comlink_serial_destroy(s);
        return;
    }
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        unsigned char upper = (unsigned char)(cases[i].letter & ~0x20);
        CHECK(comlink_serial_set_parameters(s, 9600, 8, cases[i].letter, 1) == 1);
        CHECK(comlink_serial_get_parity(s) == upper);
#if !defined(_WIN32) && defined(CMSPAR)
        {
            struct termios t;
            CHECK(tcgetattr(f.master, &t) == 0);
            CHECK(!(t.c_cflag & CMSPAR) == !cases[i].stick);
            CHECK(!(t.c_cflag & PARODD) == !cases[i].odd);
        }
#endif
    }
    /* Initialize applies what set_parity stored, in either case. */
    CHECK(comlink_serial_set_parity(s, 's') == 1);
    CHECK(comlink_serial_get_parity(s) == 'S');
    CHECK(comlink_serial_initialize(s) == 1);
#if !defined(_WIN32) && defined(CMSPAR)
    {
        struct termios t;
        CHECK(tcgetattr(f.master, &t) == 0);
        CHECK((t.c_cflag & (CMSPAR | PARODD)) == CMSPAR);
    }
#endif
    close_far(&f);
    comlink_serial_destroy(s);
}

/* Windows' tick counts in steps of up to 16 ms: a lower bound on a wait
 * allows one step. */
#if defined(_WIN32)
#define TICK_MS 16
#else
#define TICK_MS 0
#endif
static long long clock_ms(void) {
#if defined(_WIN32)
    return (long long)GetTickCount();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
#endif
}

/* Another thread, after a pause: sets Abort on a channel, or sends a byte. */
struct later {
    comlink_com* c;
    int send; /* 0: Abort */
};
#if defined(_WIN32)
static DWORD WINAPI later_main(void* arg) {
#else
static void* later_main(void* arg) {
#endif
    struct later* l = (struct later*)arg;
    pause_ms(50);
    if (l->send)
        comlink_send_byte(l->c, 'L');
    else
        comlink_set_abort(l->c, 1);
    return 0;
}

/* Polls comlink_input_waiting until it tells want, within about 5 s. */
static long input_settles(comlink_com* c, long want) {
    long n = -1;
    int i;
    for (i = 0; i < 2500 && (n = comlink_input_waiting(c)) != want; ++i) pause_ms(2);
    return n;
}

/* One wait on a TCP connection and a pipe: it ends at its limit, at once on
 * data in either, on bytes a channel read ahead that its socket no longer
 * shows, on Abort from another thread, and fails naming the channel that
 * is not open or was lost. */
static void wait_on_several(void) {
    comlink_tcpip* server = comlink_tcpip_create();
    comlink_tcpip* client = comlink_tcpip_create();
    comlink_tcpip* idle = comlink_tcpip_create();
    comlink_pipe* a = comlink_pipe_create();
    comlink_pipe* b = comlink_pipe_create();
    comlink_com* s = comlink_tcpip_com(server);
    comlink_com* ch[3];
    unsigned char ready[3], buf[200];
    unsigned short accepted = 0;
    long long t0;
    struct later l;
    thread_t t;
    int i;
    CHECK(comlink_tcpip_listen(server, "127.0.0.1", 0) == 1);
    CHECK(comlink_tcpip_connect(client, "127.0.0.1", comlink_tcpip_bound_port(server), 2000) == 1);
    for (i = 0; i < 2000 && !accepted; ++i)
        if (!(accepted = comlink_tcpip_wait_client(server))) pause_ms(1);
    CHECK(accepted != 0);
    CHECK(comlink_pipe_initialize(a) == 1);
    CHECK(comlink_pipe_connect_server(b, comlink_pipe_get_peer_read_handle(a),
                                      comlink_pipe_get_peer_write_handle(a)) == 1);
    ch[0] = comlink_tcpip_com(client);
    ch[1] = comlink_pipe_com(b);
    ch[2] = comlink_tcpip_com(idle);

    CHECK(comlink_wait(ch, 0, ready, 1000) == 0);
    CHECK(comlink_wait(ch, 2, ready, 0) == 0); /* only looks */
    t0 = clock_ms();
    CHECK(comlink_wait(ch, 2, ready, 60) == 0);
    CHECK(clock_ms() - t0 >= 60 - TICK_MS);
    CHECK(ready[0] == 0 && ready[1] == 0);

    comlink_send_byte(comlink_pipe_com(a), 'p');
    CHECK(comlink_wait(ch, 2, ready, 5000) == 1);
    CHECK(ready[0] == 0 && ready[1] == 1);
    CHECK(comlink_input_waiting(ch[1]) == 1);
    CHECK(comlink_read(ch[1], buf, sizeof buf) == 1 && buf[0] == 'p');

    /* All 100 bytes in the socket, then one read takes them into the
     * channel: the socket shows nothing, the channel holds 99. */
    for (i = 0; i < 100; ++i) buf[i] = (unsigned char)i;
    CHECK(comlink_send(s, buf, 100) == 100);
    CHECK(input_settles(ch[0], 100) == 100);
    CHECK(comlink_read_byte(ch[0]) == 0);
    CHECK(comlink_get_inbound_count(ch[0]) == 99);
    CHECK(comlink_wait(ch, 2, ready, 0) == 1);
    CHECK(ready[0] == 1 && ready[1] == 0);
    CHECK(comlink_input_waiting(ch[0]) == 99);
    CHECK(comlink_read(ch[0], buf, 99) == 99 && buf[0] == 1 && buf[98] == 99);
    CHECK(comlink_input_waiting(ch[0]) == 0);

    /* No limit: data that another thread sends ends it, and so does Abort. */
    l.c = s;
    l.send = 1;
    start_thread_fn(&t, later_main, &l);
    CHECK(comlink_wait(ch, 2, ready, -1) == 1 && ready[0] == 1);
    join_thread(t);
    CHECK(comlink_read_byte(ch[0]) == 'L');
    for (i = 0; i < 2; ++i) {
        l.c = ch[i];
        l.send = 0;
        start_thread_fn(&t, later_main, &l);
        t0 = clock_ms();
        CHECK(comlink_wait(ch, 2, ready, 20000) == -1);
        CHECK(clock_ms() - t0 < 10000);
        join_thread(t);
        CHECK(ready[i] == 1 && ready[1 - i] == 0);
        CHECK(comlink_last_error(ch[i]) == COMLINK_ABORTED);
        comlink_set_abort(ch[i], 0);
    }

    /* A channel that is not open, and one whose connection went. */
    CHECK(comlink_wait(ch, 3, ready, 1000) == -1);
    CHECK(ready[0] == 0 && ready[1] == 0 && ready[2] == 1);
    CHECK(comlink_last_error(ch[2]) == COMLINK_NOT_OPEN);
    CHECK(comlink_input_waiting(ch[2]) == -1 && comlink_output_waiting(ch[2]) == -1);
    comlink_tcpip_close_port(server);
    CHECK(comlink_wait(ch, 2, ready, 5000) == -1);
    CHECK(ready[0] == 1 && ready[1] == 0);
    CHECK(comlink_last_error(ch[0]) == COMLINK_RESET);
    CHECK(comlink_wait(0, 2, ready, 0) == -1);
    CHECK(comlink_wait(ch, 2, 0, 0) == -1);
    CHECK(comlink_last_error(ch[0]) == COMLINK_BAD_ARGUMENT);

    comlink_pipe_set_read_handle(b, (void*)-1); /* a owns them */
    comlink_pipe_set_write_handle(b, (void*)-1);
    comlink_pipe_destroy(b);
    comlink_pipe_destroy(a);
    comlink_tcpip_destroy(idle);
    comlink_tcpip_destroy(client);
    comlink_tcpip_destroy(server);
}

/* A serial line among the channels of a wait, and its line control: break
 * for a time and on/off, drain, and the counts of what waits either way. */
static void serial_wait_and_line_control(void) {
    comlink_serial* s = comlink_serial_create();
    comlink_serial* closed = comlink_serial_create();
    comlink_pipe* p = comlink_pipe_create();
    comlink_com* c = comlink_serial_com(s);
    comlink_com* ch[2];
    struct far_end f;
    struct later l;
    unsigned char out[300], in[300], ready[2];
    long long t0;
    thread_t t;
    size_t i;
    if (!open_line(s, &f)) {
        comlink_serial_destroy(s);
        comlink_serial_destroy(closed);
        comlink_pipe_destroy(p);
        return;
    }
    CHECK(comlink_pipe_initialize(p) == 1);
    ch[0] = comlink_pipe_com(p);
    ch[1] = c;
    CHECK(comlink_wait(ch, 2, ready, 30) == 0);
    CHECK(far_write(&f, (const unsigned char*)"w", 1));
    CHECK(comlink_wait(ch, 2, ready, 5000) == 1 && ready[0] == 0 && ready[1] == 1);
    CHECK(read_for(c, in, 1, 5000) == 1 && in[0] == 'w');

    CHECK(comlink_serial_set_break(s, 1) == 1);
    CHECK(comlink_serial_set_break(s, 0) == 1);
    CHECK(comlink_serial_set_break(s, 2) == 0);
    CHECK(comlink_last_error(c) == COMLINK_BAD_SETTING);
    t0 = clock_ms();
    CHECK(comlink_serial_break(s, 60) == 1);
    CHECK(clock_ms() - t0 >= 60 - TICK_MS);
    l.c = c;
    l.send = 0;
    start_thread_fn(&t, later_main, &l);
    t0 = clock_ms();
    CHECK(comlink_serial_break(s, 20000) == 0); /* Abort ends it early */
    CHECK(clock_ms() - t0 < 10000);
    join_thread(t);
    CHECK(comlink_last_error(c) == COMLINK_ABORTED);
    comlink_set_abort(c, 0);

    /* Queued bytes count as waiting to go; drain sends them. */
    for (i = 0; i < sizeof out; ++i) out[i] = (unsigned char)(i * 5 + 1);
    CHECK(comlink_buffer(c, out, 100) == 100);
    CHECK(comlink_output_waiting(c) >= 100);
    CHECK(comlink_drain(c, 5000) == 1);
    CHECK(comlink_get_outbound_count(c) == 0);
    CHECK(far_read(&f, in, 100) == 100 && memcmp(in, out, 100) == 0);
    CHECK(comlink_output_waiting(c) == 0);

    /* What came counts, before the channel reads it ahead and after. */
    CHECK(comlink_input_waiting(c) == 0);
    CHECK(far_write(&f, out, sizeof out));
    CHECK(input_settles(c, (long)sizeof out) == (long)sizeof out);
    CHECK(comlink_bytes_ready(c) == 1);
    CHECK(comlink_input_waiting(c) == (long)sizeof out);
    CHECK(comlink_read(c, in, sizeof out) == sizeof out && memcmp(in, out, sizeof out) == 0);

    CHECK(comlink_serial_break(closed, 10) == 0);
    CHECK(comlink_last_error(comlink_serial_com(closed)) == COMLINK_NOT_OPEN);
    CHECK(comlink_serial_set_break(closed, 1) == 0);
    CHECK(comlink_drain(comlink_serial_com(closed), 10) == 0);
    CHECK(comlink_last_error(comlink_serial_com(closed)) == COMLINK_NOT_OPEN);
    CHECK(comlink_input_waiting(comlink_serial_com(closed)) == -1);
    close_far(&f);
    comlink_pipe_destroy(p);
    comlink_serial_destroy(closed);
    comlink_serial_destroy(s);
}

/* The machine's ports: a list that can be freed, every string there. */
static void port_list(void) {
    comlink_port* list = 0;
    int n = comlink_ports(&list), i;
    CHECK(n >= 0);
    CHECK(list != 0);
    for (i = 0; i < n; ++i) {
        fprintf(stderr, "c_test: port %s: %s\n", list[i].name, list[i].description);
        CHECK(list[i].name && list[i].name[0]);
        CHECK(list[i].by_id && list[i].description && list[i].manufacturer);
        CHECK(list[i].product && list[i].serial_number);
        CHECK((list[i].usb_vid < 0) == (list[i].usb_pid < 0));
    }
    if (getenv("COMLINK_TEST_COM_A")) { /* the pair that scripts/test-windows maps */
        int seen = 0;
        for (i = 0; i < n; ++i)
            seen += strcmp(list[i].name, getenv("COMLINK_TEST_COM_A")) == 0 ||
                    strcmp(list[i].name, getenv("COMLINK_TEST_COM_B")) == 0;
        CHECK(seen == 2);
    }
    comlink_ports_free(list);
    comlink_ports_free(0);
    CHECK(comlink_ports(0) == -1);
}

int main(int argc, char** argv) {
#if defined(_WIN32)
    WSADATA d;
    WSAStartup(0x0101, &d);
#endif
    if (argc > 1 && strcmp(argv[1], "serial") == 0) {
        serial_without_carrier();
        fprintf(stderr, failures ? "c_test: %d failed\n" : "c_test: ok\n", failures);
        return failures ? 1 : 0;
    }
    CHECK(strcmp(comlink_version(), COMLINK_VERSION_STRING) == 0);
    null_handles();
    serial_settings();
    abort_from_another_thread();
    pipe_pair();
    large_counts();
    waits_and_connections();
    reader_and_sender_threads();
    not_open_whatever_the_count();
    serial_without_carrier();
    parity_letters();
    wait_on_several();
    serial_wait_and_line_control();
    port_list();
    fprintf(stderr, failures ? "c_test: %d failed\n" : "c_test: ok\n", failures);
    return failures ? 1 : 0;
}
