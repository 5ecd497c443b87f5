// The sample program: written only against a TCom, so it runs unchanged on
// every transport. Start from this when you write your own.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "comlink.h"
#include "commands.h"

namespace tool {

namespace {
void say(TCom& link, const std::string& text) {
    link.BufferBytes(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                     static_cast<unsigned short>(text.size()));
    link.UnbufferBytes();
}
}  // namespace

// Greets, then echoes each line it receives until the carrier drops, the
// stream ends or "quit" arrives.
int echo(TCom& link) {
    say(link, "comlink echo: type a line, \"quit\" ends.\r\n");
    std::string line;
    unsigned char buf[256];
    while (link.Carrier() && link.Abort == 0) {
        if (!link.BytesReady()) {  // nothing yet: look again shortly
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        unsigned short n = link.ReadBytes(buf, sizeof buf);
        for (unsigned short i = 0; i < n; ++i) {
            char c = static_cast<char>(buf[i]);
            if (c != '\r' && c != '\n') {
                line += c;
                continue;
            }
            if (line.empty()) continue;  // the LF of a CR LF, or an empty line
            if (line == "quit") {
                say(link, "bye\r\n");
                return 0;
            }
            say(link, line + "\r\n");
            line.clear();
        }
    }
    return 0;
}

}  // namespace tool

namespace tool {

// comlink echo ENDPOINT: the sample program on one endpoint.
int echo_command(int argc, char** argv) {
    if (argc < 1) return usage("echo ENDPOINT");
    endpoint e;
    int next;
    if (!endpoint_at(argc, argv, 0, true, e, next) || next != argc) return usage("echo ENDPOINT");
    std::unique_ptr<opened> o = open_or_say(e, argv[0]);
    if (!o) return 1;
    return echo(*o->link);
}

}  // namespace tool
