#include <mutex>

#include "comlink.h"
#include "keyboard.h"
#include "stream.h"

using namespace comlink;

namespace {

// The one keyboard of the process: its lock, held from start to end of each
// key test and key read (the wait for a key included), and the state of a key
// that is still being delivered.
std::mutex keyboard_lock;

enum class pending_mode { nothing, repeats, scan };

struct pending_key {
    pending_mode mode = pending_mode::nothing;
    std::uint16_t repeats_left = 0;
    std::uint8_t ch = 0;  // 0: the key goes out as the pair 0, scan code
    std::uint16_t scan = 0;
} pending;

// A key press that counts: not a release, not Shift, Ctrl or Alt alone, not
// a mouse, focus or window event.
bool qualifies(const keyboard::event& e) {
    return e.type == keyboard::kKeyEvent && e.down && !(e.vk >= 0x10 && e.vk <= 0x12);
}

// The next byte of the key read; -1 when reading the console failed.
int next_key_byte() {
    switch (pending.mode) {
        case pending_mode::scan:
            pending.mode = pending.repeats_left > 0 ? pending_mode::repeats : pending_mode::nothing;
            return pending.scan;
        case pending_mode::repeats:
            --pending.repeats_left;
            if (pending.ch == 0) {
                pending.mode = pending_mode::scan;
                return 0;
            }
            if (pending.repeats_left == 0) pending.mode = pending_mode::nothing;
            return pending.ch;
        case pending_mode::nothing: break;
    }
    keyboard::event e;
    do
        if (!keyboard::read(e)) return -1;
    while (!qualifies(e));
    // A repeat count of 0 is taken as one press.
    pending.repeats_left = static_cast<std::uint16_t>(e.repeat > 0 ? e.repeat - 1 : 0);
    pending.ch = e.ch;
    if ((e.control & keyboard::kEnhancedKey) || e.ch == 0) {
        pending.ch = 0;
        pending.scan = e.scan;
        pending.mode = pending_mode::scan;
        return 0;
    }
    pending.mode = pending.repeats_left > 0 ? pending_mode::repeats : pending_mode::nothing;
    return e.ch;
}

}  // namespace

// Abort and OutboundCount are never used here, but a program that holds a
// TCom* reads them as it does on every channel: they start at 0, not with
// whatever the memory held.
TStdio::TStdio() {
    Abort = 0;
    InboundCount = 0;
    OutboundCount = 0;
}

TStdio::~TStdio() {}

unsigned short TStdio::Initialize() { return 1; }

unsigned short TStdio::BytesReady() {
    std::lock_guard<std::mutex> g(keyboard_lock);
    if (!keyboard::open()) return 0;
    keyboard::event e;
    while (keyboard::peek(e) == 1) {
        if (qualifies(e)) return 1;
        keyboard::read(e);  // not a key press: discard it
    }
    return 0;
}

unsigned char TStdio::ReadByte() {
    std::lock_guard<std::mutex> g(keyboard_lock);
    std::uint32_t saved;
    if (!keyboard::open() || !keyboard::get_mode(saved)) return 255;
    // Mode 0 for the read: nothing echoed, and Ctrl+C arrives as the byte 3.
    keyboard::set_mode(0);
    int result = next_key_byte();
    keyboard::set_mode(saved);
    return static_cast<unsigned char>(result & 0xFF);
}

unsigned short TStdio::ReadBytes(unsigned char* data, unsigned short count) {
    unsigned short n = 0;
    while (count != 0 && BytesReady() == 1) {
        data[n++] = ReadByte();
        --count;
    }
    return n;
}

void TStdio::BufferByte(unsigned char b) { stream::put(&b, 1); }

void TStdio::BufferBytes(unsigned char* data, unsigned short count) { stream::put(data, count); }

void TStdio::SendByte(unsigned char b) { stream::send(&b, 1); }

void TStdio::SendBytes(unsigned char* data, unsigned short count) { stream::send(data, count); }

void TStdio::UnbufferBytes() { stream::flush(); }

unsigned short TStdio::Carrier() { return 1; }

void TStdio::ClearOutbound() {}

void TStdio::ClearInbound() {}
