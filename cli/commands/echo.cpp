// The sample program: written only against a TCom, so it runs unchanged on
// every transport. Start from this when you write your own.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "comlink.h"
#include "commands/commands.h"
#include "os/signals.h"

namespace tool {

namespace {

constexpr std::size_t kLongestLine = 64 * 1024;  // held at most; then echoed as it is

void say(TCom& link, const std::string& text) {
    // A block goes to the channel in pieces its count can hold.
    for (std::size_t at = 0; at < text.size(); at += 0xFFFF) {
        std::size_t n = text.size() - at < 0xFFFF ? text.size() - at : 0xFFFF;
        link.SendBytes(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data() + at)),
                       static_cast<unsigned short>(n));
    }
}

}  // namespace

// Greets, then echoes each line it receives until the line is gone, "quit"
// arrives or stop is set.
int echo(TCom& link, const std::function<bool()>& gone, const std::atomic<int>& stop) {
    say(link, "comlink echo: type a line, \"quit\" ends.\r\n");
    std::string line;
    unsigned char buf[256];
    while (!stop && !gone()) {
        if (!link.BytesReady()) {  // nothing yet: look again shortly
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        unsigned short n = link.ReadBytes(buf, sizeof buf);
        for (unsigned short i = 0; i < n; ++i) {
            char c = static_cast<char>(buf[i]);
            if (c != '\r' && c != '\n') {
                line += c;
                if (line.size() == kLongestLine) {
                    say(link, line);
                    line.clear();
                }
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

// comlink echo ENDPOINT: the sample program on one endpoint.
int echo_command(int argc, char** argv) {
    if (argc < 1) return usage("echo ENDPOINT", "echo wants an endpoint");
    endpoint e;
    int next;
    if (!endpoint_at(argc, argv, 0, true, e, next)) return usage("echo ENDPOINT");
    if (next != argc)
        return usage("echo ENDPOINT",
                     "echo takes one endpoint; " + quoted(argv[next]) + " is one too many");
    std::unique_ptr<side> o = open_or_say(e);
    if (!o) return 1;
    if (!connect_or_say(*o)) return 1;
    side& s = *o;
    // A signal also ends a send to a peer that reads nothing.
    abort_on_stop(s.link.get());
    int status = echo(
        *s.link, [&s] { return s.gone(); }, stop);
    abort_on_stop(nullptr);
    s.close_down();
    return status;
}

}  // namespace tool
