// comlink: bridge two channels, run the sample echo program, or take the tour.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "commands/help.h"
#include "endpoint/registry.h"
#include "os/signals.h"

#ifndef COMLINK_VERSION
#define COMLINK_VERSION "unknown"
#endif

namespace {

struct command {
    const char* name;
    int (*run)(int argc, char** argv);
};

const command kCommands[] = {
    {"bridge", tool::bridge_command}, {"echo", tool::echo_command},
    {"demo", tool::demo_command},     {"ports", tool::ports_command},
    {"serve", tool::serve_command},   {"expect", tool::expect_command},
    {"send", tool::send_command},     {"receive", tool::receive_command},
    {"passwd", tool::passwd_command}, {"host", tool::host_command},
};

bool wants_help(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) {
        // What follows exec: is the child's command line, its own --help included.
        if (std::strncmp(argv[i], "exec:", 5) == 0) return false;
        if (std::strcmp(argv[i], "--") == 0) return false;  // serve's PROGRAM follows
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return tool::usage("COMMAND ...");
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") return tool::help(argc > 2 ? argv[2] : "");
    if (cmd == "--version") {
        std::printf("comlink %s\n", COMLINK_VERSION);
        return 0;
    }
    if (cmd == "__pipe-echo") return tool::pipe_echo();
    if (cmd == "__completion") return tool::completion_command(argc > 2 ? argv[2] : nullptr);
    // The registry's syntax of each endpoint, one a line, for the test that
    // holds the manual and the README to it.
    if (cmd == "__endpoints") {
        for (const tool::endpoint_kind& k : tool::endpoint_kinds()) std::printf("%s\n", k.syntax);
        return 0;
    }
    for (const command& c : kCommands) {
        if (cmd != c.name) continue;
        if (wants_help(argc, argv, 2)) return tool::help(cmd);
        // Ctrl+C and termination end every stage cleanly, so that the
        // terminal is put back and queued bytes go out.
        tool::catch_signals();
        int status = c.run(argc - 2, argv + 2);
        // Ended by a signal: 128 + its number, as a shell reports it.
        return tool::stop ? 128 + tool::stop : status;
    }
    std::fprintf(stderr, "comlink: unknown command '%s'\n", cmd.c_str());
    return tool::usage("COMMAND ...");
}
