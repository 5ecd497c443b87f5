// comlink bridge A B: two endpoints, bytes carried both ways.
#include <sys/wait.h>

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
    std::unique_ptr<opened> oa = open_or_say(a, argv[0]);
    if (!oa) return 1;
    std::unique_ptr<opened> ob = open_or_say(b, argv[1]);
    if (!ob) return 1;
    relay(*oa, *ob, stop);
    int child = oa->child >= 0 ? oa->child : ob->child;
    oa.reset();
    ob.reset();
    if (child >= 0) waitpid(child, nullptr, WNOHANG);
    return 0;
}

}  // namespace tool
