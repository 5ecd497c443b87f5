#include "commands/help.h"

#include <cstdio>

#include "commands/commands.h"
#include "commands/ports.h"
#include "endpoint/registry.h"

namespace tool {
int help(const std::string& cmd) {
    if (cmd == "endpoints") {
        std::printf("%s", endpoints_help().c_str());
    } else if (cmd == "bridge") {
        std::printf(
            "usage: comlink bridge [--log FILE] [--hex] [--linger S] [--escape KEY] "
            "[--timestamps]\n"
            "                      [--hex-view] A B\n\n"
            "Moves bytes both ways between A and B. When one side's stream ends, the end is\n"
            "passed on (a socket's sending half is shut, a child's input closed) and the\n"
            "other direction goes on until it ends too; a serial line or the console, which\n"
            "cannot be told of an end, gets --linger S (half a second) for replies. The\n"
            "bridge also ends when a side is lost or takes no more bytes (standard output\n"
            "into a closed pipe, a reset, a child that closed its input), once what that\n"
            "side sent has gone on, and on Ctrl+] q (console), Ctrl+C, SIGTERM or SIGHUP.\n"
            "Exit status: 0 for a clean end, or an exec: child's status when its end\n"
            "finished the session; 1 when an endpoint cannot be opened or a side was lost\n"
            "by an error (one line names it and the cause); 128 + the signal that ended it;\n"
            "2 for bad arguments.\n\n"
            "  --log FILE   every chunk that crosses, with its direction ('>' from A to B)\n"
            "               and time, written when the bridge would sleep; '-' is stderr;\n"
            "               a new file is its owner's only (0600), an existing one must be\n"
            "               too, and a symbolic link is refused; a log that falls behind\n"
            "               loses records, never data, and marks the gap; one that cannot\n"
            "               be written any more ends, the bridge goes on (status 1)\n"
            "  --log FILE,max=SIZE[,keep=N]  rotated: past SIZE (4k at least; k, m, g) FILE\n"
            "               becomes FILE.1 (FILE.1 FILE.2 ...), N kept (3), a new FILE begins\n"
            "  --linger S   how long replies may take once an end could not be passed on\n"
            "  --hex        the chunks as a hex and ASCII dump (alone: to stderr)\n"
            "  --escape KEY the console's key before a control, in place of Ctrl+] (^A, "
            "C-a)\n"
            "  --timestamps the console starts with each line of output stamped with its\n"
            "               time (Ctrl+] t turns it off and on)\n"
            "  --hex-view   the console starts showing output as hex (Ctrl+] x)\n\n%s\n"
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
            endpoints_brief().c_str());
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
            endpoints_brief().c_str());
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
    } else if (cmd == "host") {
        host_help();
    } else if (cmd == "send" || cmd == "receive") {
        std::printf(
            "usage: comlink send [--protocol P] FILE... ENDPOINT\n"
            "       comlink receive [--protocol P] [--overwrite] [--keep-partial] [PATH]\n"
            "               ENDPOINT\n\n"
            "A file transfer with the far end of ENDPOINT (a board's boot ROM, lrzsz, a\n"
            "terminal program): P is xmodem (128-byte blocks, CRC or checksum as the\n"
            "receiver calls), xmodem-1k, ymodem (the default: names and sizes, many files)\n"
            "or zmodem (streamed, names and sizes, many files). Exit status 0 only when\n"
            "every file arrived whole; 1 when it did not (one line says why), 2 for bad\n"
            "arguments. A line of progress shows on a terminal; the end says bytes, time,\n"
            "rate and retries.\n\n"
            "receive writes XMODEM's one file to PATH; YMODEM's and ZMODEM's files go into\n"
            "the directory PATH (the current one by default) under the sender's names, cut\n"
            "to their last part. A file that is there already is refused unless\n"
            "--overwrite; a file is written beside its place and put there only once\n"
            "whole. A file whose header named a size is whole only at that size. With\n"
            "--keep-partial, a file that did not come whole is put in its place with what\n"
            "came (and the status is still 1).\n\n"
            "Inside a session, Ctrl+] s sends and Ctrl+] g receives; Ctrl+] breaks a\n"
            "transfer off.\n\n%s\n"
            "Examples:\n"
            "  comlink send --protocol xmodem fw.bin serial:/dev/ttyUSB0,115200\n"
            "  comlink receive --protocol ymodem incoming/ serial:/dev/ttyUSB0,115200\n",
            endpoints_brief().c_str());
    } else if (cmd == "passwd") {
        std::printf(
            "usage: comlink passwd [--sha512] NAME\n\n"
            "Prints NAME:HASH, a line for the users file of listen:...,users=FILE. The\n"
            "password is asked twice on the terminal without echo, or read as one line\n"
            "from standard input when that is not a terminal. The hash is yescrypt (or\n"
            "SHA-512 crypt with --sha512) with a fresh salt, through the system's\n"
            "crypt(3); the password itself is stored nowhere. The users file must not be\n"
            "readable by others (chmod 640 or 600).\n\n"
            "Example:\n"
            "  comlink passwd alice >> /etc/comlink/users\n");
    } else if (cmd == "expect") {
        std::printf(
            "usage: comlink expect [--quiet] [--keep-input] ENDPOINT SCRIPT\n"
            "       comlink expect [--quiet] [--keep-input] --script FILE ENDPOINT\n\n"
            "Drives a device through SCRIPT without a terminal and exits with the status\n"
            "the script chooses: 0 at its end, N at 'exit N', 1 when a wait times out\n"
            "without an else (one line says which), 2 for a bad script. What the device\n"
            "sends is shown on standard output as it comes, unless --quiet. One verb a\n"
            "line (or statements split by ';'); '#' starts a comment:\n\n"
            "  send STRING               STRING goes to the device\n"
            "  expect STRING [else ACT]  waits for STRING in what the device sends\n"
            "  match REGEX [else ACT]    waits for an extended regular expression; $0 is\n"
            "                            what it matched, $1..$9 its groups\n"
            "  timeout SECONDS           what each later wait is given (10 s at first)\n"
            "  sleep SECONDS             waits, reading what comes meanwhile\n"
            "  print STRING              STRING on standard output\n"
            "  LABEL:  goto LABEL        a place, and going there\n"
            "  retry N LABEL [else ACT]  goes to LABEL N times at most, then does ACT\n"
            "  exit N                    ends with status N (0 to 255)\n\n"
            "ACT is 'exit N' or 'goto LABEL', done when the wait times out. STRING is\n"
            "\"quoted\" or the rest of the line, with \\r \\n \\t \\e \\\\ \\\" \\xHH and $N. A "
            "wait\n"
            "takes what it found and all before it. FILE '-' is standard input. With exec:,\n"
            "which takes the words after it, the script comes by --script. What a serial\n"
            "port holds already is dropped first, unless --keep-input.\n\n%s\n"
            "Example:\n"
            "  comlink expect serial:/dev/ttyUSB0,115200 \\\n"
            "    'send \"\\r\"; expect \"login:\" else exit 3; send \"root\\r\"; expect \"# \";\n"
            "     send \"uname -r\\r\"; match \"([0-9]+\\.[0-9]+)\"; print \"kernel $1\\n\"'\n",
            endpoints_brief().c_str());
    } else {
        std::printf(
            "usage: comlink COMMAND ...\n\n"
            "Commands:\n"
            "  bridge A B         move bytes both ways between two endpoints\n"
            "  echo ENDPOINT      the sample program: echo lines back\n"
            "  demo               a tour of every transport on this machine\n"
            "  ports [-v|--all]   list the serial ports of this machine\n"
            "  ports --network    list the ports comlink servers announce on the network\n"
            "  serve LISTEN [OPTIONS] -- PROGRAM [ARGS...]\n"
            "                     one PROGRAM per caller, many callers at once\n"
            "  expect ENDPOINT SCRIPT\n"
            "                     drive a device by a script: send, wait, capture, exit\n"
            "  send FILE... ENDPOINT, receive [PATH] ENDPOINT\n"
            "                     a file transfer: XMODEM, XMODEM-1K, YMODEM, ZMODEM\n"
            "  passwd NAME        a line for a listener's users file (users=FILE)\n"
            "  host FILE          serve a lab of named serial ports from one file\n"
            "  --version          print the version\n\n"
            "'comlink COMMAND --help' tells more, 'comlink --help endpoints' lists every\n"
            "endpoint with its options; 'man comlink' tells all.\n\n%s",
            endpoints_brief().c_str());
    }
    return 0;
}

}  // namespace tool
