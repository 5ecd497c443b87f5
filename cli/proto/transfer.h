// File transfer over a line: XMODEM (checksum, CRC, 1K blocks) and YMODEM
// (batch, with name and size), sender and receiver, as state machines that
// are told what came and the time and say what to send. Pure code but for
// the files, which come and go through a source and a sink of the caller's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tool::transfer {

enum class protocol { xmodem, xmodem1k, ymodem, zmodem };

// "xmodem", "xmodem-1k" (or "1k"), "ymodem", "zmodem".
bool protocol_of(const std::string& name, protocol& out);
const char* name_of(protocol p);

// What a sender sends: files, in order.
class source {
public:
    virtual ~source() = default;
    virtual std::size_t count() const = 0;
    virtual std::string name(std::size_t i) const = 0;  // as the receiver is told it
    virtual unsigned long long size(std::size_t i) const = 0;
    virtual long long mtime(std::size_t) const { return 0; }  // seconds; 0: not told
    // Up to n bytes of file i from off; what was read, or -1 (why says why).
    virtual long read(std::size_t i, unsigned long long off, unsigned char* p, std::size_t n,
                      std::string& why) = 0;
};

// Where a receiver puts what comes.
class sink {
public:
    virtual ~sink() = default;
    // A file begins: its name (empty when the protocol has none, XMODEM) and
    // size (-1 when not told). False refuses it, with why.
    virtual bool begin(const std::string& name, long long size, std::string& why) = 0;
    virtual bool write(const unsigned char* p, std::size_t n, std::string& why) = 0;
    // The file ended: whole, or broken off (then it is not kept).
    virtual bool end(bool whole, std::string& why) = 0;
};

struct progress {
    std::string file;              // under way
    unsigned long long done = 0;   // its bytes acknowledged or written
    unsigned long long total = 0;  // its size; 0 when not known
    unsigned long long bytes = 0;  // of all files
    unsigned files = 0;            // finished whole
    unsigned retries = 0;          // blocks sent or asked for again
};

class engine {
public:
    virtual ~engine() = default;
    // What the other end sent.
    virtual void input(const unsigned char* p, std::size_t n) = 0;
    // Steps at time now (milliseconds); what to send is appended to out.
    // False once the transfer is over: ok() says whether all went whole.
    virtual bool step(long long now, std::string& out) = 0;
    // When to step again at the latest.
    long long wake_at() const { return wake_; }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const progress& state() const { return progress_; }
    // Breaks the transfer off: the other end is told (CANs) through out.
    virtual void cancel(const std::string& why, std::string& out);

    // Waits, as the protocols have them.
    static constexpr long long kStartMs = 60000;  // for the other end to begin
    static constexpr long long kAckMs = 10000;    // a receiver asks for a block again after this
    // A sender sends a block again after this, longer than a receiver's
    // wait: both at once would bring two answers to one block, and the
    // second would be taken for the next block's.
    static constexpr long long kAnswerMs = 15000;
    static constexpr unsigned kTries = 10;  // of one block

protected:
    void finish(bool ok, const std::string& why = {});
    bool over_ = false;
    bool ok_ = false;
    std::string why_;
    long long wake_ = 0;
    progress progress_;
};

std::unique_ptr<engine> make_sender(protocol p, source& from);
std::unique_ptr<engine> make_receiver(protocol p, sink& to);

// CRC-16 of XMODEM (polynomial 0x1021, start 0).
unsigned short crc16(const unsigned char* p, std::size_t n, unsigned short crc = 0);

// Why a file whose header named size is not whole when got bytes came.
std::string size_mismatch(const std::string& name, unsigned long long got, unsigned long long size);

// A file name from the other end made safe to create in a directory: its
// last part, no control characters, not "." or ".."; empty when nothing of
// it is.
std::string safe_name(const std::string& name);

}  // namespace tool::transfer
