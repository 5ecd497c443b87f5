/*
 * Replaces the pipe end functions with ones that take their results from queues in one shared
 * pipe_ends object and log what was asked of them. Handles are mostly ignored, so both ends of
 * every pipe draw on the same script.
 */
#include "ends_fake.h"

#include <algorithm>
#include <cstring>

namespace fake {
pipe_ends& pipe_ends::get() {
    static pipe_ends p;
    return p;
}
}  // namespace fake

namespace comlink::ends {
namespace {
fake::pipe_ends& f() { return fake::pipe_ends::get(); }
}  // namespace

bool create(handle& read_end, handle& write_end, mine ours) {
    f().created.push_back(ours);
    // With the default of 2, the first two calls give handles 10, 11 and 12, 13, and the third
    // fails.
    if (f().creates_ok-- <= 0) return false;
    read_end = fake::h(f().next++);
    write_end = fake::h(f().next++);
    return true;
}

long available(handle) {
    if (f().peeks.empty()) return 0;
    long v = f().peeks.front();
    f().peeks.pop_front();
    return v;
}

std::size_t read(handle, void* buf, std::size_t n) {
    if (f().reads.empty()) return 0;
    std::vector<unsigned char> d = f().reads.front();
    f().reads.pop_front();
    // One chunk serves one call: whatever exceeds n is dropped, not kept for the next read.
    std::size_t k = std::min(n, d.size());
    if (k) std::memcpy(buf, d.data(), k);
    return k;
}

long write(handle, const void* buf, std::size_t n, handle) {
    f().write_sizes.push_back(n);
    long r = static_cast<long>(n);
    if (!f().writes.empty()) {
        r = std::min(f().writes.front(), r);
        f().writes.pop_front();
    }
    if (r > 0) {
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        f().written.insert(f().written.end(), p, p + r);
    }
    // Runs after the bytes are logged, so the hook sees this write and can queue the result of the
    // next.
    if (f().on_write) f().on_write();
    return r;
}

void wait_writable(handle, unsigned) { ++f().waits; }

void close(handle h) { f().closed.push_back(reinterpret_cast<std::intptr_t>(h)); }

}  // namespace comlink::ends
