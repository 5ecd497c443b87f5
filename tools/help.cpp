/*
 * Prints the usage text of one subcommand on standard output and reports success. The name runs
 * through a chain of comparisons: bridge, echo and demo have their text here, ports and serve hand
 * over to their own help functions, and whatever else arrives, the empty string included, gets the
 * general command list. The endpoint table is a single constant that three of the texts insert, so
 * a change to an endpoint form needs one edit here.
 */
#include "help.h"

#include <cstdio>

#include "commands.h"
#include "ports.h"

namespace tool {
namespace {

// Passed as an argument for %s and not as the format, so a percent sign added here would print as
// it stands. It ends with a newline; the bridge and echo formats add another after it, which makes
// the blank line before their examples.
const char kEndpoints[] =
    "Endpoints:\n"
    "  console                      the terminal: keys in, standard output out (Ctrl+] ends a "
    "bridge)\n"
    "  tcp:HOST:PORT                connect to a server\n"
    "  listen:PORT                  wait for one client on PORT (0: any free port)\n"
    "  socket:N                     a connected socket, by its descriptor number\n"
    "  serial:DEVICE[,BAUD[,DPS]]   a serial port, e.g. serial:/dev/ttyUSB0,115200,8N1\n"
    "  exec:COMMAND [ARGS...]       a child on a pipe pair (last only); it finds its ends in\n"
    "                               COMLINK_PIPE=R,W and on its standard input and output\n"
    "  pipe:R,W  pipe:              the child's side of exec: (pipe: alone reads COMLINK_PIPE)\n";

}  // namespace

int help(const std::string& cmd) {
    if (cmd == "bridge") {
        std::printf(
            "usage: comlink bridge A B\n\n"
            "Moves bytes both ways between A and B until either side is lost or its stream\n"
            "ends, or until Ctrl+] (console) or Ctrl+C; exits 0 then.\n\n%s\n"
            "Examples:\n"
            "  comlink bridge console serial:/dev/ttyUSB0,115200   a terminal on a serial line\n"
            "  comlink bridge listen:2323 exec:cat                 an echo server\n"
            "  comlink bridge listen:2323 exec:comlink echo pipe:  the sample program as a server\n"
            "  comlink bridge tcp:192.168.1.5:23 console           a raw TCP terminal\n",
            kEndpoints);
    } else if (cmd == "echo") {
        std::printf(
            "usage: comlink echo ENDPOINT\n\n"
            "The sample program: greets, then echoes every line it receives until the line\n"
            "drops or \"quit\" arrives. Its source, tools/echo.cpp, uses only a TCom*.\n\n%s\n"
            "Examples:\n"
            "  comlink echo listen:2323      then: telnet localhost 2323\n"
            "  comlink echo console\n",
            kEndpoints);
    } else if (cmd == "demo") {
        // This text is itself the format and takes no arguments, so a literal percent sign added
        // to it must be doubled.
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
        // An unknown name lands here without an error message.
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
            "'comlink COMMAND --help' tells more.\n\n%s",
            kEndpoints);
    }
    // Zero on all paths, so a caller can use the result as the exit status.
    return 0;
}

}  // namespace tool
