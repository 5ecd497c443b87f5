#include "console_fake.h"

#include <algorithm>

#include "../../src/console/out.h"

namespace fake {
console& console::get() {
    static console* c = new console;  // outlives the stream's flush at exit
    return *c;
}
}  // namespace fake

namespace {
fake::console& f() { return fake::console::get(); }
}  // namespace

namespace comlink::keyboard {

bool open() { return f().has_console; }

// Leaves the event queued, so a later read returns the same one.
int peek(event& e) {
    if (!f().has_console) return -1;
    if (f().events.empty()) return 0;
    e = f().events.front();
    return 1;
}

bool read(event& e) {
    ++f().reads;
    // A scripted failure uses up its count but no event, so the next read can still deliver it.
    if (f().failed_reads > 0) {
        --f().failed_reads;
        return false;
    }
    if (f().events.empty()) return false;  // a real console would wait here
    e = f().events.front();
    f().events.pop_front();
    return true;
}

bool get_mode(std::uint32_t& mode) {
    mode = f().mode;
    return f().has_console;
}

void set_mode(std::uint32_t mode) {
    f().mode = mode;
    f().modes_set.push_back(mode);
}

}  // namespace comlink::keyboard

namespace comlink::out {

bool is_char_device() { return f().out_is_char; }
bool adds_cr() { return false; }  // the fake's output is never a terminal that adds CRs

long write(const void* buf, std::size_t n) {
    f().out_writes.push_back(n);
    long r = static_cast<long>(n);
    if (!f().out_results.empty()) {
        // A scripted 4 against 10 offered bytes stores and returns 4; a -1 is returned with
        // nothing stored.
        r = std::min(f().out_results.front(), r);
        f().out_results.pop_front();
    }
    if (r > 0) {
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        f().out.insert(f().out.end(), p, p + r);
    }
    return r;
}

}  // namespace comlink::out
