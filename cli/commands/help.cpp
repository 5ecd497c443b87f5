#include "commands/help.h"

#include <cstdio>

#include "commands/commands.h"
#include "commands/ports.h"

namespace tool {
namespace {

const char kEndpoints[] =
    "Endpoints:\n"
    "  console[,lf]            the terminal: keys in, output shown; Ctrl+] ends a bridge,\n"
    "                          Ctrl+C is sent on; ,lf: Enter sends LF instead of CR\n"
    "                            console   console,lf\n"
    "  stdio                   standard input and output as raw bytes (no key decoding,\n"
    "                          no CR LF), for files and pipelines\n"
    "                            stdio\n"
    "  tcp:HOST:PORT[,timeout=SECONDS][,telnet]\n"
    "                          connect to a server (IPv6 addresses in brackets); timeout\n"
    "                          bounds the connect; ,telnet: the server speaks telnet\n"
    "                            tcp:192.168.1.5:23   tcp:[::1]:2323   tcp:host:80,timeout=5\n"
    "  listen:[ADDRESS:]PORT[,telnet][,rfc2217]\n"
    "                          wait for one client, refusing others while it is served;\n"
    "                          all IPv4 interfaces unless ADDRESS says ([::] takes IPv6\n"
    "                          too); port 0 picks a free one; ,telnet: talk telnet to the\n"
    "                          client in character mode (keys arrive at once, no local echo);\n"
    "                          ,rfc2217: the client sets the serial: line on the other side\n"
    "                          (baud, framing, flow, DTR, RTS, break) and hears of its modem\n"
    "                          lines, as with pyserial's rfc2217://\n"
    "                            listen:2323   listen:127.0.0.1:2323   listen:[::]:2323,telnet\n"
    "                            listen:2217,rfc2217\n"
    "  socket:N                a connected stream socket, by its descriptor number\n"
    "                            socket:3\n"
    "  serial:DEVICE[,BAUD][,DPS][,flow=none|rtscts|xonxoff][,dcd][,wait][,lowlatency]\n"
    "                          a serial port; DPS: data bits 5-8, parity N/E/O/M, stop\n"
    "                          bits 1/2; flow control none unless asked; ,dcd: a drop of\n"
    "                          DCD ends the bridge (otherwise only a hang-up does); ,wait:\n"
    "                          wait for a missing device, and open one that vanished again\n"
    "                          when it is back, the other side staying up; ,lowlatency:\n"
    "                          ask the driver for low latency where it has it; the\n"
    "                          port's settings are put back at the end ('comlink ports'\n"
    "                          lists the ports)\n"
    "                            serial:/dev/ttyUSB0,115200,8N1   serial:COM1,9600\n"
    "                            serial:/dev/serial/by-id/usb-...,115200,flow=rtscts,dcd\n"
    "                            serial:/dev/ttyACM0,115200,wait,lowlatency\n"
    "  exec:COMMAND [ARGS...]  a child on a pipe pair (last only); it finds its ends in\n"
    "                          COMLINK_PIPE=R,W and on its standard input and output\n"
    "                            exec:cat   exec:sh -c 'sort | uniq'\n"
    "  pipe:R,W  pipe:         the child's side of exec: (pipe: alone reads COMLINK_PIPE)\n"
    "                            pipe:3,4   pipe:\n";

}  // namespace

int help(const std::string& cmd) {
    if (cmd == "bridge") {
        std::printf(
            "usage: comlink bridge [--log FILE] [--hex] [--linger S] A B\n\n"
            "Moves bytes both ways between A and B. When one side's stream ends, the end is\n"
            "passed on (a socket's sending half is shut, a child's input closed) and the\n"
            "other direction goes on until it ends too; a serial line or the console, which\n"
            "cannot be told of an end, gets --linger S (half a second) for replies. The\n"
            "bridge also ends when a side is lost or takes no more bytes (standard output\n"
            "into a closed pipe, a reset, a child that closed its input), once what that\n"
            "side sent has gone on, and on Ctrl+] (console), Ctrl+C, SIGTERM or SIGHUP.\n"
            "Exit status: 0 for a clean end, or an exec: child's status when its end\n"
            "finished the session; 1 when an endpoint cannot be opened or a side was lost\n"
            "by an error (one line names it and the cause); 128 + the signal that ended it;\n"
            "2 for bad arguments.\n\n"
            "  --log FILE   every chunk that crosses, with its direction ('>' from A to B)\n"
            "               and time, written when the bridge would sleep; '-' is stderr;\n"
            "               a new file is its owner's only (0600); a log that falls behind\n"
            "               loses records, never data, and marks the gap; one that cannot\n"
            "               be written any more ends, the bridge goes on (status 1)\n"
            "  --linger S   how long replies may take once an end could not be passed on\n"
            "  --hex        the chunks as a hex and ASCII dump (alone: to stderr)\n\n%s\n"
            "Examples:\n"
            "  comlink bridge console serial:/dev/ttyUSB0,115200   a terminal on a serial line\n"
            "  comlink bridge listen:2323 exec:cat                 an echo server\n"
            "  comlink bridge listen:2323 exec:comlink echo pipe:  the sample program as a server\n"
            "  comlink bridge tcp:192.168.1.5:23 console           a raw TCP terminal\n"
            "  comlink bridge stdio serial:/dev/ttyUSB0 < file     a file down a serial line\n"
            "  comlink bridge console,lf exec:sh                   a local shell, lines ended by "
            "LF\n"
            "  comlink bridge listen:2217,rfc2217 serial:/dev/ttyUSB0,wait\n"
            "                                                      a port for rfc2217:// clients\n"
            "  comlink bridge --log s.log console serial:/dev/ttyUSB0,115200\n"
            "                                                      a terminal, logged\n",
            kEndpoints);
    } else if (cmd == "echo") {
        std::printf(
            "usage: comlink echo ENDPOINT\n\n"
            "The sample program: greets, then echoes every line it receives until the line\n"
            "drops, \"quit\" arrives, or Ctrl+C or SIGTERM. A line longer than 64 KiB is\n"
            "echoed in parts as it comes. Its source, cli/commands/echo.cpp, moves bytes\n"
            "only through a TCom.\n\n%s\n"
            "Examples:\n"
            "  comlink echo listen:2323      then: telnet localhost 2323\n"
            "  comlink echo console\n",
            kEndpoints);
    } else if (cmd == "demo") {
        std::printf(
            "usage: comlink demo\n\n"
            "Runs every transport on this machine alone (TCP over loopback, a pipe pair with a\n"
            "child process, a serial link over a pty pair, the console output) and prints bytes\n"
            "moved, throughput, round trip time and the result of each. Exits 0 when all "
            "worked.\n");
    } else if (cmd == "ports") {
        ports_help();
    } else if (cmd == "serve") {
        serve_help();
    } else {
        std::printf(
            "usage: comlink COMMAND ...\n\n"
            "Commands:\n"
            "  bridge A B         move bytes both ways between two endpoints\n"
            "  echo ENDPOINT      the sample program: echo lines back\n"
            "  demo               a tour of every transport on this machine\n"
            "  ports [-v|--all]   list the serial ports of this machine\n"
            "  serve LISTEN [OPTIONS] -- PROGRAM [ARGS...]\n"
            "                     one PROGRAM per caller, many callers at once\n"
            "  --version          print the version\n\n"
            "'comlink COMMAND --help' tells more; 'man comlink' tells all.\n\n%s",
            kEndpoints);
    }
    return 0;
}

}  // namespace tool
