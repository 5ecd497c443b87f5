/*
 * Turns the chunks that cross a bridge into log text and writes it to a file or to stderr. chunk()
 * stamps the time and formats straight into a buffer in memory, note() adds a comment line to the
 * same buffer, and flush() writes it out when it has grown large enough, on request, or at
 * destruction. A descriptor of -1 means there is no log: open() sets it, a failed write puts it
 * back, and chunks and notes are then dropped.
 */
#include "trafficlog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tool {
namespace {

const char kHex[] = "0123456789abcdef";

// Each byte's text form, at most four characters, and its length: one table
// lookup and a fixed-size copy per byte, no branch on the byte.
struct escapes {
    char text[256][4];
    unsigned char len[256];
    char hex[256][3];  // "hh " of the dump
    char shown[256];   // the dump's ASCII column
    escapes() {
        for (int c = 0; c < 256; ++c) {
            char* t = text[c];
            hex[c][0] = kHex[c >> 4];
            hex[c][1] = kHex[c & 15];
            hex[c][2] = ' ';
            shown[c] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            // Two characters, a backslash and a letter, is the length for the four named cases;
            // the default branch replaces it with 1 or 4. The byte 7 becomes \x07.
            len[c] = 2;
            t[0] = '\\';
            switch (c) {
                case '\\': t[1] = '\\'; break;
                case '\r': t[1] = 'r'; break;
                case '\n': t[1] = 'n'; break;
                case '\t': t[1] = 't'; break;
                default:
                    if (c >= 0x20 && c < 0x7F) {
                        t[0] = static_cast<char>(c);
                        len[c] = 1;
                    } else {
                        t[1] = 'x';
                        t[2] = kHex[c >> 4];
                        t[3] = kHex[c & 15];
                        len[c] = 4;
                    }
            }
        }
    }
};

// Built at the first call, which the language makes safe between threads, and constant afterwards.
const escapes& table() {
    static const escapes e;
    return e;
}

void stamp(std::string& out, std::int64_t usec) {
    std::time_t secs = static_cast<std::time_t>(usec / 1000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char b[48];
    std::size_t n = std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    // The zero padding keeps the fraction six digits wide: 5 microseconds print as .000005. The
    // date before it is in local time.
    std::snprintf(b + n, sizeof b - n, ".%06ld", static_cast<long>(usec % 1000000));
    out += b;
}

std::int64_t now_usec() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

void format_chunk(std::string& out, char dir, std::int64_t usec, const unsigned char* p,
                  std::size_t n, bool hex, const std::string& tag) {
    stamp(out, usec);
    out += ' ';
    out += dir;
    out += ' ';
    if (!tag.empty()) {
        out += tag;
        out += ' ';
    }
    out += std::to_string(n);
    // The body is written through a pointer into room made once: a log of a
    // fast bridge formats megabytes a second.
    std::size_t at = out.size();
    const escapes& e = table();
    if (!hex) {
        // Four characters copied for every byte, the pointer moved by the
        // length: the room holds the widest case and three to spare.
        out.resize(at + 2 + 4 * n + 3);
        char* w = &out[at];
        *w++ = ' ';
        for (std::size_t i = 0; i < n; ++i) {
            // Copies four characters even for a shorter form; the next copy or the final resize
            // discards the surplus. For the two bytes "A" and newline the room is 2 + 8 + 3 = 13,
            // and 5 characters are kept: the space, A, \n as two characters, and the line's end.
            std::memcpy(w, e.text[p[i]], 4);
            w += e.len[p[i]];
        }
        *w++ = '\n';
        out.resize(static_cast<std::size_t>(w - out.data()));
        return;
    }
    out += n == 1 ? " byte\n" : " bytes\n";
    // Each line: "  OOOO  " 16 x "hh " with a gap after 8, a space, the ASCII.
    constexpr std::size_t kLine = 8 + 16 * 3 + 1 + 1 + 16 + 1;
    at = out.size();
    // Room for whole lines of 75 characters, rounded up: 20 bytes need two lines, 150 characters.
    // The pointer is taken after this resize because growing may move the string.
    out.resize(at + (n + 15) / 16 * kLine);
    char* w = &out[at];
    for (std::size_t line = 0; line < n; line += 16) {
        *w++ = ' ';
        *w++ = ' ';
        // Highest digit first: offset 416 prints as 01a0.
        for (int shift = 12; shift >= 0; shift -= 4) *w++ = kHex[(line >> shift) & 15];
        *w++ = ' ';
        *w++ = ' ';
        std::size_t k = n - line < 16 ? n - line : 16;
        const unsigned char* q = p + line;
        if (k == 16) {  // all lines but the last: no test per byte
            for (std::size_t i = 0; i < 8; ++i, w += 3) std::memcpy(w, e.hex[q[i]], 3);
            *w++ = ' ';
            for (std::size_t i = 8; i < 16; ++i, w += 3) std::memcpy(w, e.hex[q[i]], 3);
            *w++ = ' ';
            for (std::size_t i = 0; i < 16; ++i) w[i] = e.shown[q[i]];
            w += 16;
            *w++ = '\n';
            continue;
        }
        for (std::size_t i = 0; i < 16; ++i) {
            // Missing bytes are filled with spaces so that the ASCII column of a short last line
            // stays aligned.
            std::memcpy(w, i < k ? e.hex[q[i]] : "   ", 3);
            w += 3;
            if (i == 7) *w++ = ' ';
        }
        *w++ = ' ';
        for (std::size_t i = 0; i < k; ++i) *w++ = e.shown[q[i]];
        *w++ = '\n';
    }
    // Trims what a short last line left unused: with 20 bytes it has 4 ASCII characters instead of
    // 16, so 138 of the 150 remain.
    out.resize(static_cast<std::size_t>(w - out.data()));
}

traffic_log::~traffic_log() {
    flush();
    // Standard error is not owned and stays open for the rest of the program.
    if (own_ && fd_ >= 0) ::close(fd_);
}

bool traffic_log::open(const std::string& path, bool hex, std::string& error) {
    hex_ = hex;
    path_ = path;
    if (path == "-") {
        fd_ = STDERR_FILENO;
        own_ = false;
    } else {
        // O_APPEND adds to an existing log instead of overwriting it, and O_CLOEXEC keeps the
        // descriptor out of programs started by exec.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error = "cannot open log " + path + ": " + std::strerror(errno);
            return false;
        }
        own_ = true;
    }
    // The buffer passes kBuffer before chunk() flushes it; the extra room lets a small last chunk
    // fit without a reallocation.
    buf_.reserve(kBuffer + 4096);
    return true;
}

void traffic_log::note(const std::string& line) {
    if (fd_ < 0) return;
    buf_ += "# ";
    buf_ += line;
    buf_ += '\n';
}

void traffic_log::chunk(char dir, const unsigned char* p, std::size_t n, const std::string& tag) {
    if (fd_ < 0 || n == 0) return;
    format_chunk(buf_, dir, now_usec(), p, n, hex_, tag);
    if (buf_.size() >= kBuffer) flush();
}

void traffic_log::flush() {
    std::size_t off = 0;
    // write may take only part of the buffer, so off carries on from there. The test of fd_ ends
    // the loop after stop().
    while (fd_ >= 0 && off < buf_.size()) {
        ssize_t k = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (k > 0) {
            off += static_cast<std::size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that returns 0 sets no errno, so it is reported as a full disk rather than
            // retried forever.
            stop(k < 0 ? errno : ENOSPC);
        }
    }
    // After a failure this also drops the text that could not be written.
    buf_.clear();
}

void traffic_log::stop(int err) {
    std::fprintf(stderr, "comlink: log %s: %s; the log ends here, the bridge goes on\n",
                 path_ == "-" ? "on stderr" : path_.c_str(), std::strerror(err));
    if (own_) ::close(fd_);
    // Ends the loop in flush() and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
}

}  // namespace tool
