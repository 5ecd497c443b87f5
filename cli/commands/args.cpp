// What the subcommands share: endpoints from the command line, opened with
// a message when they cannot be.
#include <cstdio>
#include <vector>

#include "commands/commands.h"
#include "os/signals.h"

namespace tool {

int usage(const char* what) {
    std::fprintf(stderr, "usage: comlink %s (try 'comlink --help')\n", what);
    return 2;
}

int usage(const char* what, const std::string& why) {
    std::fprintf(stderr, "comlink: %s\n", why.c_str());
    return usage(what);
}

bool endpoint_at(int argc, char** argv, int at, bool last, endpoint& e, int& next) {
    std::vector<std::string> rest;
    std::string text = argv[at];
    bool exec = text.rfind("exec:", 0) == 0;
    if (exec)
        for (int i = at + 1; i < argc; ++i) rest.emplace_back(argv[i]);
    std::string error;
    if (!parse(text, rest, e, error)) {
        std::fprintf(stderr, "comlink: %s\n", error.c_str());
        return false;
    }
    if (exec && !last) {
        std::fprintf(stderr, "comlink: exec: must be the last endpoint\n");
        return false;
    }
    next = exec ? argc : at + 1;
    return true;
}

std::unique_ptr<side> open_or_say(const endpoint& e) {
    std::string error;
    std::unique_ptr<side> o = open(e, error);
    // Stopped by the user (a name lookup cut short): nothing to report.
    if (!o && !stop) std::fprintf(stderr, "comlink: %s\n", error.c_str());
    return o;
}

bool connect_or_say(side& o) {
    std::string error;
    if (o.connect(error, stop)) return true;
    // Stopped by the user: nothing went wrong to report.
    if (!stop) std::fprintf(stderr, "comlink: %s\n", error.c_str());
    return false;
}

}  // namespace tool
