// comlink expect: drives a device through a script of a few verbs (send,
// expect, match, timeout, sleep, print, goto, exit; see proto/script.h),
// without a terminal, and exits with the status the script chooses. What
// the device sends is shown on standard output as it comes (--quiet: not),
// so that a CI log holds the session.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "commands/commands.h"
#include "commands/drive.h"
#include "os/clock.h"
#include "os/signals.h"
#include "proto/script.h"

namespace tool {
namespace {

const char* const kUsage =
    "expect [--quiet] [--keep-input] ENDPOINT SCRIPT | [--quiet] [--keep-input] --script FILE "
    "ENDPOINT";

// What is sent once the script ended may take this long to go out.
constexpr long long kDrainMs = 2000;

// Goes on after a short write and repeats one that a signal interrupted; false on any other error.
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
    bool quiet = false, keep_input = false;
    std::string script_file, script_text;
    bool have_script = false;
    int i = 0;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else if (a == "--keep-input") {
            keep_input = true;
        } else if (a == "--script") {
            if (i + 1 >= argc) return usage(kUsage, "--script wants a FILE");
            if (have_script) return usage(kUsage, "--script given twice");
            script_file = argv[++i];
            have_script = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(kUsage, "unknown option " + quoted(a) +
                                     " (known: --quiet, --keep-input, --script FILE)");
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
            return usage(kUsage, e.k() == kind::exec
                                     ? "with exec:, the script comes by --script FILE"
                                     : "expect wants a SCRIPT after the ENDPOINT");
        script_text = argv[next++];
    }
    if (next < argc) return usage(kUsage, "one too many: " + quoted(argv[next]));
    if (e.k() == kind::console || e.k() == kind::listen)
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

    std::unique_ptr<side> side = open_or_say(e);
    if (!side) return 1;
    if (!connect_or_say(*side)) return 1;
    if (!keep_input) discard_waiting_input(*side, e);
    abort_on_stop(side->link.get());

    // The script, with what the device sends shown as it comes.
    struct scripted : talker {
        scripted(std::vector<script::instr> p, bool quiet) : run(std::move(p)), quiet(quiet) {}
        bool step(long long now, std::string& out) override {
            std::string print;
            bool going = run.step(now, out, print);
            if (!print.empty()) write_all(STDOUT_FILENO, print);
            return going;
        }
        long long wake_at() const override { return run.wake_at(); }
        void input(const unsigned char* p, std::size_t n) override {
            run.input(p, n);
            if (!quiet) write_all(STDOUT_FILENO, std::string(reinterpret_cast<const char*>(p), n));
        }
        void line_ended() override { run.line_ended(); }
        script::runner run;
        bool quiet;
    } talk(std::move(program), quiet);
    std::size_t unsent = drive(*side, talk, kDrainMs);
    script::runner& run = talk.run;
    abort_on_stop(nullptr);
    side->close_down();
    if (stop) return 0;  // main gives 128 + the signal
    if (!run.why().empty()) {
        std::fprintf(stderr, "comlink: expect: %s\n", run.why().c_str());
    } else if (unsent) {
        std::fprintf(stderr, "comlink: expect: %s: %zu bytes the script sent did not go out%s\n",
                     side->name.c_str(), unsent,
                     side->failure.empty() ? "" : (" (" + side->failure + ")").c_str());
        return 1;
    }
    return run.status();
}

}  // namespace tool
