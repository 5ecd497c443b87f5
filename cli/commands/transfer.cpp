// comlink send and comlink receive: a file transfer (XMODEM, YMODEM,
// ZMODEM) with the far end of one endpoint, for scripts. The exit status is
// 0 only when every file arrived whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/drive.h"
#include "os/clock.h"
#include "os/signals.h"
#include "proto/transfer_files.h"

namespace tool {

namespace {

const char* const kSendUsage = "send [--protocol P] FILE... ENDPOINT";
const char* const kReceiveUsage =
    "receive [--protocol P] [--overwrite] [--keep-partial] [PATH] ENDPOINT";

// The engine on the line, with a line of progress on a terminal.
struct transferring : talker {
    transferring(transfer::engine& e, transfer::protocol p) : e(e), p(p) {
        started = now_ms();
        // With standard error sent to a file or pipe no progress is drawn, which keeps the control
        // sequences out of logs.
        show = isatty(STDERR_FILENO);
    }
    bool step(long long now, std::string& out) override {
        if (ended && !e_ended) {
            e_ended = true;
            // A wait under way ends at once: the line is gone.
            e.cancel("the line ended", out);
            // What cancel wrote for the far end is dropped, since there is no line left to carry
            // it. The step below still runs and its result ends the loop.
            out.clear();
        }
        bool going = e.step(now, out);
        // At most four redraws a second. Each returns to the first column and clears the row, so a
        // shorter line leaves no tail of the longer one.
        if (show && now - shown >= 250) {
            shown = now;
            std::fprintf(stderr, "\r\033[K%s", progress_line(e, p, now - started).c_str());
        }
        return going;
    }
    // Brings the engine's wake time forward to the next redraw if that is sooner: last shown at
    // 1000, an engine time of 5000 becomes 1250, while 1100 stays. Otherwise the display would
    // stand still during a long wait.
    long long wake_at() const override {
        long long w = e.wake_at();
        return show && w > shown + 250 ? shown + 250 : w;
    }
    void input(const unsigned char* b, std::size_t n) override { e.input(b, n); }
    // Only noted here, because cancel needs the output buffer that step is given.
    void line_ended() override { ended = true; }
    transfer::engine& e;
    transfer::protocol p;
    long long started, shown = 0;
    bool show, ended = false, e_ended = false;
};

// Options anywhere before the endpoint; the last word (or exec: and what
// follows it) is the endpoint.
bool read_args(int argc, char** argv, const char* use, transfer::protocol& p, bool& overwrite,
               bool& keep_partial, bool receiving, std::vector<std::string>& words, endpoint& e,
               int& status) {
    bool have_protocol = false;
    int at = -1;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("exec:", 0) == 0) {
            at = i;
            break;
        }
        if (a == "--protocol" || a == "-p") {
            if (i + 1 >= argc) return status = usage(use, "--protocol wants a name"), false;
            if (have_protocol) return status = usage(use, "--protocol given twice"), false;
            if (!transfer::protocol_of(argv[++i], p))
                return status = usage(use, "bad value for --protocol: " + quoted(argv[i]) +
                                               " (xmodem, xmodem-1k, ymodem, zmodem)"),
                       false;
            have_protocol = true;
        } else if (a == "--overwrite" && receiving) {
            overwrite = true;
        } else if (a == "--keep-partial" && receiving) {
            keep_partial = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return status = usage(use, "unknown option " + quoted(a)), false;
        } else {
            words.push_back(a);
        }
    }
    if (at < 0) {
        if (words.empty()) return status = usage(use, "wants an ENDPOINT"), false;
        for (int i = argc - 1; i >= 0; --i)
            if (words.back() == argv[i]) {
                at = i;
                break;
            }
        words.pop_back();
    }
    int next = at;
    if (!endpoint_at(argc, argv, at, true, e, next)) return status = usage(use), false;
    if (e.k() == kind::console || e.k() == kind::listen) {
        status = usage(use, "a transfer is with a device: " + quoted(e.text) + " is none");
        return false;
    }
    return true;
}

int run_transfer(transfer::engine& e, transfer::protocol p, const endpoint& ep, bool sending) {
    std::unique_ptr<side> side = open_or_say(ep);
    if (!side) return 1;
    if (!connect_or_say(*side)) return 1;
    abort_on_stop(side->link.get());
    transferring t(e, p);
    std::size_t unsent = drive(*side, t, 2000);
    abort_on_stop(nullptr);
    if (stop && !e.ok()) {
        // Broken off: the other end is told, as far as the line takes it.
        std::string out;
        e.cancel("stopped", out);
        side->send(reinterpret_cast<const unsigned char*>(out.data()), out.size());
    }
    side->close_down();
    if (t.show) std::fprintf(stderr, "\r\033[K");
    std::fprintf(stderr, "comlink: %s\n", end_line(e, sending, now_ms() - t.started).c_str());
    if (stop) return 0;  // main gives 128 + the signal
    return e.ok() && !unsent ? 0 : 1;
}

}  // namespace

int send_command(int argc, char** argv) {
    transfer::protocol p = transfer::protocol::ymodem;
    bool overwrite = false, keep_partial = false;
    std::vector<std::string> files;
    endpoint e;
    int status = 0;
    if (!read_args(argc, argv, kSendUsage, p, overwrite, keep_partial, false, files, e, status))
        return status;
    if (files.empty()) return usage(kSendUsage, "send wants a FILE");
    if (files.size() > 1 && (p == transfer::protocol::xmodem || p == transfer::protocol::xmodem1k))
        return usage(kSendUsage, "XMODEM sends one file; YMODEM and ZMODEM send many");
    file_source src;
    for (const std::string& f : files) {
        std::string error;
        if (!src.add(f, error)) {
            std::fprintf(stderr, "comlink: %s\n", error.c_str());
            return 1;
        }
    }
    std::unique_ptr<transfer::engine> engine = transfer::make_sender(p, src);
    if (!engine) return usage(kSendUsage, std::string(transfer::name_of(p)) + " is not built");
    return run_transfer(*engine, p, e, true);
}

int receive_command(int argc, char** argv) {
    transfer::protocol p = transfer::protocol::ymodem;
    bool overwrite = false, keep_partial = false;
    std::vector<std::string> words;
    endpoint e;
    int status = 0;
    if (!read_args(argc, argv, kReceiveUsage, p, overwrite, keep_partial, true, words, e, status))
        return status;
    if (words.size() > 1) return usage(kReceiveUsage, "one too many: " + quoted(words[1]));
    bool named = p == transfer::protocol::ymodem || p == transfer::protocol::zmodem;
    std::string path = words.empty() ? "" : words[0];
    if (!named && path.empty())
        return usage(kReceiveUsage, "XMODEM sends no name: receive wants the FILE to write");
    if (named && path.empty()) path = ".";
    struct stat st {};
    if (named && (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return usage(kReceiveUsage, std::string(transfer::name_of(p)) +
                                        " files keep the sender's names: PATH is the directory "
                                        "to put them in, and " +
                                        quoted(path) + " is none");
    file_sink dst(path, named, overwrite, keep_partial);
    std::unique_ptr<transfer::engine> engine = transfer::make_receiver(p, dst);
    if (!engine) return usage(kReceiveUsage, std::string(transfer::name_of(p)) + " is not built");
    int rc = run_transfer(*engine, p, e, false);
    for (const std::string& f : dst.received()) std::printf("%s\n", f.c_str());
    for (const std::string& f : dst.kept())
        std::fprintf(stderr, "comlink: kept what came of a file not whole: %s\n", f.c_str());
    return rc;
}

}  // namespace tool
