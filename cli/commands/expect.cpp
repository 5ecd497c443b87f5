// comlink expect: drives a device through a script of a few verbs (send,
// expect, match, timeout, sleep, print, goto, exit; see proto/script.h),
// without a terminal, and exits with the status the script chooses. What
// the device sends is shown on standard output as it comes (--quiet: not),
// so that a CI log holds the session.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands/commands.h"
#include "os/clock.h"
#include "os/signals.h"
#include "proto/script.h"

namespace tool {
namespace {

const char* const kUsage = "expect [--quiet] ENDPOINT SCRIPT | [--quiet] --script FILE ENDPOINT";

// What is sent once the script ended may take this long to go out.
constexpr long long kDrainMs = 2000;

bool write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int expect_command(int argc, char** argv) {
    bool quiet = false;
    std::string script_file, script_text;
    bool have_script = false;
    int i = 0;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else if (a == "--script") {
            if (i + 1 >= argc) return usage(kUsage, "--script wants a FILE");
            if (have_script) return usage(kUsage, "--script given twice");
            script_file = argv[++i];
            have_script = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(kUsage,
                         "unknown option " + quoted(a) + " (known: --quiet, --script FILE)");
        } else {
            break;
        }
    }
    if (i >= argc) return usage(kUsage, "expect wants an ENDPOINT");
    endpoint e;
    int next = i;
    if (!endpoint_at(argc, argv, i, have_script, e, next)) return usage(kUsage);
    if (!have_script) {
        if (next >= argc)
            return usage(kUsage, e.k == kind::exec ? "with exec:, the script comes by --script FILE"
                                                   : "expect wants a SCRIPT after the ENDPOINT");
        script_text = argv[next++];
    }
    if (next < argc) return usage(kUsage, "one too many: " + quoted(argv[next]));
    if (e.k == kind::console || e.k == kind::listen)
        return usage(kUsage, "expect drives a device: " + quoted(e.text) + " is none");
    if (have_script) {
        std::ostringstream text;
        if (script_file == "-") {
            text << std::cin.rdbuf();
        } else {
            std::ifstream f(script_file, std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "comlink: cannot read the script %s: %s\n",
                             script_file.c_str(), cause(errno).c_str());
                return 2;
            }
            text << f.rdbuf();
        }
        script_text = text.str();
    }
    std::vector<script::instr> program;
    std::string error;
    if (!script::parse(script_text, program, error)) {
        std::fprintf(stderr, "comlink: expect: the script, %s\n", error.c_str());
        return 2;
    }

    std::unique_ptr<opened> side = open_or_say(e);
    if (!side) return 1;
    if (!connect_or_say(*side)) return 1;
    abort_on_stop(side->link.get());

    script::runner run(std::move(program));
    std::string out;  // for the device, not yet taken
    bool input_open = true, lost = false, going = true;
    long long drain_until = 0;
    bool writable = false;  // the last poll showed room
    unsigned char buf[65536];
    while (!stop) {
        long long now = now_ms();
        if (going) {
            std::string send, print;
            going = run.step(now, send, print);
            out += send;
            if (!print.empty()) {
                std::fflush(stdout);
                write_all(STDOUT_FILENO, print);
            }
            if (!going) drain_until = now + kDrainMs;
        }
        if (!going && (out.empty() || lost || now >= drain_until)) break;
        // Sends what the side takes now.
        while (!out.empty() && !lost) {
            std::size_t room = side->room(writable);
            writable = false;
            if (room == 0) break;
            std::size_t k = side->send(reinterpret_cast<const unsigned char*>(out.data()),
                                       out.size() < room ? out.size() : room);
            if (side->output_lost()) lost = true;
            if (k == 0) break;
            out.erase(0, k);
        }
        if (lost && going) run.line_ended();
        pollfd p[2];
        nfds_t n = 0;
        int in_at = -1, out_at = -1;
        if (input_open && side->in_fd >= 0) {
            in_at = static_cast<int>(n);
            p[n++] = {side->in_fd, POLLIN, 0};
        }
        if (!out.empty() && !lost && side->out_fd >= 0) {
            out_at = static_cast<int>(n);
            p[n++] = {side->out_fd, POLLOUT, 0};
        }
        long long wake = going ? run.wake_at() : drain_until;
        long long wait = wake > now ? wake - now : 0;
        if (side->needs_tick() && wait > 100) wait = 100;
        if (wait > 1000) wait = 1000;  // a stop is looked at now and then as well
        if (going && run.wake_at() <= now) wait = 0;
        int r = poll(p, n, static_cast<int>(wait));
        if (r < 0 && errno != EINTR) break;
        if (side->needs_tick() && side->tick()) {
            input_open = false;
            run.line_ended();
        }
        if (out_at >= 0 && p[out_at].revents & (POLLERR | POLLHUP) && !side->outlives_hang_up())
            lost = true;
        writable = out_at >= 0 && (p[out_at].revents & POLLOUT);
        if (in_at >= 0 && p[in_at].revents) {
            std::size_t got = side->read(buf, sizeof buf);
            if (got) {
                run.input(buf, got);
                if (!quiet)
                    write_all(STDOUT_FILENO, std::string(reinterpret_cast<char*>(buf), got));
            } else if (side->check_input(p[in_at].revents) != input::open) {
                input_open = false;
                run.line_ended();
            }
        }
    }
    abort_on_stop(nullptr);
    side->close_down();
    if (stop) return 0;  // main gives 128 + the signal
    if (!run.why().empty()) {
        std::fprintf(stderr, "comlink: expect: %s\n", run.why().c_str());
    } else if (!out.empty()) {
        std::fprintf(stderr, "comlink: expect: %s: %zu bytes the script sent did not go out%s\n",
                     side->name.c_str(), out.size(),
                     side->failure.empty() ? "" : (" (" + side->failure + ")").c_str());
        return 1;
    }
    return run.status();
}

}  // namespace tool
