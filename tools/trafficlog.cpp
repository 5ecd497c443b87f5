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

void stamp(std::string& out, std::int64_t usec) {
    std::time_t secs = static_cast<std::time_t>(usec / 1000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char b[48];
    std::size_t n = std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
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
    if (!hex) {
        out += ' ';
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char c = p[i];
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c >= 0x20 && c < 0x7F) {
                        out += static_cast<char>(c);
                    } else {
                        out += "\\x";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    }
            }
        }
        out += '\n';
        return;
    }
    out += n == 1 ? " byte\n" : " bytes\n";
    for (std::size_t at = 0; at < n; at += 16) {
        char line[80];
        std::snprintf(line, sizeof line, "  %04zx  ", at);
        out += line;
        for (std::size_t i = 0; i < 16; ++i) {
            if (at + i < n) {
                out += kHex[p[at + i] >> 4];
                out += kHex[p[at + i] & 15];
                out += ' ';
            } else {
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += ' ';
        for (std::size_t i = at; i < n && i < at + 16; ++i)
            out += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
        out += '\n';
    }
}

traffic_log::~traffic_log() {
    flush();
    if (own_ && fd_ >= 0) ::close(fd_);
}

bool traffic_log::open(const std::string& path, bool hex, std::string& error) {
    hex_ = hex;
    path_ = path;
    if (path == "-") {
        fd_ = STDERR_FILENO;
        own_ = false;
    } else {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error = "cannot open log " + path + ": " + std::strerror(errno);
            return false;
        }
        own_ = true;
    }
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
    while (fd_ >= 0 && off < buf_.size()) {
        ssize_t k = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (k > 0) {
            off += static_cast<std::size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            stop(k < 0 ? errno : ENOSPC);
        }
    }
    buf_.clear();
}

void traffic_log::stop(int err) {
    std::fprintf(stderr, "comlink: log %s: %s; the log ends here, the bridge goes on\n",
                 path_ == "-" ? "on stderr" : path_.c_str(), std::strerror(err));
    if (own_) ::close(fd_);
    fd_ = -1;
}

}  // namespace tool
