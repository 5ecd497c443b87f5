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

// Writes the buffer out. A failed write drops what is left, so that the next
// write starts afresh instead of repeating a failure forever.
void flush_locked(state& st) {
    std::size_t off = 0;
    while (off < st.len) {
        long w = out::write(st.buf + off, st.len - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
    st.len = 0;
}

void append(state& st, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        std::size_t k = sizeof st.buf - st.len;
        if (k > n) k = n;
        std::memcpy(st.buf + st.len, p, k);
        st.len += k;
        p += k;
        n -= k;
        if (st.len == sizeof st.buf) flush_locked(st);
    }
}

// Written out when the process exits normally or the library is unloaded.
struct at_exit {
    ~at_exit() { flush(); }
} flush_at_exit;

}  // namespace

void put(const unsigned char* data, std::size_t n) {
    state& st = s();
    std::lock_guard<std::mutex> g(st.lock);
    if (st.mode == buffering::unknown)
        st.mode = out::is_char_device() ? buffering::line : buffering::full;
    static const unsigned char crlf[2] = {13, 10};
    while (n > 0) {
        const void* lf = std::memchr(data, 10, n);
        std::size_t run = lf ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - data) : n;
        append(st, data, run);
        if (!lf) return;
        append(st, crlf, 2);
        if (st.mode == buffering::line) flush_locked(st);
        data += run + 1;
        n -= run + 1;
    }
}

void flush() {
    state& st = s();
    std::lock_guard<std::mutex> g(st.lock);
    flush_locked(st);
}

}  // namespace comlink::stream
