// The C functions over the five classes. A handle is the object itself: the
// C types are never completed, only cast back to their class.
#include "comlink_c.h"

#include <comlink.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "os.h"
#include "port_list.h"

namespace {

// The overload is picked by the handle's type. A reinterpret_cast adjusts no address, so each
// handle must come back as exactly the pointer type it was made from: a comlink_serial from a
// TSerial*, a comlink_com from a TCom*.
TCom* of(comlink_com* c) { return reinterpret_cast<TCom*>(c); }
TSerial* of(comlink_serial* s) { return reinterpret_cast<TSerial*>(s); }
TTcpip* of(comlink_tcpip* t) { return reinterpret_cast<TTcpip*>(t); }
TPipe* of(comlink_pipe* p) { return reinterpret_cast<TPipe*>(p); }
TStdio* of(comlink_stdio* c) { return reinterpret_cast<TStdio*>(c); }

// Takes a TCom*, so a TSerial* or TTcpip* argument is first converted to its base by the language
// and only then cast. That is what makes the matching of(comlink_com*) valid; casting the derived
// pointer directly would skip the conversion.
comlink_com* view(TCom* c) { return reinterpret_cast<comlink_com*>(c); }

// The channels read Abort with relaxed atomic loads on every pass of their
// waits, so a store from another thread needs no lock.
unsigned short load(const unsigned short& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
// Relaxed order makes the store itself whole but publishes nothing else: data handed to another
// thread together with Abort needs its own synchronization.
void store(unsigned short& v, unsigned short x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

// Why each channel's last call failed, by its object. Only creation,
// destruction, a failure and the questions about one reach the table: the
// calls that move bytes never do.
struct record {
    int reason = COMLINK_OK;
    long os = 0;
    bool adopted = false;  // a caller's own object, which the C interface did not make
};
std::mutex table_lock;
std::unordered_map<const TCom*, record>& table() {
    static auto* t = new std::unordered_map<const TCom*, record>;  // outlives every static
    return *t;
}
// A caller's own objects are never destroyed through the C interface, so
// their records are not dropped with them: the newest ones are kept, enough
// for any program's live channels, and the table cannot grow without end.
constexpr std::size_t kAdoptedKept = 4096;
std::deque<const TCom*>& adopted_order() {
    static auto* q = new std::deque<const TCom*>;
    return *q;
}

template <class C, class H>
H* create() {
    C* c = new (std::nothrow) C;
    if (c) {
        std::lock_guard<std::mutex> lk(table_lock);
        try {
            table()[c] = record{};
        } catch (...) {
            delete c;
            return nullptr;
        }
    }
    return reinterpret_cast<H*>(c);
}

// Must run before the object is deleted. Once the memory is free, another thread's create may get
// the same address, and a late erase would then remove the new channel's record.
void forget(const TCom* c) {
    if (!c) return;
    std::lock_guard<std::mutex> lk(table_lock);
    table().erase(c);
}

// What a channel is, from the object itself: a C++ caller may hand in a
// channel of its own (the handle is the object), which the table never saw,
// and a class derived from one of the five is that kind. Anything else
// counts as a console: always open, nothing held of its own.
enum class kind { serial, tcpip, pipe, stdio };
kind kind_of(TCom* c) {
    if (dynamic_cast<TSerial*>(c)) return kind::serial;
    if (dynamic_cast<TTcpip*>(c)) return kind::tcpip;
    if (dynamic_cast<TPipe*>(c)) return kind::pipe;
    return kind::stdio;
}

// Records why c's call failed; returns 0, the call's answer.
unsigned short failed(const TCom* c, int reason, long os = 0) {
    std::lock_guard<std::mutex> lk(table_lock);
    auto it = table().find(c);
    if (it == table().end()) {
        try {
            it = table().emplace(c, record{COMLINK_OK, 0, true}).first;
            adopted_order().push_back(c);
        } catch (...) {  // out of memory: the reason is lost, never the caller
            return 0;
        }
        while (adopted_order().size() > kAdoptedKept) {
            auto old = table().find(adopted_order().front());
            if (old != table().end() && old->second.adopted) table().erase(old);
            adopted_order().pop_front();
        }
    }
    it->second.reason = reason;
    it->second.os = os;
    return 0;
}

// A failure that the platform's code tells.
unsigned short failed_os(const TCom* c, int fallback) {
    // Read before failed() takes the lock and touches the table, since library calls made in
    // between may change the platform's code.
    long os = capi::last_os_error();
    return failed(c, capi::reason_of(os, fallback), os);
}

// A parity letter in either case as the class takes it: upper case. The
// class knows N, E, O and M; space parity (S) has no letter there and is
// set here over what the class applied. Mark and space need stick parity,
// which some platforms lack: there they are refused, never ignored.
unsigned char parity_letter(unsigned char p) {
    return p >= 'a' && p <= 'z' ? static_cast<unsigned char>(p - 'a' + 'A') : p;
}
bool valid_parity(unsigned char p) {
    switch (parity_letter(p)) {
        case 'N':
        case 'E':
        case 'O': return true;
        case 'M':
        case 'S': return capi::has_stick_parity();
        default: return false;
    }
}

// The mark for a closed port is (void*)-1 and not null, because descriptor 0 is a usable number on
// POSIX and looks like a null pointer here.
bool port_open(TSerial* s) { return s->PortHandle != reinterpret_cast<void*>(-1); }

// Space parity on the open port, when its settings name it; 1, or 0 with
// the reason.
unsigned short apply_space_parity(TSerial* s) {
    if (s->Parity != 'S') return 1;
    capi::clear_os_error();
    if (capi::set_space_parity(s->PortHandle)) return 1;
    return failed_os(s, COMLINK_BAD_SETTING);
}

}  // namespace

// Gives each definition the C linkage and calling convention that the header declares. Both must
// match the declaration, or callers would look for another name or clean the stack differently.
#define FN(type) extern "C" type COMLINK_C_CALL

// Reasons and versions.
FN(int) comlink_last_error(comlink_com* c) {
    // With no channel there is no record to ask, so the null handle itself is reported as the
    // reason.
    if (!c) return COMLINK_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lk(table_lock);
    // Uses find and not the [] operator, so that asking about a channel never adds a record. The
    // value is copied out under the lock, which lets any thread ask while another one records a
    // failure.
    auto it = table().find(of(c));
    return it == table().end() ? COMLINK_OK : it->second.reason;
}
FN(long) comlink_last_os_error(comlink_com* c) {
    if (!c) return 0;
    std::lock_guard<std::mutex> lk(table_lock);
    auto it = table().find(of(c));
    return it == table().end() ? 0 : it->second.os;
}
// Every answer is a string literal: the caller must not free it, and it stays valid for as long as
// the library is loaded. COMLINK_FAILED and numbers that are not in the list share the default
// text.
FN(const char*) comlink_error_text(int code) {
    switch (code) {
        case COMLINK_OK: return "no error";
        case COMLINK_NOT_FOUND: return "no such device or port";
        case COMLINK_BUSY: return "the port is held by another process";
        case COMLINK_ACCESS_DENIED: return "access denied";
        case COMLINK_REFUSED: return "the connection was refused";
        case COMLINK_RESET: return "the connection was reset or lost";
        case COMLINK_TIMED_OUT: return "timed out";
        case COMLINK_UNREACHABLE: return "the host or its network cannot be reached";
        case COMLINK_NAME_NOT_FOUND: return "the host name does not resolve";
        case COMLINK_BAD_SETTING: return "a value the line or call cannot take";
        case COMLINK_NAME_TOO_LONG: return "the port name is too long";
        case COMLINK_NOT_OPEN: return "the channel is not open";
        case COMLINK_ABORTED: return "aborted";
        case COMLINK_ENDED: return "the other side ended the stream";
        case COMLINK_ADDRESS_IN_USE: return "the address is in use";
        case COMLINK_NOT_A_PORT: return "not a serial port";
        case COMLINK_NO_MEMORY: return "out of memory";
        case COMLINK_BAD_ARGUMENT: return "a null pointer where one is needed";
        default: return "failed (see the platform's code)";
    }
}
FN(const char*) comlink_version(void) { return COMLINK_VERSION_STRING; }

// The machine's ports: one block, the entries first and their strings
// after them, so that one free releases it all.
FN(int) comlink_ports(comlink_port** list) {
    if (!list) return -1;
    *list = nullptr;
    std::vector<comlink::ports::port_info> found;
    std::vector<const comlink::ports::port_info*> shown;
    try {
        std::string error;
        if (!comlink::ports::find(found, error)) return -1;
        // A port the driver offers with no hardware behind it is none to open.
        for (const comlink::ports::port_info& p : found)
            if (p.present) shown.push_back(&p);
    } catch (...) {  // out of memory: nothing crosses the C surface
        return -1;
    }
    std::size_t text = 0;
    for (const comlink::ports::port_info* p : shown)
        text += p->device.size() + p->by_id.size() + p->description.size() +
                p->manufacturer.size() + p->product.size() + p->serial.size() + 6;
    // Never a null list, even for no ports: a caller may free what it got.
    std::size_t head = sizeof(comlink_port) * (shown.empty() ? 1 : shown.size());
    char* block = static_cast<char*>(std::malloc(head + text));
    if (!block) return -1;
    auto* out = reinterpret_cast<comlink_port*>(block);
    char* at = block + head;
    auto copy = [&at](const std::string& v) {
        const char* here = at;
        std::memcpy(at, v.c_str(), v.size() + 1);
        at += v.size() + 1;
        return here;
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const comlink::ports::port_info& p = *shown[i];
        comlink_port& c = out[i];
        c.name = copy(p.device);
        c.by_id = copy(p.by_id);
        c.description = copy(p.description);
        c.manufacturer = copy(p.manufacturer);
        c.product = copy(p.product);
        c.serial_number = copy(p.serial);
        c.usb_vid = p.usb ? static_cast<int>(std::strtol(p.vid.c_str(), nullptr, 16)) : -1;
        c.usb_pid = p.usb ? static_cast<int>(std::strtol(p.pid.c_str(), nullptr, 16)) : -1;
    }
    *list = out;
    return static_cast<int>(shown.size());
}
FN(void) comlink_ports_free(comlink_port* list) { std::free(list); }

// Every channel.
FN(void) comlink_destroy(comlink_com* c) {
    // A null handle passes through both steps: forget returns at once and deleting null does
    // nothing.
    forget(of(c));
    // Deletes through the base class, which relies on TCom having a virtual destructor. The typed
    // destroy functions delete the derived class directly.
    delete of(c);
}
FN(unsigned short) comlink_bytes_ready(comlink_com* c) { return c ? of(c)->BytesReady() : 0; }
FN(void) comlink_buffer_byte(comlink_com* c, unsigned char byte) {
    if (c) of(c)->BufferByte(byte);
}
FN(void) comlink_buffer_bytes(comlink_com* c, const unsigned char* data, unsigned short count) {
    // Null data is let through only with a count of 0. With any other count the call is dropped
    // and no reason recorded, whereas comlink_buffer records COMLINK_BAD_ARGUMENT. The const_cast
    // is there because the class's parameter is not const.
    if (c && (data || count == 0)) of(c)->BufferBytes(const_cast<unsigned char*>(data), count);
}
FN(unsigned short) comlink_carrier(comlink_com* c) { return c ? of(c)->Carrier() : 0; }
FN(void) comlink_clear_outbound(comlink_com* c) {
    if (c) of(c)->ClearOutbound();
}
FN(void) comlink_clear_inbound(comlink_com* c) {
    if (c) of(c)->ClearInbound();
}
FN(unsigned char) comlink_read_byte(comlink_com* c) { return c ? of(c)->ReadByte() : 0; }
FN(unsigned short) comlink_read_bytes(comlink_com* c, unsigned char* data, unsigned short count) {
    return c && (data || count == 0) ? of(c)->ReadBytes(data, count) : 0;
}
FN(void) comlink_send_byte(comlink_com* c, unsigned char byte) {
    if (c) of(c)->SendByte(byte);
}
FN(void) comlink_send_bytes(comlink_com* c, const unsigned char* data, unsigned short count) {
    if (c && (data || count == 0)) of(c)->SendBytes(const_cast<unsigned char*>(data), count);
}
FN(void) comlink_unbuffer_bytes(comlink_com* c) {
    if (c) of(c)->UnbufferBytes();
}
FN(unsigned short) comlink_get_abort(comlink_com* c) { return c ? load(of(c)->Abort) : 0; }
FN(void) comlink_set_abort(comlink_com* c, unsigned short abort) {
    if (c) store(of(c)->Abort, abort);
}
FN(unsigned short) comlink_get_inbound_count(comlink_com* c) { return c ? of(c)->InboundCount : 0; }
FN(unsigned short) comlink_get_outbound_count(comlink_com* c) {
    return c ? of(c)->OutboundCount : 0;
}

namespace {

// True while the channel has its descriptors (the console always does).
bool is_open(TCom* c) {
    // Asked before sending or queueing, so for a pipe it is the write end that counts; input_of
    // looks at the read end instead. The two can differ when a caller has set one handle to
    // (void*)-1.
    switch (kind_of(c)) {
        case kind::serial: return port_open(static_cast<TSerial*>(c));
        case kind::tcpip: return static_cast<TTcpip*>(c)->DataSocket != 0;
        case kind::pipe: return static_cast<TPipe*>(c)->WriteHandle != reinterpret_cast<void*>(-1);
        case kind::stdio: return true;
    }
    return true;
}

// Where a channel's input comes from, for a wait or a read past it: the
// descriptor as the class holds it, whether it is a socket, and whether
// it is open.
struct input_end {
    void* handle = nullptr;  // the console: descriptor 0
    bool socket = false;
    bool open = true;
};
// The kind k decides the static_cast, so it must be the one recorded for t. The console changes
// none of the defaults: a null handle, which is descriptor 0, no socket, and open.
input_end input_of(TCom* t, kind k) {
    input_end e;
    switch (k) {
        case kind::serial:
            e.handle = static_cast<TSerial*>(t)->PortHandle;
            e.open = port_open(static_cast<TSerial*>(t));
            break;
        case kind::tcpip:
            // The socket number is widened to pointer size before the cast, so that it travels in
            // the same void* field as a port or pipe handle; the socket flag tells the receiver
            // which of them it is.
            e.handle = reinterpret_cast<void*>(
                static_cast<std::size_t>(static_cast<TTcpip*>(t)->DataSocket));
            e.socket = true;
            e.open = static_cast<TTcpip*>(t)->DataSocket != 0;
            break;
        case kind::pipe:
            e.handle = static_cast<TPipe*>(t)->ReadHandle;
            e.open = e.handle != reinterpret_cast<void*>(-1);
            break;
        case kind::stdio: break;
    }
    return e;
}

// Why a channel moves nothing: its Abort, or a connection that was lost. A
// serial port ends when it hangs up, never on its carrier: three-wire
// cables, most USB adapters and every COM port under wine read DCD off
// while bytes flow both ways (a client that wants DCD asks comlink_carrier).
int stopped(TCom* c) {
    if (load(c->Abort)) return COMLINK_ABORTED;
    switch (kind_of(c)) {
        case kind::serial:
            return capi::hung_up(static_cast<TSerial*>(c)->PortHandle) ? COMLINK_ENDED : COMLINK_OK;
        case kind::tcpip: return c->Carrier() == 0 ? COMLINK_RESET : COMLINK_OK;
        case kind::pipe:
        case kind::stdio: break;
    }
    return c->Carrier() == 0 ? COMLINK_ENDED : COMLINK_OK;
}

}  // namespace

FN(size_t) comlink_send(comlink_com* c, const unsigned char* data, size_t count) {
    if (!c || (!data && count)) return c ? failed(of(c), COMLINK_BAD_ARGUMENT) : 0;
    if (count && !is_open(of(c))) return failed(of(c), COMLINK_NOT_OPEN);
    size_t sent = 0;
    while (sent < count) {
        if (int why = stopped(of(c))) return failed(of(c), why), sent;
        unsigned short k =
            static_cast<unsigned short>(count - sent > 0xFFFF ? 0xFFFF : count - sent);
        capi::clear_os_error();
        of(c)->SendBytes(const_cast<unsigned char*>(data + sent), k);
        // A piece during which the line went is not counted: how much of it
        // went cannot be told. A pipe says so by the write's code (its
        // Carrier stays 1, and it raises Abort for good).
        long os = capi::last_os_error();
        if (capi::broken_pipe(os)) return failed(of(c), COMLINK_ENDED, os), sent;
        if (int why = stopped(of(c))) return failed(of(c), why), sent;
        sent += k;
    }
    return sent;
}
FN(size_t) comlink_buffer(comlink_com* c, const unsigned char* data, size_t count) {
    if (!c || (!data && count)) return c ? failed(of(c), COMLINK_BAD_ARGUMENT) : 0;
    if (count && !is_open(of(c))) return failed(of(c), COMLINK_NOT_OPEN);
    size_t queued = 0;
    while (queued < count) {
        if (int why = stopped(of(c))) return failed(of(c), why), queued;
        unsigned short k =
            static_cast<unsigned short>(count - queued > 0xFFFF ? 0xFFFF : count - queued);
        of(c)->BufferBytes(const_cast<unsigned char*>(data + queued), k);
        queued += k;
    }
    return queued;
}
FN(size_t) comlink_read(comlink_com* c, unsigned char* data, size_t count) {
    if (!c || (!data && count)) return c ? failed(of(c), COMLINK_BAD_ARGUMENT) : 0;
    TCom* t = of(c);
    size_t got = 0;
    // What a serial port or a connection holds goes first (a pipe channel
    // keeps nothing of its own: its InboundCount means nothing).
    kind k = kind_of(t);
    if (count && !input_of(t, k).open) return failed(t, COMLINK_NOT_OPEN);
    bool buffered = k == kind::serial || k == kind::tcpip;
    while (buffered && got < count && t->InboundCount > 0) {
        unsigned short want =
            static_cast<unsigned short>(count - got > 0xFFFF ? 0xFFFF : count - got);
        unsigned short k = t->ReadBytes(data + got, want);
        if (k == 0) break;
        got += k;
    }
    // Then, once it holds nothing, straight from a serial port's or a
    // connection's descriptor in one read: the channel's own reads take its
    // 2 KiB buffer at a time. An end or a failure is left to the channel,
    // which records it as it always does.
    if (buffered && got < count && t->InboundCount == 0 && load(t->Abort) == 0) {
        input_end in = input_of(t, k);
        long r = -1;
        if (in.open && (k == kind::serial || static_cast<TTcpip*>(t)->ConnectionLost == 0))
            r = capi::read_now(in.handle, in.socket, data + got, count - got);
        if (r > 0) return got + static_cast<size_t>(r);
    }
    // The classes' ReadBytes waits for a first byte: asked only once one is
    // there, it takes what has come and no more.
    while (got < count && t->BytesReady()) {
        unsigned short want =
            static_cast<unsigned short>(count - got > 0xFFFF ? 0xFFFF : count - got);
        unsigned short k = t->ReadBytes(data + got, want);
        if (k == 0) break;
        got += k;
    }
    return got;
}
FN(unsigned short) comlink_wait_input(comlink_com* c, unsigned int ms) {
    if (!c) return 0;
    TCom* t = of(c);
    input_end in = input_of(t, kind_of(t));
    if (!in.open) return failed(t, COMLINK_NOT_OPEN);
    long long deadline = capi::now_ms() + ms;
    for (;;) {
        // Abort first: a pipe channel's BytesReady clears it.
        if (load(t->Abort)) return failed(t, COMLINK_ABORTED);
        if (t->BytesReady()) return 1;
        if (int why = stopped(t)) return failed(t, why);
        long long left = deadline - capi::now_ms();
        if (left <= 0) return failed(t, COMLINK_TIMED_OUT);
        capi::wait_slice(in.handle, in.socket, left < 4 ? static_cast<int>(left) : 4);
    }
}

namespace {

capi::source source_of(TCom* t, kind k) {
    input_end in = input_of(t, k);
    switch (k) {
        case kind::serial: return {in.handle, capi::end_type::port};
        case kind::tcpip: return {in.handle, capi::end_type::socket};
        case kind::pipe: return {in.handle, capi::end_type::pipe};
        case kind::stdio: break;
    }
    return {in.handle, capi::end_type::console};
}

// A wait's pass: at most 4 ms, so that Abort is read again soon, and no
// longer than what is left of the limit (deadline < 0: none).
int slice_until(long long deadline) {
    if (deadline < 0) return 4;
    long long left = deadline - capi::now_ms();
    return left <= 0 ? 0 : left < 4 ? static_cast<int>(left) : 4;
}

// A wait that fails records the reason on the channel that failed and
// marks it, alone, in ready.
int fail_wait(comlink_com* const* channels, unsigned char* ready, size_t count, size_t which,
              int reason) {
    for (size_t i = 0; i < count; ++i) ready[i] = i == which;
    failed(of(channels[which]), reason);
    return -1;
}

}  // namespace

FN(int)
comlink_wait(comlink_com* const* channels, size_t count, unsigned char* ready, long timeout_ms) {
    if (count == 0) return 0;
    if (!channels) return -1;
    for (size_t i = 0; i < count; ++i)
        if (!channels[i]) return -1;
    if (!ready) return failed(of(channels[0]), COMLINK_BAD_ARGUMENT), -1;
    // A few channels, the usual case, need no allocation.
    constexpr size_t kFew = 16;
    capi::source few_sources[kFew];
    kind few_kinds[kFew];
    unsigned char few_woke[kFew];
    std::vector<capi::source> many_sources;
    std::vector<kind> many_kinds;
    std::vector<unsigned char> many_woke;
    if (count > kFew) {
        try {
            many_sources.resize(count);
            many_kinds.resize(count);
            many_woke.resize(count);
        } catch (...) {
            return fail_wait(channels, ready, count, 0, COMLINK_NO_MEMORY);
        }
    }
    capi::source* sources = count > kFew ? many_sources.data() : few_sources;
    kind* kinds = count > kFew ? many_kinds.data() : few_kinds;
    unsigned char* woke = count > kFew ? many_woke.data() : few_woke;
    // The handles are read once: a channel that is closed or reopened during
    // the wait is the caller's race, as on every call.
    for (size_t i = 0; i < count; ++i) {
        TCom* t = of(channels[i]);
        kinds[i] = kind_of(t);
        ready[i] = 0;
        if (!input_of(t, kinds[i]).open)
            return fail_wait(channels, ready, count, i, COMLINK_NOT_OPEN);
        sources[i] = source_of(t, kinds[i]);
    }
    long long deadline = timeout_ms < 0 ? -1 : capi::now_ms() + timeout_ms;
    for (;;) {
        // What needs no call to the system first: Abort, the bytes a port or
        // a connection has read ahead (which its descriptor no longer
        // shows), a connection known lost, and the keys the console has
        // decoded already.
        int n = 0;
        for (size_t i = 0; i < count; ++i) {
            TCom* t = of(channels[i]);
            if (load(t->Abort)) return fail_wait(channels, ready, count, i, COMLINK_ABORTED);
            switch (kinds[i]) {
                case kind::serial:
                case kind::tcpip: ready[i] = t->InboundCount > 0; break;
                case kind::stdio: ready[i] = t->BytesReady() ? 1 : 0; break;
                case kind::pipe: ready[i] = 0; break;
            }
            if (!ready[i] && kinds[i] == kind::tcpip && t->Carrier() == 0)
                return fail_wait(channels, ready, count, i, COMLINK_RESET);
            n += ready[i];
        }
        // Then one wait over every descriptor (only a look when something is
        // ready or the time is up), and the channels it woke are asked.
        int slice = n > 0 ? 0 : slice_until(deadline);
        capi::wait_any(sources, count, slice, woke);
        bool woken = false;
        for (size_t i = 0; i < count; ++i) {
            if (!woke[i] || ready[i]) continue;
            woken = woken || woke[i] == 1;
            TCom* t = of(channels[i]);
            if (kinds[i] == kind::pipe) {
                // Not the class's BytesReady, which clears Abort: one that
                // another thread set just now would be lost, and the wait
                // never end.
                long k = capi::input_queue(sources[i]);
                if (k < 0 || (k == 0 && capi::input_ended(sources[i])))
                    return fail_wait(channels, ready, count, i, COMLINK_ENDED);
                ready[i] = k > 0;
            } else {
                ready[i] = t->BytesReady() ? 1 : 0;
                if (!ready[i]) {
                    if (int why = stopped(t)) return fail_wait(channels, ready, count, i, why);
                }
            }
            n += ready[i];
        }
        if (n > 0) return n;
        if (slice == 0) return 0;
        // A descriptor that shows something no channel takes as input (the
        // console's other events, say) would wake every pass at once: the
        // next one comes after a pause, so that the wait never spins.
        if (woken) capi::wait_any(nullptr, 0, slice_until(deadline) < 1 ? 0 : 1, nullptr);
    }
}

FN(unsigned short) comlink_drain(comlink_com* c, unsigned int ms) {
    if (!c) return 0;
    TCom* t = of(c);
    kind k = kind_of(t);
    if (!is_open(t)) return failed(t, COMLINK_NOT_OPEN);
    if (load(t->Abort)) return failed(t, COMLINK_ABORTED);
    // The channel's queue goes to the system first, as every send does.
    if (t->OutboundCount > 0) {
        capi::clear_os_error();
        t->UnbufferBytes();
        long os = capi::last_os_error();
        if (capi::broken_pipe(os)) return failed(t, COMLINK_ENDED, os);
        if (int why = stopped(t)) return failed(t, why);
        if (t->OutboundCount > 0) return failed(t, COMLINK_FAILED);
    }
    if (k != kind::serial) return 1;
    // Then the port's own buffer empties at the line's pace; the wait reads
    // Abort and the limit between passes.
    void* port = static_cast<TSerial*>(t)->PortHandle;
    long long deadline = capi::now_ms() + ms;
    for (;;) {
        capi::clear_os_error();
        long left = capi::output_queue(port);
        if (left == 0) return 1;
        if (left < 0) return failed_os(t, COMLINK_FAILED);
        if (int why = stopped(t)) return failed(t, why);
        int slice = slice_until(deadline);
        if (slice == 0) return failed(t, COMLINK_TIMED_OUT);
        capi::wait_any(nullptr, 0, slice, nullptr);
    }
}

FN(long) comlink_output_waiting(comlink_com* c) {
    if (!c) return -1;
    TCom* t = of(c);
    if (!is_open(t)) return failed(t, COMLINK_NOT_OPEN), -1;
    long queued = t->OutboundCount;
    if (kind_of(t) != kind::serial) return queued;
    capi::clear_os_error();
    long in_port = capi::output_queue(static_cast<TSerial*>(t)->PortHandle);
    if (in_port < 0) return failed_os(t, COMLINK_FAILED), -1;
    return queued + in_port;
}

FN(long) comlink_input_waiting(comlink_com* c) {
    if (!c) return -1;
    TCom* t = of(c);
    kind k = kind_of(t);
    if (!input_of(t, k).open) return failed(t, COMLINK_NOT_OPEN), -1;
    // The console holds keys, not bytes of a stream: one waits, or none.
    if (k == kind::stdio) return t->BytesReady() ? 1 : 0;
    // A pipe channel keeps nothing of its own (its InboundCount means
    // nothing); a port and a connection may have read ahead.
    long held = k == kind::pipe ? 0 : t->InboundCount;
    if (k == kind::tcpip && static_cast<TTcpip*>(t)->ConnectionLost) return held;
    capi::clear_os_error();
    long in_system = capi::input_queue(source_of(t, k));
    if (in_system < 0) {
        // A pipe whose writer is gone holds nothing more.
        if (k == kind::pipe && capi::broken_pipe(capi::last_os_error())) return 0;
        return failed_os(t, COMLINK_FAILED), -1;
    }
    return held + in_system;
}

// Serial port.
FN(comlink_serial*) comlink_serial_create(void) { return create<TSerial, comlink_serial>(); }
FN(void) comlink_serial_destroy(comlink_serial* s) {
    forget(of(s));
    delete of(s);
}
FN(comlink_com*) comlink_serial_com(comlink_serial* s) { return s ? view(of(s)) : nullptr; }
FN(unsigned short) comlink_serial_initialize(comlink_serial* s) {
    if (!s) return 0;
    if (of(s)->PortName[0] == '\0') return failed(of(s), COMLINK_BAD_SETTING);
    capi::clear_os_error();
    if (of(s)->Initialize()) return apply_space_parity(of(s));
    return failed_os(of(s), COMLINK_FAILED);
}
FN(unsigned short)
comlink_serial_set_parameters(comlink_serial* s, unsigned int baud, unsigned short data_bits,
                              unsigned char parity, unsigned short stop_bits) {
    if (!s) return 0;
    if (baud == 0 || data_bits < 5 || data_bits > 8 || !valid_parity(parity) ||
        (stop_bits != 1 && stop_bits != 2))
        return failed(of(s), COMLINK_BAD_SETTING);
    TSerial& t = *of(s);
    parity = parity_letter(parity);
    t.Baud = baud;
    t.DataBits = data_bits;
    t.Parity = parity;
    t.StopBits = stop_bits;
    if (!port_open(&t)) return failed(of(s), COMLINK_NOT_OPEN);
    t.SetParameters(baud, data_bits, parity, stop_bits);
    return apply_space_parity(&t);
}
namespace {
unsigned short modem_line(comlink_serial* s, bool dtr, unsigned short level) {
    if (!s) return 0;
    if (!port_open(of(s))) return failed(of(s), COMLINK_NOT_OPEN);
    if (level > 1) return failed(of(s), COMLINK_BAD_SETTING);
    capi::clear_os_error();
    if (capi::set_line(of(s)->PortHandle, dtr, level == 1)) return 1;
    return failed_os(of(s), COMLINK_FAILED);
}
}  // namespace
FN(unsigned short) comlink_serial_set_dtr(comlink_serial* s, unsigned short level) {
    return modem_line(s, true, level);
}
FN(unsigned short) comlink_serial_set_rts(comlink_serial* s, unsigned short level) {
    return modem_line(s, false, level);
}
FN(unsigned short) comlink_serial_set_break(comlink_serial* s, unsigned short on) {
    if (!s) return 0;
    if (!port_open(of(s))) return failed(of(s), COMLINK_NOT_OPEN);
    if (on > 1) return failed(of(s), COMLINK_BAD_SETTING);
    capi::clear_os_error();
    if (capi::set_break(of(s)->PortHandle, on == 1)) return 1;
    return failed_os(of(s), COMLINK_FAILED);
}
FN(unsigned short) comlink_serial_break(comlink_serial* s, unsigned int ms) {
    if (!s) return 0;
    TSerial* t = of(s);
    if (!port_open(t)) return failed(t, COMLINK_NOT_OPEN);
    if (load(t->Abort)) return failed(t, COMLINK_ABORTED);
    capi::clear_os_error();
    if (!capi::set_break(t->PortHandle, true)) return failed_os(t, COMLINK_FAILED);
    // A whole millisecond more: the clock counts in whole ones, and a break
    // lasts at least what was asked (devices take a short one for noise).
    long long deadline = capi::now_ms() + ms + 1;
    bool aborted = false;
    while (int slice = slice_until(deadline)) {
        if ((aborted = load(t->Abort) != 0)) break;
        capi::wait_any(nullptr, 0, slice, nullptr);
    }
    // The line goes back to idle whatever ended the wait.
    capi::clear_os_error();
    if (!capi::set_break(t->PortHandle, false)) return failed_os(t, COMLINK_FAILED);
    return aborted ? failed(t, COMLINK_ABORTED) : 1;
}
FN(unsigned short) comlink_serial_set_flow(comlink_serial* s, int flow) {
    if (!s) return 0;
    if (flow != COMLINK_FLOW_NONE && flow != COMLINK_FLOW_RTSCTS && flow != COMLINK_FLOW_XONXOFF)
        return failed(of(s), COMLINK_BAD_SETTING);
    if (!port_open(of(s))) return failed(of(s), COMLINK_NOT_OPEN);
    capi::clear_os_error();
    if (capi::set_flow(of(s)->PortHandle, flow)) return 1;
    return failed_os(of(s), COMLINK_FAILED);
}
FN(unsigned short) comlink_serial_modem_lines(comlink_serial* s, unsigned int* lines) {
    if (!s) return 0;
    if (!lines) return failed(of(s), COMLINK_BAD_ARGUMENT);
    if (!port_open(of(s))) return failed(of(s), COMLINK_NOT_OPEN);
    unsigned bits = 0;
    capi::clear_os_error();
    if (!capi::modem_lines(of(s)->PortHandle, bits)) return failed_os(of(s), COMLINK_FAILED);
    *lines = bits;
    return 1;
}
FN(unsigned short) comlink_serial_set_port_name(comlink_serial* s, const char* name) {
    if (!s) return 0;
    if (!name) return failed(of(s), COMLINK_BAD_ARGUMENT);
    char* to = of(s)->PortName;
    const std::size_t size = sizeof of(s)->PortName;
    std::size_t n = std::strlen(name);
    if (n < size) {
        std::memcpy(to, name, n + 1);
        return 1;
    }
    // Too long for the member: the device it names, if that fits. A name
    // that fits nowhere leaves none, so that no port is opened by mistake.
    char real[sizeof of(s)->PortName];
    capi::clear_os_error();
    if (capi::resolve_port_name(name, real, sizeof real)) {
        std::memcpy(to, real, std::strlen(real) + 1);
        return 1;
    }
    // Whether or not such a device exists, the name itself cannot be held:
    // that is the reason, with the platform's code beside it.
    long os = capi::last_os_error();
    to[0] = '\0';
    return failed(of(s), COMLINK_NAME_TOO_LONG, os);
}
FN(const char*) comlink_serial_get_port_name(comlink_serial* s) {
    return s ? of(s)->PortName : nullptr;
}
FN(unsigned short) comlink_serial_set_baud(comlink_serial* s, unsigned int baud) {
    if (!s) return 0;
    if (baud == 0) return failed(of(s), COMLINK_BAD_SETTING);
    of(s)->Baud = baud;
    return 1;
}
FN(unsigned int) comlink_serial_get_baud(comlink_serial* s) { return s ? of(s)->Baud : 0; }
FN(unsigned short) comlink_serial_set_data_bits(comlink_serial* s, unsigned short bits) {
    if (!s) return 0;
    if (bits < 5 || bits > 8) return failed(of(s), COMLINK_BAD_SETTING);
    of(s)->DataBits = bits;
    return 1;
}
FN(unsigned short) comlink_serial_get_data_bits(comlink_serial* s) {
    return s ? of(s)->DataBits : 0;
}
FN(unsigned short) comlink_serial_set_stop_bits(comlink_serial* s, unsigned short bits) {
    if (!s) return 0;
    if (bits != 1 && bits != 2) return failed(of(s), COMLINK_BAD_SETTING);
    of(s)->StopBits = bits;
    return 1;
}
FN(unsigned short) comlink_serial_get_stop_bits(comlink_serial* s) {
    return s ? of(s)->StopBits : 0;
}
FN(unsigned short) comlink_serial_set_parity(comlink_serial* s, unsigned char parity) {
    if (!s) return 0;
    if (!valid_parity(parity)) return failed(of(s), COMLINK_BAD_SETTING);
    of(s)->Parity = parity_letter(parity);
    return 1;
}
FN(unsigned char) comlink_serial_get_parity(comlink_serial* s) { return s ? of(s)->Parity : 0; }
FN(void*) comlink_serial_get_port_handle(comlink_serial* s) {
    return s ? of(s)->PortHandle : nullptr;
}

// One TCP connection.
FN(comlink_tcpip*) comlink_tcpip_create(void) { return create<TTcpip, comlink_tcpip>(); }
FN(void) comlink_tcpip_destroy(comlink_tcpip* t) {
    forget(of(t));
    delete of(t);
}
FN(comlink_com*) comlink_tcpip_com(comlink_tcpip* t) { return t ? view(of(t)) : nullptr; }
FN(unsigned short)
comlink_tcpip_initialize(comlink_tcpip* t, unsigned short port, unsigned short socket) {
    if (!t) return 0;
    capi::clear_os_error();
    if (of(t)->Initialize(port, socket)) return 1;
    return failed_os(of(t), COMLINK_FAILED);
}
FN(unsigned short)
comlink_tcpip_connect_server(comlink_tcpip* t, const char* host, unsigned short port) {
    if (!t) return 0;
    if (!host) return failed(of(t), COMLINK_BAD_ARGUMENT);
    capi::clear_os_error();
    if (of(t)->ConnectServer(const_cast<char*>(host), port)) return 1;
    long os = capi::last_os_error();
    // A name that does not resolve leaves no code of its own behind.
    int why = capi::reason_of(os, COMLINK_FAILED);
    return failed(of(t), os == 0 ? COMLINK_NAME_NOT_FOUND : why, os);
}
FN(unsigned short) comlink_tcpip_wait_client(comlink_tcpip* t) {
    if (!t) return 0;
    if (of(t)->ListenSocket == 0) return failed(of(t), COMLINK_NOT_OPEN);
    return of(t)->WaitClient();
}
FN(void) comlink_tcpip_close_port(comlink_tcpip* t) {
    if (t) of(t)->ClosePort();
}
FN(const char*) comlink_tcpip_get_peer_address(comlink_tcpip* t) {
    return t ? of(t)->PeerAddress : nullptr;
}
FN(const char*) comlink_tcpip_get_peer_name(comlink_tcpip* t) {
    return t ? of(t)->PeerName : nullptr;
}
FN(const char*) comlink_tcpip_get_local_address(comlink_tcpip* t) {
    return t ? of(t)->LocalAddress : nullptr;
}
FN(unsigned int) comlink_tcpip_get_local_ip(comlink_tcpip* t) { return t ? of(t)->LocalIP : 0; }
FN(unsigned int) comlink_tcpip_get_data_socket(comlink_tcpip* t) {
    return t ? of(t)->DataSocket : 0;
}
FN(void) comlink_tcpip_set_data_socket(comlink_tcpip* t, unsigned int socket) {
    if (t) of(t)->DataSocket = socket;
}
FN(unsigned int) comlink_tcpip_get_listen_socket(comlink_tcpip* t) {
    return t ? of(t)->ListenSocket : 0;
}
FN(void) comlink_tcpip_set_listen_socket(comlink_tcpip* t, unsigned int socket) {
    if (t) of(t)->ListenSocket = socket;
}
FN(unsigned short) comlink_tcpip_get_connection_lost(comlink_tcpip* t) {
    return t ? of(t)->ConnectionLost : 0;
}
FN(unsigned short)
comlink_tcpip_connect(comlink_tcpip* t, const char* host, unsigned short port, unsigned int ms) {
    if (!t) return 0;
    if (!host) return failed(of(t), COMLINK_BAD_ARGUMENT);
    TTcpip& c = *of(t);
    int reason = COMLINK_FAILED;
    long os = 0;
    unsigned s = capi::connect_to(host, port, static_cast<int>(ms), &c.Abort, reason, os);
    if (!s) return failed(of(t), reason, os);
    if (c.DataSocket) capi::close_socket(c.DataSocket);  // an earlier connection ends
    c.DataSocket = 0;
    c.ConnectionLost = 0;
    c.InboundCount = 0;
    c.OutboundCount = 0;
    c.ReadIndex = 0;
    capi::clear_os_error();
    if (c.Initialize(0, static_cast<unsigned short>(s))) return 1;
    capi::close_socket(s);
    return failed_os(of(t), COMLINK_FAILED);
}
FN(unsigned short)
comlink_tcpip_listen(comlink_tcpip* t, const char* address, unsigned short port) {
    if (!t) return 0;
    int reason = COMLINK_FAILED;
    long os = 0;
    unsigned s = capi::listen_on(address, port, reason, os);
    if (!s) return failed(of(t), reason, os);
    if (of(t)->ListenSocket) capi::close_socket(of(t)->ListenSocket);
    of(t)->ListenSocket = s;
    return 1;
}
FN(unsigned short) comlink_tcpip_bound_port(comlink_tcpip* t) {
    if (!t) return 0;
    unsigned s = of(t)->ListenSocket ? of(t)->ListenSocket : of(t)->DataSocket;
    if (!s) return failed(of(t), COMLINK_NOT_OPEN);
    capi::clear_os_error();
    if (unsigned short port = capi::bound_port(s)) return port;
    return failed_os(of(t), COMLINK_FAILED);
}
namespace {
unsigned short text_of(comlink_tcpip* t, bool peer, char* buf, size_t size) {
    if (!t) return 0;
    if (!buf) return failed(of(t), COMLINK_BAD_ARGUMENT);
    unsigned s =
        peer ? of(t)->DataSocket : (of(t)->DataSocket ? of(t)->DataSocket : of(t)->ListenSocket);
    if (!s) return failed(of(t), COMLINK_NOT_OPEN);
    if (capi::address_text(s, peer, buf, size)) return 1;
    return failed(of(t), size < 48 ? COMLINK_BAD_ARGUMENT : COMLINK_NOT_OPEN);
}
}  // namespace
FN(unsigned short) comlink_tcpip_peer_text(comlink_tcpip* t, char* buf, size_t size) {
    return text_of(t, true, buf, size);
}
FN(unsigned short) comlink_tcpip_local_text(comlink_tcpip* t, char* buf, size_t size) {
    return text_of(t, false, buf, size);
}

// Two anonymous pipes.
FN(comlink_pipe*) comlink_pipe_create(void) { return create<TPipe, comlink_pipe>(); }
FN(void) comlink_pipe_destroy(comlink_pipe* p) {
    forget(of(p));
    delete of(p);
}
FN(comlink_com*) comlink_pipe_com(comlink_pipe* p) { return p ? view(of(p)) : nullptr; }
FN(unsigned short) comlink_pipe_initialize(comlink_pipe* p) {
    if (!p) return 0;
    capi::clear_os_error();
    if (of(p)->Initialize()) return 1;
    return failed_os(of(p), COMLINK_FAILED);
}
FN(unsigned short)
comlink_pipe_connect_server(comlink_pipe* p, void* read_handle, void* write_handle) {
    if (!p) return 0;
    capi::clear_os_error();
    if (of(p)->ConnectServer(read_handle, write_handle)) return 1;
    return failed_os(of(p), COMLINK_NOT_OPEN);
}
FN(void*) comlink_pipe_get_peer_read_handle(comlink_pipe* p) {
    return p ? of(p)->PeerReadHandle : nullptr;
}
FN(void) comlink_pipe_set_peer_read_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->PeerReadHandle = h;
}
FN(void*) comlink_pipe_get_peer_write_handle(comlink_pipe* p) {
    return p ? of(p)->PeerWriteHandle : nullptr;
}
FN(void) comlink_pipe_set_peer_write_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->PeerWriteHandle = h;
}
FN(void*) comlink_pipe_get_read_handle(comlink_pipe* p) { return p ? of(p)->ReadHandle : nullptr; }
FN(void) comlink_pipe_set_read_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->ReadHandle = h;
}
FN(void*) comlink_pipe_get_write_handle(comlink_pipe* p) {
    return p ? of(p)->WriteHandle : nullptr;
}
FN(void) comlink_pipe_set_write_handle(comlink_pipe* p, void* h) {
    if (p) of(p)->WriteHandle = h;
}

// The process's console.
FN(comlink_stdio*) comlink_stdio_create(void) { return create<TStdio, comlink_stdio>(); }
FN(void) comlink_stdio_destroy(comlink_stdio* c) {
    forget(of(c));
    delete of(c);
}
FN(comlink_com*) comlink_stdio_com(comlink_stdio* c) { return c ? view(of(c)) : nullptr; }
FN(unsigned short) comlink_stdio_initialize(comlink_stdio* c) {
    if (!c) return 0;
    capi::clear_os_error();
    if (of(c)->Initialize()) return 1;
    return failed_os(of(c), COMLINK_FAILED);
}
