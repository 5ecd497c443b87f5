#include <initializer_list>

#include "../channel/core.h"
#include "../channel/os.h"
#include "comlink.h"
#include "ends.h"

using namespace comlink;

namespace {

bool is_open(void* h) { return h != ends::kNone; }

// Writes the block until it is all written, Abort is set or the pipe breaks.
// A broken pipe never recovers: retrying it would hang the caller, so the
// loop stops and raises Abort, as a failed peek does. Any other failed write
// is tried again after a pause: a descriptor whose writes fail (a file on a
// full disk, one not open for writing) reads as writable all along, so a wait
// for room would return at once on every pass. Returns how many bytes were
// written.
std::size_t write_all(TPipe& p, const unsigned char* data, std::size_t count) {
    std::size_t done = 0;
    for (;;) {
        long w = ends::write(p.WriteHandle, data + done, count - done, p.PeerReadHandle);
        if (w > 0) done += static_cast<std::size_t>(w);
        if (done == count) return done;
        if (w == ends::kBroken) {
            set_abort(p, 1);
            return done;
        }
        if (aborted(p)) return done;
        if (w == ends::kFailed)
            sleep_ms(kWaitPassMs);
        else
            ends::wait_writable(p.WriteHandle, kWaitPassMs);
    }
}

}  // namespace

TPipe::TPipe()
    : PeerReadHandle(ends::kNone),
      PeerWriteHandle(ends::kNone),
      ReadHandle(ends::kNone),
      WriteHandle(ends::kNone) {
    Abort = 0;
    OutboundCount = 0;
}

TPipe::~TPipe() {
    for (void* h : {ReadHandle, WriteHandle, PeerReadHandle, PeerWriteHandle})
        if (is_open(h)) ends::close(h);
}

unsigned short TPipe::Initialize() {
    if (!ends::create(ReadHandle, PeerWriteHandle, ends::mine::read_end)) return 0;
    return ends::create(PeerReadHandle, WriteHandle, ends::mine::write_end) ? 1 : 0;
}

unsigned short TPipe::ConnectServer(void* read_handle, void* write_handle) {
    ReadHandle = read_handle;
    WriteHandle = write_handle;
    return 1;
}

unsigned short TPipe::BytesReady() {
    if (!is_open(ReadHandle)) return 0;
    set_abort(*this, 0);
    long n = ends::available(ReadHandle);
    if (n < 0) {
        set_abort(*this, 1);
        return 0;
    }
    return n > 0 ? 1 : 0;
}

void TPipe::BufferByte(unsigned char b) { queue_byte(*this, b); }

void TPipe::BufferBytes(unsigned char* data, unsigned short count) {
    queue_block(*this, data, count);
}

unsigned short TPipe::Carrier() { return 1; }

void TPipe::ClearOutbound() { OutboundCount = 0; }

void TPipe::ClearInbound() {}

unsigned char TPipe::ReadByte() {
    unsigned char b = 0;
    if (is_open(ReadHandle)) ends::read(ReadHandle, &b, 1);
    return b;
}

unsigned short TPipe::ReadBytes(unsigned char* data, unsigned short count) {
    if (!is_open(ReadHandle)) return 0;
    return static_cast<unsigned short>(ends::read(ReadHandle, data, count));
}

void TPipe::SendByte(unsigned char b) {
    if (is_open(WriteHandle) && !aborted(*this)) write_all(*this, &b, 1);
}

void TPipe::SendBytes(unsigned char* data, unsigned short count) {
    if (is_open(WriteHandle) && !aborted(*this)) write_all(*this, data, count);
}

// Whatever stops the flush early, the unsent bytes stay at the front.
void TPipe::UnbufferBytes() {
    if (!is_open(WriteHandle) || OutboundCount == 0 || aborted(*this)) return;
    dequeue(*this, write_all(*this, OutboundBuffer, OutboundCount));
}
