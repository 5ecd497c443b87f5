#include "proto/trafficlog.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace tool {
namespace {

const char kHex[] = "0123456789abcdef";

// Each byte's text form, at most four characters, and its length; its two
// hex digits and its dump column character.
struct escapes {
    char text[256][4];
    unsigned char len[256];
    char hex[256][2];
    char shown[256];
    escapes() {
        for (int c = 0; c < 256; ++c) {
            char* t = text[c];
            hex[c][0] = kHex[c >> 4];
            hex[c][1] = kHex[c & 15];
            shown[c] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            len[c] = 2;
            t[0] = '\\';
            t[2] = t[3] = 0;
            switch (c) {
                case '\\': t[1] = '\\'; break;
                case '\r': t[1] = 'r'; break;
                case '\n': t[1] = 'n'; break;
                case '\t': t[1] = 't'; break;
                default:
                    if (c >= 0x20 && c < 0x7F) {
                        t[0] = static_cast<char>(c);
                        t[1] = 0;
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

const escapes& table() {
    static const escapes e;
    return e;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// Nonzero when any of eight bytes is not shown as it is in the text form
// (below 0x20, 0x7F and above, or a backslash). Exact as a whole: a borrow or
// carry between bytes only ever starts at a byte that is flagged anyway.
inline std::uint64_t needs_escape(std::uint64_t x) {
    std::uint64_t below = (x - kOnes * 0x20) & ~x;
    std::uint64_t del = x + kOnes;
    std::uint64_t bs = x ^ (kOnes * '\\');
    return (below | del | x | ((bs - kOnes) & ~bs)) & kHigh;
}

// The dump's column for eight bytes: each printable byte as it is, '.' for
// the others, decided per byte with no carry between them.
inline std::uint64_t shown8(std::uint64_t x) {
    std::uint64_t low = x & ~kHigh;
    std::uint64_t ok = (low + kOnes * 0x60) & ~(low + kOnes) & ~x & kHigh;
    std::uint64_t keep = (ok >> 7) * 0xFF;
    return (x & keep) | (kOnes * '.' & ~keep);
}

// One byte's text form at w; the end. All is loaded before the store, which
// could otherwise alias the table and the input and make them be read again.
inline char* escape(char* w, unsigned char c, const escapes& e) {
    std::uint32_t v;
    std::memcpy(&v, e.text[c], 4);
    std::size_t len = e.len[c];
    std::memcpy(w, &v, 4);
    return w + len;
}

inline void put_hex(char* w, unsigned char c, const escapes& e) { std::memcpy(w, e.hex[c], 2); }

// "2026-12-23 14:30:05.000042" at w; the end.
char* stamp(char* w, std::int64_t usec) {
    std::time_t secs = static_cast<std::time_t>(usec / 1000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char b[48];
    std::size_t n = std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    n += static_cast<std::size_t>(
        std::snprintf(b + n, sizeof b - n, ".%06ld", static_cast<long>(usec % 1000000)));
    std::memcpy(w, b, n);
    return w + n;
}

std::int64_t now_usec() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

namespace {

// Each line of the dump: "  OOOO  " 16 x "hh " with a gap after 8, a space,
// the ASCII. The offset has four digits, or eight in a chunk longer than
// 64 KiB, so that no offset wraps.
constexpr std::size_t kLine = 8 + 16 * 3 + 1 + 1 + 16 + 1;
constexpr std::size_t kWide = 4;  // the eight-digit offset's extra width

std::size_t offset_extra(std::size_t n) { return n > 0x10000 ? kWide : 0; }

// The most a chunk's text can take, with the slack of the widest copies.
std::size_t longest(std::size_t n, std::size_t tag, bool hex) {
    return 64 + tag + (hex ? 8 + (n + 15) / 16 * (kLine + offset_extra(n)) : 4 * n + 8);
}

// A chunk's text at w, in room made once (longest()): a log of a fast bridge
// formats hundreds of megabytes a second. The end.
char* format_at(char* w, char dir, std::int64_t usec, const unsigned char* p, std::size_t n,
                bool hex, const char* tag, std::size_t tag_len) {
    w = stamp(w, usec);
    *w++ = ' ';
    *w++ = dir;
    *w++ = ' ';
    if (tag_len) {
        std::memcpy(w, tag, tag_len);
        w += tag_len;
        *w++ = ' ';
    }
    w = std::to_chars(w, w + 24, n).ptr;
    const escapes& e = table();
    if (!hex) {
        // Eight plain bytes at a time are copied whole; a word with anything
        // to escape goes a byte at a time, four characters copied for each
        // and the pointer moved by the length. The room holds the widest case
        // and the slack of the last copy.
        *w++ = ' ';
        std::size_t i = 0;
        while (i + 8 <= n) {
            std::uint64_t x;
            std::memcpy(&x, p + i, 8);
            if (!needs_escape(x)) {
                std::memcpy(w, &x, 8);
                w += 8;
                i += 8;
                continue;
            }
            for (std::size_t end = i + 8; i < end; ++i) w = escape(w, p[i], e);
        }
        for (; i < n; ++i) w = escape(w, p[i], e);
        *w++ = '\n';
        return w;
    }
    std::memcpy(w, n == 1 ? " byte\n" : " bytes\n", n == 1 ? 6 : 7);
    w += n == 1 ? 6 : 7;
    // Full lines start from a template with every space in place; the digits
    // and the column go in at fixed places.
    static const char kBlank[kLine + kWide + 1] =
        "                                                                              \n";
    const std::size_t extra = offset_extra(n), line_len = kLine + extra;
    const std::size_t digits = 8 + extra, column = digits + 16 * 3 + 1 + 1;
    const char* blank = kBlank + kWide - extra;
    for (std::size_t line = 0; line < n; line += 16, w += line_len) {
        std::memcpy(w, blank, line_len);
        for (std::size_t b = 0, pairs = (4 + extra) / 2; b < pairs; ++b)
            put_hex(w + 2 + 2 * b, static_cast<unsigned char>(line >> (8 * (pairs - 1 - b))), e);
        std::size_t k = n - line < 16 ? n - line : 16;
        const unsigned char* q = p + line;
        if (k == 16) {  // all lines but the last: no test per byte
            for (std::size_t i = 0; i < 8; ++i) put_hex(w + digits + 3 * i, q[i], e);
            for (std::size_t i = 8; i < 16; ++i) put_hex(w + digits + 1 + 3 * i, q[i], e);
            for (std::size_t i = 0; i < 16; i += 8) {
                std::uint64_t x;
                std::memcpy(&x, q + i, 8);
                x = shown8(x);
                std::memcpy(w + column + i, &x, 8);
            }
            continue;
        }
        for (std::size_t i = 0; i < k; ++i) {
            put_hex(w + digits + 3 * i + (i >= 8), q[i], e);
            w[column + i] = e.shown[q[i]];
        }
        // The last line ends after its own column.
        w[column + k] = '\n';
        w -= line_len - (column + k + 1);
    }
    return w;
}

}  // namespace

void format_chunk(std::string& out, char dir, std::int64_t usec, const unsigned char* p,
                  std::size_t n, bool hex, const std::string& tag) {
    std::size_t at = out.size();
    out.resize(at + longest(n, tag.size(), hex));
    char* end = format_at(&out[at], dir, usec, p, n, hex, tag.data(), tag.size());
    out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// A chunk or a note as the caller gathers it: this, the tag, the bytes.
struct record {
    std::int64_t usec;
    std::uint32_t n;
    std::uint16_t tag;
    char kind;  // 'c' a chunk, 'n' a note
    char dir;
};

}  // namespace

char* traffic_log::buffer::room(std::size_t n) {
    if (cap - size < n) {
        std::size_t want = cap * 2 > size + n ? cap * 2 : size + n;
        std::unique_ptr<char[]> q(new char[want]);
        if (size) std::memcpy(q.get(), p.get(), size);
        p = std::move(q);
        cap = want;
    }
    return end();
}

void traffic_log::buffer::append(const void* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    size += n;
}

namespace {

// Opens a log file to append to it, or -1 with errno, or with the reason in
// why. Never through a symbolic link: one in a shared directory may point at
// another user's file, which would take the traffic and keep its own mode.
// A file that is there already must be the user's own and closed to group
// and others, as a new one is made (0600): the log holds what callers typed,
// passwords at a login prompt too. fresh: the name must be free, as after a
// rotation renamed the file away; whatever is there then is not ours.
int open_log_file(const std::string& path, bool fresh, std::string& why) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    int fd = ::open(path.c_str(), fresh ? flags | O_EXCL : flags | O_NONBLOCK, 0600);
    if (fd < 0) {
        int err = errno;
        struct stat st {};
        if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            why =
                "it is a symbolic link (a log is never written through one: name the file "
                "itself, or - for stderr)";
        errno = err;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // A FIFO or a terminal keeps nothing: it is whoever reads it.
    if (S_ISREG(st.st_mode) && (st.st_uid != geteuid() || (st.st_mode & 077))) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = st.st_uid != geteuid() ? std::string("it belongs to another user")
                                     : std::string("group or others may read or write it (mode ") +
                                           mode + "; chmod go= it, or name a new file)";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

traffic_log::~traffic_log() {
    if (formatter_.joinable()) {
        pass_on();
        settle_gap();
        {
            std::lock_guard<std::mutex> lk(m_);
            raw_.ended = true;
        }
        raw_.ready.notify_one();
        // All that came is written, unless the writer stands still: a FIFO
        // whose reader reads nothing must not keep the command from ending.
        {
            std::unique_lock<std::mutex> lk(m_);
            wait_moving(lk, [this] { return done_; });
        }
        formatter_.join();
    }
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lk(m_);
            text_.ended = true;
        }
        text_.ready.notify_one();
        writer_.join();
    }
    if (own_ && fd_ >= 0) ::close(fd_);
}

// Opens the log's path without waiting: a FIFO opened for writing would wait
// for a reader, so it is tried again and again, and a stop ends the wait.
bool traffic_log::open_path(const std::string& path, const std::atomic<int>* stop,
                            std::string& error) {
    bool said = false;
    for (;;) {
        std::string why;
        fd_ = open_log_file(path, false, why);
        if (fd_ >= 0) return true;
        if (!why.empty()) {
            error = "cannot use log " + path + ": " + why;
            return false;
        }
        if (errno != ENXIO) break;
        if (stop && *stop) {
            error = "stopped while waiting for a reader of the log " + path;
            return false;
        }
        if (!said)
            std::fprintf(stderr, "comlink: waiting for a reader of the log %s\n", path.c_str());
        said = true;
        poll(nullptr, 0, 100);
    }
    error = "cannot open log " + path + ": " + std::strerror(errno);
    return false;
}

bool traffic_log::parse_target(const std::string& text, std::string& path, rotation& r,
                               std::string& error) {
    path = text;
    r = rotation{};
    bool max = false, keep = false;
    for (;;) {
        std::size_t comma = path.rfind(',');
        if (comma == std::string::npos) break;
        std::string o = path.substr(comma + 1);
        bool is_max = o.rfind("max=", 0) == 0, is_keep = o.rfind("keep=", 0) == 0;
        if (!is_max && !is_keep) break;
        if (is_max ? max : keep) {
            error = "--log: " + std::string(is_max ? "max" : "keep") + " given twice";
            return false;
        }
        std::string v = o.substr(is_max ? 4 : 5);
        unsigned long long unit = 1;
        if (is_max && !v.empty() && std::strchr("kmg", v.back())) {
            unit = v.back() == 'k' ? 1ull << 10 : v.back() == 'm' ? 1ull << 20 : 1ull << 30;
            v.pop_back();
        }
        char* end = nullptr;
        unsigned long long n = v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))
                                   ? 0
                                   : std::strtoull(v.c_str(), &end, 10);
        bool ok = end && *end == '\0' &&
                  (is_max ? n >= 1 && n <= (1ull << 40) / unit && n * unit >= 4096 : n <= 1000);
        if (!ok) {
            error = "--log: bad value for " + std::string(is_max ? "max" : "keep") + ": '" +
                    o.substr(is_max ? 4 : 5) + "'" +
                    (is_max ? " (bytes, or k, m or g of them, 4k at least)" : " (0 to 1000)");
            return false;
        }
        if (is_max) {
            r.max = n * unit;
            max = true;
        } else {
            r.keep = static_cast<unsigned>(n);
            keep = true;
        }
        path.erase(comma);
    }
    if (keep && !max) {
        error = "--log: keep wants max=SIZE";
        return false;
    }
    if (max && path == "-") {
        error = "--log: max and keep rotate a file, not stderr";
        return false;
    }
    if (path.empty()) {
        error = "--log wants a FILE";
        return false;
    }
    return true;
}

bool traffic_log::open(const std::string& path, bool hex, std::string& error,
                       const std::atomic<int>* stop, rotation r) {
    hex_ = hex;
    path_ = path;
    rotation_ = r;
    if (path == "-") {
        fd_ = STDERR_FILENO;
        own_ = false;
    } else {
        if (!open_path(path, stop, error)) return false;
        own_ = true;
    }
    struct stat st {};
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    file_size_ = regular_ ? static_cast<unsigned long long>(st.st_size) : 0;
    if (!regular_) rotation_.max = 0;  // a FIFO or a terminal is not renamed
    cur_.room(kBatch);
    out_.room(kWrite + 4 * kBatch);
    live_ = true;
    // Signals are the caller's to take: its poll is what they must wake.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        formatter_ = std::thread([this] { format_all(); });
        writer_ = std::thread([this] { write_all(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the log's writer: ") + e.what();
        live_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return live_;
}

void traffic_log::put(char kind, char dir, const unsigned char* p, std::size_t n,
                      const std::string& tag) {
    record r{now_usec(), static_cast<std::uint32_t>(n), static_cast<std::uint16_t>(tag.size()),
             kind, dir};
    cur_.append(&r, sizeof r);
    cur_.append(tag.data(), r.tag);
    cur_.append(p, n);
    if (kind == 'c') cur_bytes_ += n;
    if (cur_.size >= kBatch) pass_on();
}

void traffic_log::note(const std::string& line) {
    if (active()) put('n', 0, reinterpret_cast<const unsigned char*>(line.data()), line.size(), {});
}

void traffic_log::chunk(char dir, const unsigned char* p, std::size_t n, const std::string& tag) {
    // A record counts in 32 bits; a chunk is at most a read's worth.
    for (std::size_t k; active() && n > 0; p += k, n -= k) {
        k = n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30);
        put('c', dir, p, k, tag);
    }
}

void traffic_log::pass_on() {
    if (cur_.size == 0) return;
    if (!active()) {
        cur_.size = cur_bytes_ = 0;
        return;
    }
    // The mark of a gap goes first, where the dropped records stood.
    if (mark_gap() && offer(raw_, cur_, sent_ + 1)) {
        ++sent_;
    } else {
        if (not_logged_ == 0)
            std::fprintf(stderr,
                         "comlink: log %s falls behind; what it cannot take is not logged, and "
                         "the log says where\n",
                         path_ == "-" ? "on stderr" : path_.c_str());
        gap_ += cur_bytes_;
        not_logged_ += cur_bytes_;
        cur_.size = 0;
    }
    cur_bytes_ = 0;
}

// True once no gap waits to be marked.
bool traffic_log::mark_gap() {
    if (gap_ == 0) return true;
    std::string line = std::to_string(gap_) + " bytes not logged";
    record r{now_usec(), static_cast<std::uint32_t>(line.size()), 0, 'n', 0};
    buffer mark;
    mark.append(&r, sizeof r);
    mark.append(line.data(), line.size());
    if (!offer(raw_, mark, sent_ + 1)) return false;
    ++sent_;
    gap_ = 0;
    return true;
}

// A gap still unmarked once nothing more comes: marked when the log has
// taken what it holds, unless it stands still.
void traffic_log::settle_gap() {
    if (gap_ == 0 || !active()) return;
    {
        std::unique_lock<std::mutex> lk(m_);
        wait_moving(lk, [this] { return raw_.bytes == 0 || abandon_ || !active(); });
    }
    if (!abandon_) mark_gap();
}

void traffic_log::flush() {
    pass_on();
    settle_gap();
    std::unique_lock<std::mutex> lk(m_);
    wait_moving(lk, [this] { return written_ >= sent_ || !active(); });
}

// Waits on room_ until done() holds; gives up what the writer holds once it
// made no progress for kStallMs.
template <class Done>
void traffic_log::wait_moving(std::unique_lock<std::mutex>& lk, Done done) {
    unsigned long long seen = progress_;
    while (!room_.wait_for(lk, std::chrono::milliseconds(stall_ms_), done)) {
        if (progress_ == seen) {
            abandon_ = true;
            lk.unlock();
            room_.notify_all();
            text_.ready.notify_all();
            lk.lock();
            room_.wait(lk, done);
            return;
        }
        seen = progress_;
    }
}

// Queues b on l; b comes back empty. Under m_.
void traffic_log::enqueue(lane& l, buffer& b, unsigned long long mark) {
    l.bytes += b.size;
    l.q.emplace_back(std::move(b), mark);
    if (!l.spare.empty()) {
        b = std::move(l.spare.back());
        l.spare.pop_back();
    } else {
        b = buffer();
        b.room(kBatch);
    }
}

// Queues b on l, waiting while l is full (unless the log is given up).
void traffic_log::hand(lane& l, buffer& b, unsigned long long mark) {
    std::unique_lock<std::mutex> lk(m_);
    room_.wait(lk, [&] { return l.bytes == 0 || l.bytes + b.size <= kQueued || abandon_; });
    enqueue(l, b, mark);
    lk.unlock();
    l.ready.notify_one();
}

// Queues b on l if l has room; false, with b as it was, when it has none.
bool traffic_log::offer(lane& l, buffer& b, unsigned long long mark) {
    std::unique_lock<std::mutex> lk(m_);
    if (l.bytes != 0 && l.bytes + b.size > kQueued) return false;
    enqueue(l, b, mark);
    lk.unlock();
    l.ready.notify_one();
    return true;
}

// The next buffer on l; false once l ended and is empty.
bool traffic_log::take(lane& l, buffer& b, unsigned long long& mark) {
    std::unique_lock<std::mutex> lk(m_);
    l.ready.wait(lk, [&] { return !l.q.empty() || l.ended; });
    if (l.q.empty()) return false;
    b = std::move(l.q.front().first);
    mark = l.q.front().second;
    l.q.pop_front();
    return true;
}

// What b took on l is free again; true when more waits.
bool traffic_log::release(lane& l, buffer& b) {
    bool more;
    {
        std::lock_guard<std::mutex> lk(m_);
        l.bytes -= b.size;
        b.size = 0;
        if (l.spare.size() < 2) l.spare.push_back(std::move(b));
        more = !l.q.empty();
    }
    room_.notify_all();
    return more;
}

void traffic_log::format_all() {
    buffer b;
    unsigned long long mark = 0;
    while (take(raw_, b, mark)) {
        if (active()) format(b, mark - 1);
        // Text goes on in whole writes while more comes, at once when the
        // caller caught up.
        if (!release(raw_, b)) hand(text_, out_, mark);
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        text_.ended = true;
    }
    text_.ready.notify_one();
}

void traffic_log::format(const buffer& batch, unsigned long long before) {
    const char* data = batch.p.get();
    for (std::size_t at = 0; at < batch.size;) {
        record r;
        std::memcpy(&r, data + at, sizeof r);
        at += sizeof r;
        const char* tag = data + at;
        at += r.tag;
        const char* body = data + at;
        at += r.n;
        if (r.kind == 'n') {
            out_.append("# ", 2);
            out_.append(body, r.n);
            out_.append("\n", 1);
        } else {
            out_.room(longest(r.n, r.tag, hex_));
            out_.size = static_cast<std::size_t>(
                format_at(out_.end(), r.dir, r.usec, reinterpret_cast<const unsigned char*>(body),
                          r.n, hex_, tag, r.tag) -
                out_.p.get());
        }
        if (out_.size >= kWrite) hand(text_, out_, before);
    }
}

void traffic_log::write_all() {
    buffer text;
    unsigned long long mark = 0;
    while (take(text_, text, mark)) {
        write_out(text);
        {
            std::lock_guard<std::mutex> lk(m_);
            written_ = mark;
        }
        release(text_, text);
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        done_ = true;
    }
    room_.notify_all();
}

// A file on disk takes each write whole. Anything else (a FIFO, a terminal)
// is waited on in passes that the end of the log can break off, and a
// descriptor that may block (stderr) is given no more than a page after it
// showed room, so that the write itself does not wait.
void traffic_log::write_out(const buffer& text) {
    std::size_t off = 0;
    while (active() && off < text.size && !abandon_) {
        std::size_t n = text.size - off;
        if (rotation_.max && file_size_ + n > rotation_.max) {
            // What fits, up to a line's end; with nothing of that, the file
            // is rotated first, and a new file takes at least one line.
            const char* from = text.p.get() + off;
            std::size_t fits = rotation_.max > file_size_ ? rotation_.max - file_size_ : 0;
            std::size_t cut = fits;
            while (cut > 0 && from[cut - 1] != '\n') --cut;
            if (cut == 0 && file_size_ > 0) {
                if (!rotate()) return;
                continue;
            }
            if (cut == 0) {  // one line longer than max: whole, alone
                const void* nl = std::memchr(from, '\n', n);
                cut = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1 : n;
            }
            n = cut;
        }
        if (!regular_) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (!own_ && n > 4096) n = 4096;
        }
        ssize_t k = ::write(fd_, text.p.get() + off, n);
        if (k > 0) {
            off += static_cast<std::size_t>(k);
            file_size_ += static_cast<unsigned long long>(k);
            ++progress_;
        } else if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            stop(k < 0 ? errno : ENOSPC);
        }
    }
}

// FILE.(keep-1) becomes FILE.keep, and so on down to FILE, which becomes
// FILE.1; a new FILE is opened. With keep 0 the file is only begun again.
bool traffic_log::rotate() {
    int err = 0;
    if (rotation_.keep == 0) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) err = errno;
    } else {
        for (unsigned i = rotation_.keep; i > 1 && !err; --i) {
            std::string from = path_ + "." + std::to_string(i - 1),
                        to = path_ + "." + std::to_string(i);
            if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) err = errno;
        }
        if (!err && ::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) err = errno;
    }
    std::string why;
    if (!err) {
        int fd = open_log_file(path_, true, why);
        if (fd < 0) {
            err = errno;
            if (why.empty() && err == EEXIST) why = "something took its name after the rotation";
        } else {
            ::close(fd_);
            fd_ = fd;
            file_size_ = 0;
            return true;
        }
    }
    stop(err, why);
    return false;
}

void traffic_log::stop(int err, const std::string& why) {
    std::fprintf(stderr, "comlink: log %s: %s; the log ends here, the bridge goes on\n",
                 path_ == "-" ? "on stderr" : path_.c_str(),
                 why.empty() ? std::strerror(err) : why.c_str());
    if (own_) ::close(fd_);
    fd_ = -1;
    failed_ = true;
    live_ = false;
}

}  // namespace tool
