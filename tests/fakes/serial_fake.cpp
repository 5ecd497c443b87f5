/*
 * Backs the serial port functions with one shared serial_port object, so a test scripts the port
 * and reads back what the channel did through the same state. Handles are ignored: every open port
 * shares the same queues and counters. Reads and write limits are consumed in order, one per call,
 * so tests queue them beforehand or from a hook.
 */
#include "serial_fake.h"

#include <algorithm>
#include <cstring>

namespace fake {
serial_port& serial_port::get() {
    static serial_port p;
    return p;
}
}  // namespace fake

namespace comlink::port {
namespace {
fake::serial_port& f() { return fake::serial_port::get(); }
}  // namespace

handle open(const char* name) {
    // Stores the pointer, not the text, so the name must outlive any look at opened.
    f().opened.push_back(name);
    return f().open_ok ? reinterpret_cast<handle>(static_cast<std::intptr_t>(7)) : kNoPort;
}
void close(handle) { ++f().closes; }
void set_reads_immediate(handle) { ++f().immediate; }
bool set_line(handle, const line& want, bool raise_lines, line* now) {
    if (!f().line_readable) return false;
    f().lines.push_back(want);
    f().raised.push_back(raise_lines);
    line& r = f().running;
    // Zero keeps the running rate. With rate_taken 9700, asking for 9600 leaves 9600 in lines but
    // 9700 in running.
    if (want.baud) r.baud = f().rate_taken ? f().rate_taken : want.baud;
    if (want.data_bits) r.data_bits = want.data_bits;
    if (want.par != parity::keep) r.par = want.par;
    if (want.stop_bits != stop::keep) r.stop_bits = want.stop_bits;
    if (want.out != flow::keep) r.out = want.out;
    if (want.in != flow::keep) r.in = want.in;
    if (now) *now = r;
    return true;
}

bool get_line(handle, line& now) {
    if (!f().line_readable) return false;
    now = f().running;
    return true;
}

std::size_t read(handle, void* buf, std::size_t max) {
    ++f().read_calls;
    if (f().reads.empty()) return 0;
    std::vector<unsigned char> chunk = f().reads.front();
    // The chunk goes whole: with max 4, a 6-byte chunk delivers 4 and drops 2.
    f().reads.pop_front();
    std::size_t n = std::min(max, chunk.size());
    if (n) std::memcpy(buf, chunk.data(), n);
    return n;
}

long write(handle, const void* buf, std::size_t n) {
    f().write_sizes.push_back(n);
    long take = static_cast<long>(n);
    if (!f().write_limits.empty()) {
        // A negative limit wins here and is returned with nothing written.
        take = std::min(take, f().write_limits.front());
        f().write_limits.pop_front();
    }
    if (take > 0) {
        const unsigned char* p = static_cast<const unsigned char*>(buf);
        f().written.insert(f().written.end(), p, p + take);
    }
    if (f().on_write) f().on_write();
    return take;
}

bool wait_readable(handle, unsigned) {
    ++f().waits;
    // No time passes; the hook can queue the data the next read finds.
    if (f().on_wait) f().on_wait();
    return true;
}
void wait_writable(handle, unsigned) {
    ++f().waits;
    if (f().on_wait) f().on_wait();
}
void purge_input(handle) { ++f().purged_in; }
void purge_output(handle) { ++f().purged_out; }
void set_dtr(handle, bool on) { f().dtr.push_back(on); }
void set_rts(handle, bool on) { f().rts.push_back(on); }
bool carrier(handle) {
    ++f().carrier_calls;
    return f().carrier;
}

}  // namespace comlink::port
