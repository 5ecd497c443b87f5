// The C functions over the five classes. A handle is the object itself: the
// C types are never completed, only cast back to their class.
#include "comlink_c.h"

#include <comlink.h>

#include <new>

namespace {

TCom* of(comlink_com* c) { return reinterpret_cast<TCom*>(c); }
TSerial* of(comlink_serial* s) { return reinterpret_cast<TSerial*>(s); }
TTcpip* of(comlink_tcpip* t) { return reinterpret_cast<TTcpip*>(t); }
TPipe* of(comlink_pipe* p) { return reinterpret_cast<TPipe*>(p); }
TStdio* of(comlink_stdio* c) { return reinterpret_cast<TStdio*>(c); }

comlink_com* view(TCom* c) { return reinterpret_cast<comlink_com*>(c); }

// The channels read Abort with relaxed atomic loads on every pass of their
// waits, so a store from another thread needs no lock.
unsigned short load(const unsigned short& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void store(unsigned short& v, unsigned short x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

template <class C, class H>
H* create() {
    return reinterpret_cast<H*>(new (std::nothrow) C);
}

}  // namespace

#define FN(type) extern "C" type COMLINK_C_CALL

// Every channel.
FN(void) comlink_destroy(comlink_com* c) { delete of(c); }
FN(unsigned short) comlink_bytes_ready(comlink_com* c) { return c ? of(c)->BytesReady() : 0; }
FN(void) comlink_buffer_byte(comlink_com* c, unsigned char byte) {
    if (c) of(c)->BufferByte(byte);
}
FN(void) comlink_buffer_bytes(comlink_com* c, const unsigned char* data, unsigned short count) {
    if (c && (data || count == 0)) of(c)->BufferBytes(const_cast<unsigned char*>(data), count);
}
FN(unsigned short) comlink_carrier(comlink_com* c) { return c ? of(c)->Carrier() : 0; }
FN(void) comlink_clear_outbound(comlink_com* c) {
    if (c) of(c)->ClearOutbound();
}
FN(void) comlink_clear_inbound(comlink_com* c) {
    if (c) of(c)->ClearInbound();
}
FN(unsigned char) comlink_read_byte(comlink_com* c) { return c ? of(c)->ReadByte() : 0; }
FN(unsigned short) comlink_read_bytes(comlink_com* c, unsigned char* data, unsigned short count) {
    return c && (data || count == 0) ? of(c)->ReadBytes(data, count) : 0;
}
FN(void) comlink_send_byte(comlink_com* c, unsigned char byte) {
    if (c) of(c)->SendByte(byte);
}
FN(void) comlink_send_bytes(comlink_com* c, const unsigned char* data, unsigned short count) {
    if (c && (data || count == 0)) of(c)->SendBytes(const_cast<unsigned char*>(data), count);
}
FN(void) comlink_unbuffer_bytes(comlink_com* c) {
    if (c) of(c)->UnbufferBytes();
}
FN(unsigned short) comlink_get_abort(comlink_com* c) { return c ? load(of(c)->Abort) : 0; }
FN(void) comlink_set_abort(comlink_com* c, unsigned short abort) {
    if (c) store(of(c)->Abort, abort);
}
FN(unsigned short) comlink_get_inbound_count(comlink_com* c) { return c ? of(c)->InboundCount : 0; }
FN(unsigned short) comlink_get_outbound_count(comlink_com* c) {
    return c ? of(c)->OutboundCount : 0;
}

// Serial port.
FN(comlink_serial*) comlink_serial_create(void) { return create<TSerial, comlink_serial>(); }
FN(void) comlink_serial_destroy(comlink_serial* s) { delete of(s); }
FN(comlink_com*) comlink_serial_com(comlink_serial* s) { return s ? view(of(s)) : nullptr; }
FN(unsigned short) comlink_serial_initialize(comlink_serial* s) {
    return s ? of(s)->Initialize() : 0;
}
FN(void)
comlink_serial_set_parameters(comlink_serial* s, unsigned int baud, unsigned short data_bits,
                              unsigned char parity, unsigned short stop_bits) {
    if (s) of(s)->SetParameters(baud, data_bits, parity, stop_bits);
}
FN(void) comlink_serial_set_dtr(comlink_serial* s, unsigned short level) {
    if (s) of(s)->SetDTR(level);
}
FN(void) comlink_serial_set_rts(comlink_serial* s, unsigned short level) {
    if (s) of(s)->SetRTS(level);
}
FN(unsigned short) comlink_serial_set_port_name(comlink_serial* s, const char* name) {
    if (!s || !name) return 0;
    char* to = of(s)->PortName;
    const unsigned size = sizeof of(s)->PortName;
    unsigned n = 0;
    while (n < size && name[n]) ++n;
    if (n == size) return 0;  // it and its terminator would not fit
    for (unsigned i = 0; i <= n; ++i) to[i] = name[i];
    return 1;
}
FN(const char*) comlink_serial_get_port_name(comlink_serial* s) {
    return s ? of(s)->PortName : nullptr;
}
FN(void) comlink_serial_set_baud(comlink_serial* s, unsigned int baud) {
    if (s) of(s)->Baud = baud;
}
FN(unsigned int) comlink_serial_get_baud(comlink_serial* s) { return s ? of(s)->Baud : 0; }
FN(void) comlink_serial_set_data_bits(comlink_serial* s, unsigned short bits) {
    if (s) of(s)->DataBits = bits;
}
FN(unsigned short) comlink_serial_get_data_bits(comlink_serial* s) {
    return s ? of(s)->DataBits : 0;
}
FN(void) comlink_serial_set_stop_bits(comlink_serial* s, unsigned short bits) {
    if (s) of(s)->StopBits = bits;
}
FN(unsigned short) comlink_serial_get_stop_bits(comlink_serial* s) {
    return s ? of(s)->StopBits : 0;
}
FN(void) comlink_serial_set_parity(comlink_serial* s, unsigned char parity) {
    if (s) of(s)->Parity = parity;
}
FN(unsigned char) comlink_serial_get_parity(comlink_serial* s) { return s ? of(s)->Parity : 0; }
FN(void*) comlink_serial_get_port_handle(comlink_serial* s) {
    return s ? of(s)->PortHandle : nullptr;
}

// One TCP connection.
FN(comlink_tcpip*) comlink_tcpip_create(void) { return create<TTcpip, comlink_tcpip>(); }
FN(void) comlink_tcpip_destroy(comlink_tcpip* t) { delete of(t); }
FN(comlink_com*) comlink_tcpip_com(comlink_tcpip* t) { return t ? view(of(t)) : nullptr; }
FN(unsigned short)
comlink_tcpip_initialize(comlink_tcpip* t, unsigned short port, unsigned short socket) {
    return t ? of(t)->Initialize(port, socket) : 0;
}
FN(unsigned short)
comlink_tcpip_connect_server(comlink_tcpip* t, const char* host, unsigned short port) {
    return t && host ? of(t)->ConnectServer(const_cast<char*>(host), port) : 0;
}
FN(unsigned short) comlink_tcpip_wait_client(comlink_tcpip* t) {
    return t ? of(t)->WaitClient() : 0;
}
FN(void) comlink_tcpip_close_port(comlink_tcpip* t) {
    if (t) of(t)->ClosePort();
}
FN(const char*) comlink_tcpip_get_peer_address(comlink_tcpip* t) {
    return t ? of(t)->PeerAddress : nullptr;
}
FN(const char*) comlink_tcpip_get_peer_name(comlink_tcpip* t) {
    return t ? of(t)->PeerName : nullptr;
}
FN(const char*) comlink_tcpip_get_local_address(comlink_tcpip* t) {
    return t ? of(t)->LocalAddress : nullptr;
}
FN(unsigned int) comlink_tcpip_get_local_ip(comlink_tcpip* t) { return t ? of(t)->LocalIP : 0; }
FN(unsigned int) comlink_tcpip_get_data_socket(comlink_tcpip* t) {
    return t ? of(t)->DataSocket : 0;
}
FN(void) comlink_tcpip_set_data_socket(comlink_tcpip* t, unsigned int socket) {
    if (t) of(t)->DataSocket = socket;
}
FN(unsigned int) comlink_tcpip_get_listen_socket(comlink_tcpip* t) {
    return t ? of(t)->ListenSocket : 0;
}
FN(void) comlink_tcpip_set_listen_socket(comlink_tcpip* t, unsigned int socket) {
    if (t) of(t)->ListenSocket = socket;
}
FN(unsigned short) comlink_tcpip_get_connection_lost(comlink_tcpip* t) {
    return t ? of(t)->ConnectionLost : 0;
}

// Two anonymous pipes.
FN(comlink_pipe*) comlink_pipe_create(void) { return create<TPipe, comlink_pipe>(); }
FN(void) comlink_pipe_destroy(comlink_pipe* p) { delete of(p); }
FN(comlink_com*) comlink_pipe_com(comlink_pipe* p) { return p ? view(of(p)) : nullptr; }
FN(unsigned short) comlink_pipe_initialize(comlink_pipe* p) { return p ? of(p)->Initialize() : 0; }
FN(unsigned short)
comlink_pipe_connect_server(comlink_pipe* p, void* read_handle, void* write_handle) {
    return p ? of(p)->ConnectServer(read_handle, write_handle) : 0;
}
FN(void*) comlink_pipe_get_peer_read_handle(comlink_pipe* p) {
    return p ? of(p)->PeerReadHandle : nullptr;
}
FN(void) comlink_pipe_set_peer_read_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->PeerReadHandle = h;
}
FN(void*) comlink_pipe_get_peer_write_handle(comlink_pipe* p) {
    return p ? of(p)->PeerWriteHandle : nullptr;
}
FN(void) comlink_pipe_set_peer_write_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->PeerWriteHandle = h;
}
FN(void*) comlink_pipe_get_read_handle(comlink_pipe* p) { return p ? of(p)->ReadHandle : nullptr; }
FN(void) comlink_pipe_set_read_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->ReadHandle = h;
}
FN(void*) comlink_pipe_get_write_handle(comlink_pipe* p) {
    return p ? of(p)->WriteHandle : nullptr;
}
FN(void) comlink_pipe_set_write_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->WriteHandle = h;
}

// The process's console.
FN(comlink_stdio*) comlink_stdio_create(void) { return create<TStdio, comlink_stdio>(); }
FN(void) comlink_stdio_destroy(comlink_stdio* c) { delete of(c); }
FN(comlink_com*) comlink_stdio_com(comlink_stdio* c) { return c ? view(of(c)) : nullptr; }
FN(unsigned short) comlink_stdio_initialize(comlink_stdio* c) {
    return c ? of(c)->Initialize() : 0;
}
