#include "endpoint/registry.h"

#include <algorithm>
#include <cstring>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"

namespace tool {

const std::vector<endpoint_kind>& endpoint_kinds() {
    static const std::vector<endpoint_kind> kinds = {
        {kind::console,
         "console",
         true,
         "console[,lf][,imap=RULES][,omap=RULES][,pckeys]",
         {"lf", "imap=RULES", "omap=RULES", "pckeys"},
         {"the terminal in raw mode: its bytes go as it sends them",
          "(escape sequences, DEL, UTF-8), output shown as it comes;",
          "Ctrl+] then a key is a control (q quits, ? lists them: break,",
          "DTR, RTS, line settings, maps, local echo, hex view,",
          "timestamps); ,lf: Enter sends LF instead of CR; imap: what is",
          "shown, omap: what is sent, mapped by RULES joined by + (crlf",
          "crcrlf igncr lfcr lfcrlf ignlf bsdel delbs); ,pckeys: keys as",
          "the console channel gives them (scan-code pairs), Ctrl+] ends", "the bridge"},
         {"console   console,lf   console,omap=crcrlf+delbs,imap=lfcrlf   console,pckeys"},
         parse_console,
         open_console},
        {kind::stdio,
         "stdio",
         true,
         "stdio",
         {},
         {"standard input and output as raw bytes (no key decoding,",
          "no CR LF), for files and pipelines"},
         {"stdio"},
         parse_stdio,
         open_stdio},
        {kind::tcp,
         "tcp",
         false,
         "tcp:HOST:PORT[,timeout=SECONDS][,telnet][,rfc2217][,retry[=SECONDS]][,tls][,ca=FILE]"
         "[,cert=FILE,key=FILE][,servername=NAME][,verify=no]",
         {"timeout=SECONDS", "telnet", "rfc2217", "retry[=SECONDS]", "tls", "ca=FILE", "cert=FILE",
          "key=FILE", "servername=NAME", "verify=no"},
         {"connect to a server (IPv6 addresses in brackets); timeout",
          "bounds the connect; ,telnet: the server speaks telnet;",
          ",rfc2217: the server's serial port takes the settings of a",
          "pty: on the other side (RFC 2217, as ser2net serves it);",
          ",retry: a server that cannot be reached or goes away is",
          "connected again (waits doubling up to SECONDS, 10 by",
          "default), the other side staying open; ,tls: TLS 1.2 or",
          "later, the server's certificate checked against the",
          "system's CAs (or ca=FILE) and its name against HOST (or",
          "servername=); cert= and key= present a client certificate;",
          "verify=no checks nothing (a warning says so)"},
         {"tcp:192.168.1.5:23   tcp:[::1]:2323   tcp:host:80,timeout=5",
          "tcp:host:2217,rfc2217,retry   tcp:host:992,tls,telnet,ca=ca.pem"},
         parse_tcp,
         open_tcp},
        {kind::listen,
         "listen",
         false,
         "listen:[ADDRESS:]PORT[,telnet][,rfc2217][,keep][,share[=one|all]][,history=SIZE][,max=N]"
         "[,http][,tls,cert=FILE,key=FILE[,clientca=FILE]][,users=FILE]",
         {"telnet", "rfc2217", "keep", "share[=one|all]", "history=SIZE", "max=N", "http", "tls",
          "cert=FILE", "key=FILE", "clientca=FILE", "users=FILE"},
         {"wait for one client, refusing others while it is served;",
          "all IPv4 interfaces unless ADDRESS says ([::] takes IPv6",
          "too); port 0 picks a free one; ,telnet: talk telnet to the",
          "client in character mode (keys arrive at once, no local echo);",
          ",rfc2217: the client sets the serial: line on the other side",
          "(baud, framing, flow, DTR, RTS, break) and hears of its modem",
          "lines, as with pyserial's rfc2217://; ,keep: serve client after",
          "client, the other side kept open, a caller meanwhile told who",
          "holds it; ,share: every client joins, all see the output, one",
          "writes (Ctrl+T takes over) or all do; history: output replayed",
          "to a client that joins (64k); max: clients at most; ,http: a",
          "web terminal on the same port (implies ,share; on 127.0.0.1",
          "unless ADDRESS says); ,tls: TLS 1.2 or later with the",
          "server's cert= and key= (the key the owner's alone);",
          "clientca=: clients present a certificate it signed; users=:",
          "a login first (name:hash lines from 'comlink passwd'; off", "loopback only with ,tls)"},
         {"listen:2323   listen:127.0.0.1:2323   listen:[::]:2323,telnet", "listen:2217,rfc2217",
          "listen:2323,telnet,keep   listen:2323,telnet,share,max=8", "listen:8080,http",
          "listen:[::]:992,telnet,tls,cert=c.pem,key=k.pem,users=/etc/comlink.users"},
         parse_listen,
         open_listen},
        {kind::socket,
         "socket",
         false,
         "socket:N",
         {},
         {"a connected stream socket, by its descriptor number"},
         {"socket:3"},
         parse_socket,
         open_socket},
        {kind::serial,
         "serial",
         false,
         "serial:DEVICE[,BAUD][,DPS][,flow=none|rtscts|xonxoff][,dcd][,wait][,lowlatency]",
         {"BAUD", "DPS like 8N1", "flow=none|rtscts|xonxoff", "dcd", "wait", "lowlatency"},
         {"a serial port; DPS: data bits 5-8, parity N/E/O/M, stop",
          "bits 1/2; flow control none unless asked; ,dcd: a drop of",
          "DCD ends the bridge (otherwise only a hang-up does); ,wait:",
          "wait for a missing device, and open one that vanished again",
          "when it is back, the other side staying up; ,lowlatency:",
          "ask the driver for low latency where it has it; the",
          "port's settings are put back at the end ('comlink ports'", "lists the ports)"},
         {"serial:/dev/ttyUSB0,115200,8N1   serial:/dev/ttyS0,9600",
          "serial:/dev/serial/by-id/usb-...,115200,flow=rtscts,dcd",
          "serial:/dev/ttyACM0,115200,wait,lowlatency"},
         parse_serial,
         open_serial},
        {kind::exec,
         "exec",
         false,
         "exec:COMMAND [ARGS...]",
         {},
         {"a child on a pipe pair (last only); it finds its ends in",
          "COMLINK_PIPE=R,W and on its standard input and output"},
         {"exec:cat   exec:sh -c 'sort | uniq'"},
         parse_exec,
         open_exec},
        {kind::pipe,
         "pipe",
         false,
         "pipe:[R,W]",
         {},
         {"the child's side of exec: (pipe: alone reads COMLINK_PIPE)"},
         {"pipe:3,4   pipe:"},
         parse_pipe,
         open_pipe},
        {kind::pty,
         "pty",
         false,
         "pty:[LINK][,mode=OCTAL][,group=NAME][,DPS]",
         {"LINK", "mode=OCTAL", "group=NAME", "DPS like 7E1"},
         {"a new pseudo-terminal that programs open as a serial port;",
          "its path goes to stderr, LINK becomes a symbolic link to it",
          "(removed at the end); the settings a program makes reach a",
          "serial: on the other side; DPS: the data bits and parity",
          "that a pty cannot carry, given to that side at the start;",
          "a program may close and reopen it while the bridge runs"},
         {"pty:/tmp/ttyV0   pty:/tmp/ttyV0,mode=660,group=dialout,7E1"},
         parse_pty,
         open_pty,
         check_pty},
        {kind::unix_stream,
         "unix",
         false,
         "unix:PATH",
         {},
         {"connect to a Unix stream socket; the end of input is passed", "on (half-close)"},
         {"unix:/run/app.sock"},
         parse_unix,
         open_unix},
        {kind::unix_listen,
         "unix-listen",
         false,
         "unix-listen:PATH[,keep][,share[=one|all]][,mode=OCTAL]",
         {"keep", "share[=one|all]", "mode=OCTAL"},
         {"wait for one client on a Unix stream socket made at PATH",
          "(removed at the end; a socket that nobody listens on is",
          "replaced, anything else refused); ,keep and ,share as",
          "listen: has them; mode: the file's permission bits (600,",
          "the owner's alone, by default)"},
         {"unix-listen:/tmp/comlink.sock   unix-listen:/tmp/s,keep,mode=660"},
         parse_unix_listen,
         open_unix_listen,
         check_unix_listen},
        {kind::udp,
         "udp",
         false,
         "udp:HOST:PORT",
         {},
         {"a UDP peer (IPv6 addresses in brackets): each read is one",
          "datagram, each send at most one; there is no end to pass on"},
         {"udp:192.168.1.5:5000   udp:[::1]:5000"},
         parse_udp,
         open_udp},
        {kind::udp_listen,
         "udp-listen",
         false,
         "udp-listen:[ADDRESS:]PORT",
         {},
         {"bind a UDP port (all IPv4 interfaces unless ADDRESS says;",
          "0 picks a free one) and take the first sender as the peer,", "then as udp:"},
         {"udp-listen:5000   udp-listen:127.0.0.1:5000"},
         parse_udp_listen,
         open_udp_listen},
        {kind::net,
         "net",
         false,
         "net:NAME[,timeout=SECONDS]",
         {"timeout=SECONDS"},
         {"a port that a comlink server announces on the network",
          "(DNS-SD through avahi-daemon; comlink ports --network lists",
          "them), found by its name wherever it is served and connected",
          "as tcp: would: RFC 2217 when the port offers it (as",
          "tcp:...,rfc2217), else raw TCP; timeout bounds the search", "(5 s) and the connect"},
         {"net:lab-uno   net:bench,timeout=2"},
         parse_net,
         open_net},
    };
    return kinds;
}

const endpoint_kind& kind_of(kind k) {
    for (const endpoint_kind& e : endpoint_kinds())
        if (e.k == k) return e;
    return endpoint_kinds().front();
}

std::string known_options(kind k) {
    std::string out = " (known: ";
    const char* sep = "";
    for (const char* o : kind_of(k).options) {
        out += sep;
        out += o;
        sep = ", ";
    }
    return out + ")";
}

std::string endpoints_brief() {
    constexpr std::size_t kColumn = 25;
    std::string out = "Endpoints (each with its options: comlink --help endpoints):\n";
    for (const endpoint_kind& e : endpoint_kinds()) {
        // The syntax up to its first option, and what it is up to the first
        // clause: enough to choose one, the full entry is a command away.
        std::string head = e.syntax;
        std::size_t cut = head.find("[,");
        if (cut != std::string::npos) head.resize(cut);
        std::string what;
        for (const char* h : e.help) what += (what.empty() ? "" : " ") + std::string(h);
        what.resize(std::min(what.size(), what.find(';')));
        if (what.size() > 55) {
            cut = std::min(what.find(" (", 10), what.find(", ", 10));
            if (cut != std::string::npos) what.resize(cut);
        }
        std::string line = "  " + head;
        line.resize(std::max(line.size() + 2, kColumn), ' ');
        out += line + what + "\n";
    }
    return out;
}

std::string endpoints_help() {
    constexpr std::size_t kColumn = 26;  // where what it is begins
    std::string out = "Endpoints:\n";
    for (const endpoint_kind& e : endpoint_kinds()) {
        std::string line = "  " + std::string(e.syntax);
        bool first = true;
        for (const char* h : e.help) {
            if (first && line.size() + 2 <= kColumn) {
                line.resize(kColumn, ' ');
            } else {
                out += line + "\n";
                line.assign(kColumn, ' ');
            }
            line += h;
            first = false;
        }
        out += line + "\n";
        for (const char* x : e.examples) out += std::string(kColumn + 2, ' ') + x + "\n";
    }
    return out;
}

}  // namespace tool
