// comlink: bridge two channels, run the sample echo program, or take the tour.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.h"
#include "endpoint.h"

#ifndef COMLINK_VERSION
// Stands in when the build defines no version, so that --version still compiles and prints
// something.
#define COMLINK_VERSION "unknown"
#endif

namespace tool {
int echo(TCom& link);
int demo(const char* self);
int pipe_echo();
int serve_command(int argc, char** argv);
}  // namespace tool

namespace {

// Set by the signal handler and handed by reference to the opening of endpoints and to the bridge,
// which can then end their waits.
std::atomic<int> stop{0};

// Does nothing but store a flag: little else is allowed inside a signal handler, and the clean-up
// is left to normal code once it sees the flag.
void on_signal(int) { stop = 1; }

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

// Returns 2, the status for a wrong command line, so that main can report and leave in one
// statement. A failure to open an endpoint gives 1 instead.
int usage(const char* what) {
    std::fprintf(stderr, "usage: comlink %s (try 'comlink --help')\n", what);
    return 2;
}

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
        std::printf(
            "usage: comlink demo\n\n"
            "Runs every transport on this machine alone (TCP over loopback, a pipe pair with a\n"
            "child process, a serial link over a pty pair, the console output) and prints bytes\n"
            "moved, throughput, round trip time and the result of each. Exits 0 when all "
            "worked.\n");
    } else {
        std::printf(
            "usage: comlink COMMAND ...\n\n"
            "Commands:\n"
            "  bridge A B         move bytes both ways between two endpoints\n"
            "  echo ENDPOINT      the sample program: echo lines back\n"
            "  serve LISTEN -- PROGRAM   one PROGRAM per caller, many callers at once\n"
            "  demo               a tour of every transport on this machine\n"
            "  --version          print the version\n\n"
            "'comlink COMMAND --help' tells more.\n\n%s",
            kEndpoints);
    }
    return 0;
}

// Looks at whole arguments from index from onward, wherever they stand; "--helpme" does not count.
bool wants_help(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

// Parses argv[at] (and for exec: all that follows) into an endpoint.
bool endpoint_at(int argc, char** argv, int at, bool last, tool::endpoint& e, int& next) {
    // Stays empty unless the endpoint is exec:, whose arguments are the remaining words of the
    // command line.
    std::vector<std::string> rest;
    std::string text = argv[at];
    bool exec = text.rfind("exec:", 0) == 0;
    if (exec)
        for (int i = at + 1; i < argc; ++i) rest.emplace_back(argv[i]);
    std::string error;
    if (!tool::parse(text, rest, e, error)) {
        std::fprintf(stderr, "comlink: %s\n", error.c_str());
        return false;
    }
    // exec: takes all the words after it, so as the first of two endpoints it would leave nothing
    // for the second.
    if (exec && !last) {
        std::fprintf(stderr, "comlink: exec: must be the last endpoint\n");
        return false;
    }
    // Tells the caller where the next unread argument is. For "comlink bridge listen:2323
    // exec:comlink echo pipe:" argc is 6 and exec: stands at 3, so rest is {"echo", "pipe:"} and
    // next becomes 6; a plain endpoint at 2 gives 3. On failure next is not written.
    next = exec ? argc : at + 1;
    return true;
}

// Opens e and prints a failure on stderr under the text the user typed, so that it is clear which
// of two endpoints failed.
bool open_or_say(const tool::endpoint& e, const char* text, tool::opened& o) {
    std::string error;
    if (tool::open(e, o, error, stop)) return true;
    std::fprintf(stderr, "comlink: %s: %s\n", text, error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage("COMMAND ...");
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") return help(argc > 2 ? argv[2] : "");
    if (cmd == "--version") {
        std::printf("comlink %s\n", COMLINK_VERSION);
        return 0;
    }
    // Handled, like serve, before the signal set-up below, so neither starts with this handler or
    // with SIGPIPE ignored.
    if (cmd == "__pipe-echo") return tool::pipe_echo();
    // The callee's argv[0] is the first word after "serve", not a program name: "comlink serve
    // listen:2323 -- cat" passes three words starting with "listen:2323".
    if (cmd == "serve") return tool::serve_command(argc - 2, argv + 2);
    // Tested before the help options, so "comlink foo --help" is an error with status 2 and not a
    // help page.
    if (cmd != "bridge" && cmd != "echo" && cmd != "demo") {
        std::fprintf(stderr, "comlink: unknown command '%s'\n", cmd.c_str());
        return usage("COMMAND ...");
    }
    // In "comlink echo exec:ls --help" the option belongs to the child's command, so it must not
    // be taken as a request for help here.
    if (wants_help(argc, argv, 2) &&
        !(argc > 2 && std::strncmp(argv[2], "exec:", 5) == 0 && cmd == "echo"))
        return help(cmd);

    // Ctrl+C and termination end the bridge cleanly, so that the terminal is
    // put back and queued bytes go out.
    struct sigaction sa {};
    // The flags stay zero: without SA_RESTART, a blocking system call that a signal interrupts can
    // fail with EINTR instead of resuming, which gives waiting code a chance to look at stop.
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a pipe or socket whose reader is gone then fails with EPIPE; by default the
    // signal would end the process before any clean-up.
    signal(SIGPIPE, SIG_IGN);

    if (cmd == "demo") {
        if (argc != 2) return usage("demo");
        // On Linux this path names the running executable whatever the working directory or PATH.
        return tool::demo("/proc/self/exe");
    }
    if (cmd == "echo") {
        if (argc < 3) return usage("echo ENDPOINT");
        tool::endpoint e;
        int next;
        // The order matters: next is set only when endpoint_at succeeds, and the short circuit
        // keeps it from being read otherwise. The second test refuses leftovers: "echo console x"
        // gives next 3 with argc 4.
        if (!endpoint_at(argc, argv, 2, true, e, next) || next != argc)
            return usage("echo ENDPOINT");
        tool::opened o;
        if (!open_or_say(e, argv[2], o)) return 1;
        return tool::echo(*o.link);
    }
    if (argc < 4) return usage("bridge A B");
    tool::endpoint a, b;
    int next;
    // As above, next is read only after success. The first endpoint must end at 3 and the second
    // must use up the rest of the line.
    if (!endpoint_at(argc, argv, 2, false, a, next) || next != 3 ||
        !endpoint_at(argc, argv, 3, true, b, next) || next != argc)
        return usage("bridge A B");
    tool::opened oa, ob;
    // The first side is opened completely before the second is begun, so in "bridge listen:2323
    // exec:cat" the child is not started until a client has connected.
    if (!open_or_say(a, argv[2], oa)) return 1;
    if (!open_or_say(b, argv[3], ob)) return 1;
    tool::bridge(oa, ob, stop);
    // Stays -1 when neither side started a child, and the wait below is then skipped.
    int child = oa.child >= 0 ? oa.child : ob.child;
    oa.link.reset();
    ob.link.reset();
    // WNOHANG reaps a child that has already exited and does not hold up the command for one that
    // is still running.
    if (child >= 0) waitpid(child, nullptr, WNOHANG);
    return 0;
}
