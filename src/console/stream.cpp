#include "stream.h"

#include <cstring>
#include <mutex>

#include "out.h"

namespace comlink::stream {
namespace {

enum class buffering { unknown, line, full };

struct state {
    std::mutex lock;  // the output lock; never the keyboard's
    buffering mode = buffering::unknown;
    std::size_t len = 0;
    unsigned char buf[8192];
};

state& s() {
    static state st;
    return st;
}

// Writes out the first n bytes of the buffer and moves the rest to its start.
// A failed write drops what is left of those n bytes, so that the next write
// starts afresh instead of repeating a failure forever.
void write_out(state& st, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
        long w = out::write(st.buf + off, n - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
    st.len -= n;
    if (st.len > 0) std::memmove(st.buf, st.buf + n, st.len);
}

void flush_locked(state& st) { write_out(st, st.len); }

// Written out when the process exits normally or the library is unloaded.
struct at_exit {
    ~at_exit() { flush(); }
} flush_at_exit;

// Stores the bytes. Unless a flush follows at once (then one write takes
// everything), a line-buffered stream writes out up to the last LF stored by
// this call when the call ends: as if written after each LF, but without a
// write per line.
void store(state& st, const unsigned char* data, std::size_t n, bool flush_follows) {
    if (st.mode == buffering::unknown)
        st.mode = out::is_char_device() ? buffering::line : buffering::full;
    std::size_t lines_end = 0;
    // Asked once per call, and only of a terminal and when an LF comes: its
    // output processing can change while the process runs.
    int add_cr = -1;
    while (n > 0) {
        std::size_t room = sizeof st.buf - st.len;
        if (room < 2) {  // full: no room for a CR LF
            flush_locked(st);
            lines_end = 0;
            room = sizeof st.buf;
        }
        // Copy up to the next LF, keeping room for the CR that goes before it.
        std::size_t chunk = n < room - 1 ? n : room - 1;
        const void* lf = std::memchr(data, 10, chunk);
        std::size_t run =
            lf ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - data) : chunk;
        std::memcpy(st.buf + st.len, data, run);
        st.len += run;
        data += run;
        n -= run;
        if (lf) {
            if (add_cr < 0) add_cr = st.mode == buffering::line && out::adds_cr() ? 0 : 1;
            if (add_cr) st.buf[st.len++] = 13;
            st.buf[st.len++] = 10;
            ++data;
            --n;
            lines_end = st.len;
        }
    }
    if (st.len == sizeof st.buf)
        flush_locked(st);
    else if (st.mode == buffering::line && lines_end > 0 && !flush_follows)
        write_out(st, lines_end);
}

}  // namespace

void put(const unsigned char* data, std::size_t n) {
    state& st = s();
    std::lock_guard<std::mutex> g(st.lock);
    store(st, data, n, false);
}

void send(const unsigned char* data, std::size_t n) {
    state& st = s();
    std::lock_guard<std::mutex> g(st.lock);
    store(st, data, n, true);
    flush_locked(st);
}

void flush() {
    state& st = s();
    std::lock_guard<std::mutex> g(st.lock);
    flush_locked(st);
}

}  // namespace comlink::stream
