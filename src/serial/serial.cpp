#include <cstring>

#include "../channel/core.h"
#include "../channel/os.h"
#include "comlink.h"
#include "port.h"

using namespace comlink;

namespace {

bool is_open(const TSerial& s) { return s.PortHandle != port::kNoPort; }

// One read of up to a whole buffer; only made while nothing is buffered.
bool receive_step(TSerial& s) {
    std::size_t n = port::read(s.PortHandle, s.InboundBuffer, kInboundSize);
    if (n == 0) return false;
    s.InboundCount = static_cast<unsigned short>(n);
    s.InboundCursor = s.InboundBuffer;
    return true;
}

// Reads until bytes arrive or Abort is set; at least one read is made. While
// the line is silent only the readiness wait runs, re-reading Abort each pass.
void receive_wait(TSerial& s) {
    while (!receive_step(s)) {
        do
            if (aborted(s)) return;
        while (!port::wait_readable(s.PortHandle, kWaitPassMs));
    }
}

enum class send_rule { direct, flush };

// Writes the block until all of it is written or Abort is set, and returns
// how many bytes went out. The port's descriptor does not block, so a driver
// without room gives a short write: that is waited on in passes, never
// dropped, whatever the carrier says. A write that fails outright ends a
// direct send when Carrier (virtual) answers anything but 1; the flush goes
// on until Abort, whatever Carrier answers. A count of 0 makes one empty write.
std::size_t write_all(TSerial& s, const unsigned char* data, std::size_t count, send_rule rule) {
    std::size_t done = 0;
    for (;;) {
        long w = port::write(s.PortHandle, data + done, count - done);
        if (w > 0) done += static_cast<std::size_t>(w);
        if (done == count) return done;
        // A failed device may report itself writable at once: pause instead.
        if (w == port::kBroken)
            sleep_ms(kWaitPassMs);
        else
            port::wait_writable(s.PortHandle, kWaitPassMs);
        if (aborted(s)) return done;
        if (rule == send_rule::direct) {
            if (w == port::kBroken && s.Carrier() != 1) return done;
        } else {
            // Its answer does not matter here, but a derived class's override
            // takes part in every pass of the flush.
            s.Carrier();
        }
    }
}

port::stop stop_of(unsigned short bits) {
    switch (bits) {
        case 1: return port::stop::one;
        case 2: return port::stop::two;
        default: return port::stop::keep;
    }
}

// The settings of SetParameters, which raises DTR and RTS every time, with
// the flow control given.
void apply(TSerial& s, unsigned int baud, unsigned short data_bits, unsigned char parity,
           unsigned short stop_bits, port::flow out, port::flow in) {
    port::set_line(s.PortHandle,
                   port::line{baud, static_cast<std::uint8_t>(data_bits & 0xFF),
                              port::parity_of_letter(parity), stop_of(stop_bits), out, in},
                   true);
}

}  // namespace

TSerial::TSerial()
    : PortName{"COM2"},
      Baud(19200),
      DataBits(8),
      StopBits(1),
      Parity('N'),
      PortHandle(port::kNoPort) {
    Abort = 0;
    InboundCount = 0;
    OutboundCount = 0;
}

TSerial::~TSerial() {
    if (is_open(*this)) port::close(PortHandle);
}

unsigned short TSerial::Initialize() {
    // Opening again releases the port held so far, so it is never leaked.
    if (is_open(*this)) {
        port::close(PortHandle);
        PortHandle = port::kNoPort;
    }
    if (std::memchr(PortName, 0, sizeof PortName) == nullptr) return 0;
    PortHandle = port::open(PortName);
    if (!is_open(*this)) return 0;
    port::set_reads_immediate(PortHandle);
    // SetParameters with the flow control that opening sets: output held by
    // CTS, input by nothing.
    apply(*this, Baud, DataBits, Parity, StopBits, port::flow::rtscts, port::flow::none);
    return 1;
}

void TSerial::SetParameters(unsigned int baud, unsigned short data_bits, unsigned char parity,
                            unsigned short stop_bits) {
    if (!is_open(*this)) return;
    // The flow control stays as it is: Initialize set it, and a change made
    // since (flow control off, XON/XOFF) is not undone by a new rate.
    apply(*this, baud, data_bits, parity, stop_bits, port::flow::keep, port::flow::keep);
}

void TSerial::SetDTR(unsigned short level) {
    if (is_open(*this)) port::set_dtr(PortHandle, level == 1);
}

void TSerial::SetRTS(unsigned short level) {
    if (is_open(*this)) port::set_rts(PortHandle, level == 1);
}

unsigned short TSerial::BytesReady() {
    if (!is_open(*this)) return 0;
    if (InboundCount != 0) return 1;
    return receive_step(*this) ? 1 : 0;
}

void TSerial::BufferByte(unsigned char b) { queue_byte(*this, b); }

void TSerial::BufferBytes(unsigned char* data, unsigned short count) {
    queue_block(*this, data, count);
}

unsigned short TSerial::Carrier() {
    if (!is_open(*this) || aborted(*this)) return 0;
    return port::carrier(PortHandle) ? 1 : 0;
}

void TSerial::ClearOutbound() {
    if (!is_open(*this)) return;
    OutboundCount = 0;
    port::purge_output(PortHandle);
}

void TSerial::ClearInbound() {
    if (!is_open(*this)) return;
    InboundCount = 0;
    port::purge_input(PortHandle);
}

unsigned char TSerial::ReadByte() {
    if (is_open(*this) && InboundCount == 0) receive_wait(*this);
    if (InboundCount == 0) return 0;
    --InboundCount;
    return *InboundCursor++;
}

unsigned short TSerial::ReadBytes(unsigned char* data, unsigned short count) {
    if (is_open(*this) && InboundCount == 0) receive_wait(*this);
    if (InboundCount == 0) return 0;
    unsigned short k = count < InboundCount ? count : InboundCount;
    if (k) std::memcpy(data, InboundCursor, k);
    InboundCount -= k;
    InboundCursor += k;
    return k;
}

void TSerial::SendByte(unsigned char b) {
    if (is_open(*this) && !aborted(*this)) write_all(*this, &b, 1, send_rule::direct);
}

void TSerial::SendBytes(unsigned char* data, unsigned short count) {
    if (is_open(*this) && !aborted(*this)) write_all(*this, data, count, send_rule::direct);
}

// The unsent bytes always stay at the front of the queue.
void TSerial::UnbufferBytes() {
    if (!is_open(*this) || aborted(*this) || OutboundCount == 0) return;
    dequeue(*this, write_all(*this, OutboundBuffer, OutboundCount, send_rule::flush));
}
