// comlink bridge A B: two endpoints, bytes carried both ways.
#include "commands.h"
#include "relay.h"
#include "signals.h"

namespace tool {

int bridge_command(int argc, char** argv) {
    if (argc < 2) return usage("bridge A B");
    endpoint a, b;
    int next;
    if (!endpoint_at(argc, argv, 0, false, a, next) || next != 1 ||
        !endpoint_at(argc, argv, 1, true, b, next) || next != argc)
        return usage("bridge A B");
    // Both are checked before either waits: a bad second endpoint is said at
    // once, not after a client came for the first.
    std::unique_ptr<opened> oa = open_or_say(a);
    if (!oa) return 1;
    std::unique_ptr<opened> ob = open_or_say(b);
    if (!ob) return 1;
    if (!connect_or_say(*oa) || !connect_or_say(*ob)) return stop ? 0 : 1;
    relay(*oa, *ob, stop);
    // A child whose output ended the session gives the command its status,
    // as the last command of a shell pipeline does.
    int status = 0;
    for (opened* side : {oa.get(), ob.get()}) {
        int s = side->close_down();
        if (s >= 0 && side->input_ended) status = s;
    }
    return status;
}

}  // namespace tool
