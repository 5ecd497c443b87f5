// comlink send and comlink receive: a file transfer (XMODEM, YMODEM,
// ZMODEM) with the far end of one endpoint, for scripts. The exit status is
// 0 only when every file arrived whole.
#include "commands/transfer.h"

#include <fcntl.h>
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

namespace tool {

// ---- files ----

bool file_source::add(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot send " + path + ": " + (fd < 0 ? cause(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::size_t slash = path.rfind('/');
    files_.push_back({fd, slash == std::string::npos ? path : path.substr(slash + 1),
                      static_cast<unsigned long long>(st.st_size), st.st_mtime});
    return true;
}

file_source::~file_source() {
    for (const entry& f : files_) ::close(f.fd);
}

long file_source::read(std::size_t i, unsigned long long off, unsigned char* p, std::size_t n,
                       std::string& why) {
    ssize_t r = ::pread(files_[i].fd, p, n, static_cast<off_t>(off));
    if (r < 0) why = "reading " + files_[i].name + ": " + cause(errno);
    return static_cast<long>(r);
}

file_sink::file_sink(std::string target, bool is_dir, bool overwrite, bool keep_partial)
    : target_(std::move(target)),
      is_dir_(is_dir),
      overwrite_(overwrite),
      keep_partial_(keep_partial) {}

file_sink::~file_sink() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(part_.c_str());
    }
}

bool file_sink::begin(const std::string& name, long long size, std::string& why) {
    (void)size;
    if (is_dir_) {
        // The name is the sender's: it may name no file here but one in the
        // directory, and none that is there already unless asked.
        std::string safe = transfer::safe_name(name);
        if (safe.empty()) {
            why = "the sender's file name " + quoted(name) + " is no name of a file here";
            return false;
        }
        path_ = target_ + "/" + safe;
    } else {
        path_ = target_;
    }
    struct stat st {};
    if (!overwrite_ && lstat(path_.c_str(), &st) == 0) {
        why = path_ + " is there already (--overwrite replaces it)";
        return false;
    }
    // Written beside it under a name of its own, and put in place once whole.
    std::size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    part_ = dir + "/." + base + ".comlink-part";
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why = "cannot write " + part_ + ": " + cause(errno);
        return false;
    }
    written_ = 0;
    return true;
}

bool file_sink::write(const unsigned char* p, std::size_t n, std::string& why) {
    while (n) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            why = "writing " + path_ + ": " + cause(w < 0 ? errno : ENOSPC);
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        written_ += static_cast<unsigned long long>(w);
    }
    return true;
}

bool file_sink::end(bool whole, std::string& why) {
    int fd = fd_;
    fd_ = -1;
    bool ok = whole && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(part_.c_str(), path_.c_str()) == 0) {
        received_.push_back(path_);
        return true;
    }
    if (!whole && keep_partial_ && written_ && ::rename(part_.c_str(), path_.c_str()) == 0) {
        kept_.push_back(path_ + " (" + std::to_string(written_) + " bytes)");
        return true;
    }
    if (whole) why = "putting " + path_ + " in place: " + cause(errno);
    ::unlink(part_.c_str());
    return !whole;
}

// ---- the show ----

std::string size_text(unsigned long long n) {
    char buf[32];
    if (n < 10 * 1024)
        std::snprintf(buf, sizeof buf, "%llu B", n);
    else if (n < 10ull * 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024));
    return buf;
}

std::string progress_line(const transfer::engine& e, transfer::protocol p, long long ms) {
    const transfer::progress& s = e.state();
    char pct[16] = "";
    if (s.total) std::snprintf(pct, sizeof pct, " %3llu%%", s.done * 100 / s.total);
    double rate = ms > 0 ? s.bytes * 1000.0 / ms : 0;
    return std::string(transfer::name_of(p)) + " " + (s.file.empty() ? "-" : s.file) + pct + " " +
           size_text(s.done) + " " + size_text(static_cast<unsigned long long>(rate)) + "/s " +
           std::to_string(s.retries) + " retries";
}

std::string end_line(const transfer::engine& e, bool sending, long long ms) {
    const transfer::progress& s = e.state();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f s", ms / 1000.0);
    double rate = ms > 0 ? s.bytes * 1000.0 / ms : 0;
    std::string what = e.ok() ? (sending ? "sent " : "received ") + std::to_string(s.files) +
                                    (s.files == 1 ? " file" : " files")
                              : (sending ? "send failed: " : "receive failed: ") + e.why();
    return what + ": " + std::to_string(s.bytes) + " bytes in " + secs + " (" +
           size_text(static_cast<unsigned long long>(rate)) + "/s), " + std::to_string(s.retries) +
           " retries";
}

namespace {

const char* const kSendUsage = "send [--protocol P] FILE... ENDPOINT";
const char* const kReceiveUsage =
    "receive [--protocol P] [--overwrite] [--keep-partial] [PATH] ENDPOINT";

// The engine on the line, with a line of progress on a terminal.
struct transferring : talker {
    transferring(transfer::engine& e, transfer::protocol p) : e(e), p(p) {
        started = now_ms();
        show = isatty(STDERR_FILENO);
    }
    bool step(long long now, std::string& out) override {
        if (ended && !e_ended) {
            e_ended = true;
            // A wait under way ends at once: the line is gone.
            e.cancel("the line ended", out);
            out.clear();
        }
        bool going = e.step(now, out);
        if (show && now - shown >= 250) {
            shown = now;
            std::fprintf(stderr, "\r\033[K%s", progress_line(e, p, now - started).c_str());
        }
        return going;
    }
    long long wake_at() const override {
        long long w = e.wake_at();
        return show && w > shown + 250 ? shown + 250 : w;
    }
    void input(const unsigned char* b, std::size_t n) override { e.input(b, n); }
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
    if (e.k == kind::console || e.k == kind::listen) {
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
