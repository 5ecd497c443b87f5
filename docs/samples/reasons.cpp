// A C++ program on the classes that asks the C interface, on the same
// objects, why a call failed, and waits with a time limit. The C handle of
// a channel is the object itself, so the two mix freely: build with both
// libraries, for instance
//   g++ reasons.cpp -lcomlink_c -lcomlink
// Exit status 0 when every step went as described.
#include <comlink.h>
#include <comlink_c.h>

#include <cstdio>
#include <cstring>

namespace {

// The handles, by kind: the comlink_com view is the TCom part of the object.
comlink_com* com(TCom& c) { return reinterpret_cast<comlink_com*>(&c); }
comlink_serial* serial(TSerial& s) { return reinterpret_cast<comlink_serial*>(&s); }
comlink_tcpip* tcp(TTcpip& t) { return reinterpret_cast<comlink_tcpip*>(&t); }

int failures = 0;
void expect(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += !ok;
}

// The reason of the last call that failed on c, as a line of text.
void say_why(const char* what, TCom& c) {
    std::printf("%s: %s (platform code %ld)\n", what,
                comlink_error_text(comlink_last_error(com(c))), comlink_last_os_error(com(c)));
}

}  // namespace

int main() {
    // A port that is not there: the class's Initialize says only 0; the
    // same call through the C interface says why.
    TSerial port;
#if defined(_WIN32)
    std::strcpy(port.PortName, "COM199");
#else
    std::strcpy(port.PortName, "/dev/no-such-port");
#endif
    if (!comlink_serial_initialize(serial(port))) say_why(port.PortName, port);
    expect(comlink_last_error(com(port)) == COMLINK_NOT_FOUND, "a missing port is NOT_FOUND");

    // A connection within a time limit (the class's ConnectServer waits as
    // long as the system does), then the class's own calls on it.
    TTcpip server, client;
    expect(comlink_tcpip_listen(tcp(server), "127.0.0.1", 0) == 1, "listening");
    unsigned short at = comlink_tcpip_bound_port(tcp(server));
    expect(comlink_tcpip_connect(tcp(client), "127.0.0.1", at, 2000) == 1, "connected in 2 s");
    for (int i = 0; i < 2000 && server.DataSocket == 0; ++i)
        if (!server.WaitClient()) comlink_wait_input(com(client), 1);  // a 1 ms pause
    expect(server.DataSocket != 0, "the server took the caller");
    unsigned char ping[] = "ping";
    client.SendBytes(ping, 4);

    // Reads with a time limit, on the class's object.
    expect(comlink_wait_input(com(server), 2000) == 1, "input within 2 s");
    unsigned char got[8] = {0};
    expect(comlink_read(com(server), got, sizeof got) == 4 && std::memcmp(got, "ping", 4) == 0,
           "read what came");
    if (!comlink_wait_input(com(server), 50)) say_why("a silent line", server);
    expect(comlink_last_error(com(server)) == COMLINK_TIMED_OUT, "a silent line times out");

    // The server goes: the client's wait ends with the reason of a
    // connection (not the end of a console's stream: the kind is told from
    // the object).
    server.ClosePort();
    if (!comlink_wait_input(com(client), 2000)) say_why("after the server went", client);
    expect(comlink_last_error(com(client)) == COMLINK_RESET, "a lost connection is RESET");

    // A connection refused within the limit, with its reason.
    TTcpip nobody;
    if (!comlink_tcpip_connect(tcp(nobody), "127.0.0.1", at, 2000)) say_why("reconnect", nobody);
    expect(comlink_last_error(com(nobody)) == COMLINK_REFUSED, "nobody listens: REFUSED");
    return failures ? 1 : 0;
}
