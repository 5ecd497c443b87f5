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
 * On 32-bit Windows every function is __stdcall and exported by its plain
 * name (comlink_tcpip_create); elsewhere the platform's C convention (cdecl).
 *
 * comlink_set_abort may be called from any thread at any time, also while
 * another thread waits inside an operation of the same channel: a wait or
 * retry that Abort ends (see comlink.h and docs/library.md for each transport)
 * ends within a few milliseconds. Nothing else may run on one channel from
 * two threads at once.
 *
 * Types are those of the C++ classes: counts and yes/no results are
 * unsigned short (1 yes, 0 no), bytes unsigned char, the baud rate and socket
 * numbers unsigned int, pipe and port handles void* (a descriptor number held
 * in a void* on POSIX; (void*)-1 means none).
 */
#ifndef COMLINK_C_H
#define COMLINK_C_H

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

/* Every channel. */
COMLINK_C_FN(void) comlink_destroy(comlink_com* c);
COMLINK_C_FN(unsigned short) comlink_bytes_ready(comlink_com* c);
COMLINK_C_FN(void) comlink_buffer_byte(comlink_com* c, unsigned char byte);
COMLINK_C_FN(void)
comlink_buffer_bytes(comlink_com* c, const unsigned char* data, unsigned short count);
COMLINK_C_FN(unsigned short) comlink_carrier(comlink_com* c);
COMLINK_C_FN(void) comlink_clear_outbound(comlink_com* c);
COMLINK_C_FN(void) comlink_clear_inbound(comlink_com* c);
COMLINK_C_FN(unsigned char) comlink_read_byte(comlink_com* c);
COMLINK_C_FN(unsigned short)
comlink_read_bytes(comlink_com* c, unsigned char* data, unsigned short count);
COMLINK_C_FN(void) comlink_send_byte(comlink_com* c, unsigned char byte);
COMLINK_C_FN(void)
comlink_send_bytes(comlink_com* c, const unsigned char* data, unsigned short count);
COMLINK_C_FN(void) comlink_unbuffer_bytes(comlink_com* c);
COMLINK_C_FN(unsigned short) comlink_get_abort(comlink_com* c);
COMLINK_C_FN(void) comlink_set_abort(comlink_com* c, unsigned short abort);
COMLINK_C_FN(unsigned short) comlink_get_inbound_count(comlink_com* c);
COMLINK_C_FN(unsigned short) comlink_get_outbound_count(comlink_com* c);

/* Serial port. The settings are read by initialize and set_parameters. */
COMLINK_C_FN(comlink_serial*) comlink_serial_create(void);
COMLINK_C_FN(void) comlink_serial_destroy(comlink_serial* s);
COMLINK_C_FN(comlink_com*) comlink_serial_com(comlink_serial* s);
COMLINK_C_FN(unsigned short) comlink_serial_initialize(comlink_serial* s);
COMLINK_C_FN(void)
comlink_serial_set_parameters(comlink_serial* s, unsigned int baud, unsigned short data_bits,
                              unsigned char parity, unsigned short stop_bits);
COMLINK_C_FN(void) comlink_serial_set_dtr(comlink_serial* s, unsigned short level);
COMLINK_C_FN(void) comlink_serial_set_rts(comlink_serial* s, unsigned short level);
/* The name is copied; 0 (nothing changed) when it has more than 31 characters. */
COMLINK_C_FN(unsigned short) comlink_serial_set_port_name(comlink_serial* s, const char* name);
COMLINK_C_FN(const char*) comlink_serial_get_port_name(comlink_serial* s);
COMLINK_C_FN(void) comlink_serial_set_baud(comlink_serial* s, unsigned int baud);
COMLINK_C_FN(unsigned int) comlink_serial_get_baud(comlink_serial* s);
COMLINK_C_FN(void) comlink_serial_set_data_bits(comlink_serial* s, unsigned short bits);
COMLINK_C_FN(unsigned short) comlink_serial_get_data_bits(comlink_serial* s);
COMLINK_C_FN(void) comlink_serial_set_stop_bits(comlink_serial* s, unsigned short bits);
COMLINK_C_FN(unsigned short) comlink_serial_get_stop_bits(comlink_serial* s);
COMLINK_C_FN(void) comlink_serial_set_parity(comlink_serial* s, unsigned char parity);
COMLINK_C_FN(unsigned char) comlink_serial_get_parity(comlink_serial* s);
COMLINK_C_FN(void*) comlink_serial_get_port_handle(comlink_serial* s);

/* One TCP connection. A socket set with set_data_socket or set_listen_socket
 * is closed by close_port and destroy; set 0 to let go of one without
 * closing it. */
COMLINK_C_FN(comlink_tcpip*) comlink_tcpip_create(void);
COMLINK_C_FN(void) comlink_tcpip_destroy(comlink_tcpip* t);
COMLINK_C_FN(comlink_com*) comlink_tcpip_com(comlink_tcpip* t);
COMLINK_C_FN(unsigned short)
comlink_tcpip_initialize(comlink_tcpip* t, unsigned short port, unsigned short socket);
COMLINK_C_FN(unsigned short)
comlink_tcpip_connect_server(comlink_tcpip* t, const char* host, unsigned short port);
COMLINK_C_FN(unsigned short) comlink_tcpip_wait_client(comlink_tcpip* t);
COMLINK_C_FN(void) comlink_tcpip_close_port(comlink_tcpip* t);
COMLINK_C_FN(const char*) comlink_tcpip_get_peer_address(comlink_tcpip* t);
COMLINK_C_FN(const char*) comlink_tcpip_get_peer_name(comlink_tcpip* t);
COMLINK_C_FN(const char*) comlink_tcpip_get_local_address(comlink_tcpip* t);
COMLINK_C_FN(unsigned int) comlink_tcpip_get_local_ip(comlink_tcpip* t);
COMLINK_C_FN(unsigned int) comlink_tcpip_get_data_socket(comlink_tcpip* t);
COMLINK_C_FN(void) comlink_tcpip_set_data_socket(comlink_tcpip* t, unsigned int socket);
COMLINK_C_FN(unsigned int) comlink_tcpip_get_listen_socket(comlink_tcpip* t);
COMLINK_C_FN(void) comlink_tcpip_set_listen_socket(comlink_tcpip* t, unsigned int socket);
COMLINK_C_FN(unsigned short) comlink_tcpip_get_connection_lost(comlink_tcpip* t);

/* Two anonymous pipes. A handle set here is closed by destroy; set (void*)-1
 * to let go of one without closing it (after closing it yourself, say). */
COMLINK_C_FN(comlink_pipe*) comlink_pipe_create(void);
COMLINK_C_FN(void) comlink_pipe_destroy(comlink_pipe* p);
COMLINK_C_FN(comlink_com*) comlink_pipe_com(comlink_pipe* p);
COMLINK_C_FN(unsigned short) comlink_pipe_initialize(comlink_pipe* p);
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
COMLINK_C_FN(unsigned short) comlink_stdio_initialize(comlink_stdio* c);

#ifdef __cplusplus
}
#endif

#undef COMLINK_C_FN
#endif
