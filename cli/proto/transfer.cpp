#include "proto/transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tool::transfer {

// The ZMODEM engines, in zmodem.cpp.
std::unique_ptr<engine> make_zmodem_sender(source& from);
std::unique_ptr<engine> make_zmodem_receiver(sink& to);

namespace {

constexpr unsigned char SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18,
                        SUB = 0x1A, CRC = 'C';

// A receiver asks again this often at the start.
constexpr long long kPokeMs = 3000;
// After a bad block, the line is let go quiet first.
constexpr long long kQuietMs = 300;
// A block that stops coming is given up after this.
constexpr long long kGapMs = 1000;
// For the answer to YMODEM's end of the batch, on a line that lost a block.
constexpr long long kEndMs = 2000;
// An EOT unanswered goes again after this: longer than a receiver waits
// for the quiet after it (lrzsz's rx 1 s), and a second ACK to it is
// harmless, unlike one to a block. A receiver that leaves at once after its
// last ACK may take that ACK with it (lrzsz's rx, its input a pty's master
// side, empties both ways as it leaves): the sender then knows no more.
constexpr long long kEotAgainMs = 2000;
// A call sooner than this after a block crossed it.
constexpr long long kStaleMs = 1000;
// For a second ACK after block 1 went twice.
constexpr long long kSettleMs = 500;
// A receiver may empty its input right after each answer it sends (lrzsz's
// rx and rb do): a block that reaches it first is lost, and it asks again
// only after its time-out, 5 to 14 s later. After a call (the start of a
// file, of its data, or of the next) the block waits this long: once a
// file, so cheap.
constexpr long long kAfterCallMs = 50;
// After an ACK the next block goes at once, until a block was lost so (the
// receiver asks for it again after this long without a word); then it
// waits, this long at first and twice as long after each such loss. A
// receiver empties its input some microseconds after its answer, unless the
// machine is busy: 2 ms lost no block under full load, where a loss costs
// seconds, and costs a 1 KiB block at 115200 baud (89 ms) 2%.
constexpr long long kLostMs = 2000;
constexpr long long kAfterAckMs = 2;
constexpr long long kAfterAckMaxMs = 160;
// An EOT counts once the line stayed quiet after it this long.
constexpr long long kEotMs = 100;

}  // namespace

bool protocol_of(const std::string& name, protocol& out) {
    if (name == "xmodem")
        out = protocol::xmodem;
    else if (name == "xmodem-1k" || name == "1k")
        out = protocol::xmodem1k;
    else if (name == "ymodem")
        out = protocol::ymodem;
    else if (name == "zmodem")
        out = protocol::zmodem;
    else
        return false;
    return true;
}

const char* name_of(protocol p) {
    switch (p) {
        case protocol::xmodem: return "xmodem";
        case protocol::xmodem1k: return "xmodem-1k";
        case protocol::ymodem: return "ymodem";
        case protocol::zmodem: return "zmodem";
    }
    return "?";
}

unsigned short crc16(const unsigned char* p, std::size_t n, unsigned short crc) {
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<unsigned short>(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<unsigned short>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string safe_name(const std::string& name) {
    std::size_t slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    for (unsigned char c : base)
        if (c < 0x20 || c == 0x7f) return {};
    if (base == "." || base == "..") return {};
    return base;
}

std::string size_mismatch(const std::string& name, unsigned long long got,
                          unsigned long long size) {
    std::string n = name.empty() ? "the file" : name;
    if (got < size)
        return n + " came short: " + std::to_string(got) + " of the " + std::to_string(size) +
               " bytes its header named";
    return n + " came long: " + std::to_string(got) + " bytes where its header named " +
           std::to_string(size);
}

void engine::finish(bool ok, const std::string& why) {
    if (over_) return;
    over_ = true;
    ok_ = ok;
    why_ = why;
}

void engine::cancel(const std::string& why, std::string& out) {
    if (over_) return;
    // Eight CANs, then as many backspaces to take them off a screen.
    out.append(8, static_cast<char>(CAN));
    out.append(8, '\b');
    finish(false, why);
}

namespace {

// ---- the sender ----

class xy_sender : public engine {
public:
    xy_sender(protocol p, source& from) : p_(p), src_(from) {}

    void input(const unsigned char* p, std::size_t n) override {
        in_.append(reinterpret_cast<const char*>(p), n);
    }

    bool step(long long now, std::string& out) override {
        if (over_) return false;
        if (state_ == st::begin) {
            state_ = st::wait_start;
            deadline_ = now + kStartMs;
            if (!src_.count()) return finish(false, "no file to send"), false;
            progress_.file = src_.name(0);
            progress_.total = src_.size(0);
        }
        for (unsigned char c : in_) {
            if (c == CAN) {
                if (++cans_ >= 2) {
                    finish(false, "the receiver cancelled");
                    return false;
                }
                continue;
            }
            cans_ = 0;
            if (!answer(c, now, out)) return false;
            if (over_) return false;
        }
        in_.clear();
        if (now >= deadline_ && state_ == st::settling) {
            state_ = st::wait_ack;
            if (!next_block(now, out)) return false;
        }
        if (now >= deadline_ && state_ == st::pausing && !paused(now, out)) return false;
        if (over_) return false;
        if (now >= deadline_ && state_ == st::wait_end_ack) {
            finish(true);  // every file was acknowledged
            return false;
        }
        if (now >= deadline_) {
            if (state_ == st::wait_start || state_ == st::wait_data_start ||
                state_ == st::wait_next_start) {
                finish(false,
                       "the receiver asked for nothing in " +
                           std::to_string((state_ == st::wait_start ? kStartMs : kAckMs) / 1000) +
                           " s");
                return false;
            }
            if (!resend(now, out, "no answer")) return false;
        }
        wake_ = deadline_;
        return !over_;
    }

private:
    enum class st {
        begin,
        wait_start,       // for the receiver's first C or NAK
        wait_header_ack,  // YMODEM: block 0 sent
        wait_data_start,  // YMODEM: its ACK came; for the C before the data
        wait_ack,         // a data block sent
        wait_eot_ack,
        wait_next_start,  // YMODEM: for the C before the next file's block 0
        wait_end_ack,     // YMODEM: the empty block 0 sent
        settling,         // block 1's ACK came after it went twice
        pausing,          // an answer came: what it asks for goes a moment later (then_)
    };
    enum class then { next_block, first_block, header, end, again };

    bool ymodem() const { return p_ == protocol::ymodem; }

    // One byte of the receiver's; false when the transfer failed.
    bool answer(unsigned char c, long long now, std::string& out) {
        switch (state_) {
            case st::wait_start:
                if (c != CRC && c != NAK) return true;
                crc_ = c == CRC;
                pause(ymodem() ? then::header : then::first_block, kAfterCallMs, now);
                return true;
            case st::wait_header_ack:
                if (c == ACK) {
                    state_ = st::wait_data_start;
                    deadline_ = now + kAckMs;
                    return true;
                }
                if (c == NAK || c == CRC) return asked_again(now, out);
                return true;
            case st::wait_data_start:
                if (c == CRC || c == NAK) pause(then::first_block, kAfterCallMs, now);
                return true;
            case st::wait_ack:
                if (c == ACK && called_again_) {
                    // Block 1 went twice (the receiver called again): a
                    // second ACK may follow the first, and must not be taken
                    // for block 2's. The line settles before block 2 goes.
                    called_again_ = false;
                    state_ = st::settling;
                    deadline_ = now + kSettleMs;
                    return true;
                }
                if (c == ACK) {
                    if (!after_ack_ms_) return next_block(now, out);
                    pause(then::next_block, after_ack_ms_, now);
                    return true;
                }
                // A NAK asks for the block again. So does a C for the first
                // block of a file (lrzsz calls again so). But a call that
                // comes at once after the first block was made before the
                // block reached the receiver (a boot ROM calls every second):
                // answering it would bring a second ACK, taken for the next
                // block's.
                if (c == NAK || (c == CRC && off_ == 0 && blk_ == 1)) {
                    if (off_ == 0 && blk_ == 1) {
                        if (now - sent_at_ < kStaleMs) return true;
                        called_again_ = true;
                    }
                    return asked_again(now, out);
                }
                return true;
            case st::settling: return true;  // an ACK of the copy, swallowed
            case st::pausing:
                // After an ACK, a call now asks for the next block at once;
                // an ACK again is the same block's. After a call (or a NAK),
                // one more is the same call.
                if (then_ == then::next_block && (c == NAK || c == CRC)) {
                    state_ = st::wait_ack;
                    return next_block(now, out);
                }
                return true;
            case st::wait_eot_ack:
                if (c == ACK) return file_done(now);
                if (c == NAK) return asked_again(now, out);
                return true;
            case st::wait_next_start:
                if (c != CRC && c != NAK) return true;
                pause(file_ < src_.count() ? then::header : then::end, kAfterCallMs, now);
                return true;
            case st::wait_end_ack:
                if (c == ACK) {
                    finish(true);
                    return true;
                }
                if (c == NAK || c == CRC) {
                    resend(now, out, "end again");
                    deadline_ = now + kEndMs;
                }
                return true;
            case st::begin: return true;
        }
        return true;
    }

    // What was sent last is asked for again.
    bool asked_again(long long now, std::string& out) {
        // Asked after the receiver's time-out: it never saw the block
        // whole. A receiver that empties its input after each answer loses
        // a block that comes too soon; from now on each block waits after
        // the answer that asks for it, longer after each such loss.
        if (now - sent_at_ >= kLostMs)
            after_ack_ms_ =
                after_ack_ms_ ? std::min(2 * after_ack_ms_, kAfterAckMaxMs) : kAfterAckMs;
        if (!after_ack_ms_) return resend(now, out, "asked again");
        pause(then::again, after_ack_ms_, now);
        return true;
    }

    void pause(then what, long long ms, long long now) {
        paused_in_ = state_;
        state_ = st::pausing;
        then_ = what;
        deadline_ = now + ms;
    }

    // The pause is over: what the answer asked for goes.
    bool paused(long long now, std::string& out) {
        switch (then_) {
            case then::next_block: state_ = st::wait_ack; return next_block(now, out);
            case then::first_block: return first_block(now, out);
            case then::header: return header(now, out);
            case then::end: send_end(now, out); return true;
            case then::again: state_ = paused_in_; return resend(now, out, "asked again");
        }
        return true;
    }

    bool header(long long now, std::string& out) {
        std::string name = src_.name(file_);
        std::string info = std::to_string(src_.size(file_));
        if (long long m = src_.mtime(file_)) {
            char oct[32];
            std::snprintf(oct, sizeof oct, " %llo", static_cast<unsigned long long>(m));
            info += oct;
        }
        std::vector<unsigned char> data(name.begin(), name.end());
        data.push_back(0);
        data.insert(data.end(), info.begin(), info.end());
        std::size_t len = data.size() <= 128 ? 128 : 1024;
        if (data.size() > 1024) return finish(false, "the file name is too long for YMODEM"), false;
        data.resize(len, 0);
        blk_ = 0;
        make_block(data.data(), len);
        progress_.file = name;
        progress_.total = src_.size(file_);
        progress_.done = 0;
        off_ = 0;
        state_ = st::wait_header_ack;
        return transmit(now, out);
    }

    // The batch's end, an empty block 0. Every file was acknowledged, and
    // a receiver may leave without answering this (lrzsz's rb does): on a
    // line that lost nothing the transfer is over once it went. Where a
    // block was lost, this may be too, and its answer is waited for a while.
    void send_end(long long now, std::string& out) {
        unsigned char zero[128] = {};
        blk_ = 0;
        make_block(zero, 128);
        if (!progress_.retries) {
            out += block_;
            finish(true);
            return;
        }
        state_ = st::wait_end_ack;
        transmit(now, out);
        deadline_ = now + kEndMs;
    }

    bool first_block(long long now, std::string& out) {
        blk_ = 1;
        off_ = 0;
        tries_ = 0;
        return data_block(now, out);
    }

    // The block at off_ (or EOT past the end).
    bool data_block(long long now, std::string& out) {
        unsigned long long size = src_.size(file_);
        if (off_ >= size) {
            block_.assign(1, static_cast<char>(EOT));
            state_ = st::wait_eot_ack;
            return transmit(now, out);
        }
        std::size_t len = 128;
        bool big = p_ == protocol::ymodem || p_ == protocol::xmodem1k;
        // 1K blocks want CRC; the tail goes in small blocks, less padding.
        if (big && crc_ && size - off_ > 128) len = 1024;
        unsigned char data[1024];
        std::size_t want = size - off_ < len ? static_cast<std::size_t>(size - off_) : len;
        std::string why;
        std::size_t got = 0;
        while (got < want) {
            long r = src_.read(file_, off_ + got, data + got, want - got, why);
            if (r <= 0) {
                cancel(r < 0 ? why : "the file is shorter than it was", out);
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        std::memset(data + want, SUB, len - want);
        block_len_ = want;
        make_block(data, len);
        state_ = st::wait_ack;
        return transmit(now, out);
    }

    bool next_block(long long now, std::string& out) {
        off_ += block_len_;
        progress_.done = off_;
        progress_.bytes += block_len_;
        blk_ = static_cast<unsigned char>(blk_ + 1);
        tries_ = 0;
        return data_block(now, out);
    }

    bool file_done(long long now) {
        ++progress_.files;
        ++file_;
        tries_ = 0;
        if (!ymodem()) {
            finish(true);
            return true;
        }
        state_ = st::wait_next_start;
        deadline_ = now + kAnswerMs;
        return true;
    }

    void make_block(const unsigned char* data, std::size_t len) {
        block_.clear();
        block_ += static_cast<char>(len == 128 ? SOH : STX);
        block_ += static_cast<char>(blk_);
        block_ += static_cast<char>(255 - blk_);
        block_.append(reinterpret_cast<const char*>(data), len);
        if (crc_) {
            unsigned short c = crc16(data, len);
            block_ += static_cast<char>(c >> 8);
            block_ += static_cast<char>(c & 0xFF);
        } else {
            unsigned char sum = 0;
            for (std::size_t i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + data[i]);
            block_ += static_cast<char>(sum);
        }
    }

    bool transmit(long long now, std::string& out) {
        out += block_;
        deadline_ = now + (state_ == st::wait_eot_ack ? kEotAgainMs : kAnswerMs);
        sent_at_ = now;
        return true;
    }

    bool resend(long long now, std::string& out, const char*) {
        if (++tries_ > kTries) {
            std::string why = state_ == st::wait_eot_ack
                                  ? "no answer to the end of the file (EOT) after " +
                                        std::to_string(kTries) +
                                        " tries: the receiver may have it whole, or not"
                                  : "no good answer to block " + std::to_string(blk_) + " after " +
                                        std::to_string(kTries) + " tries";
            cancel(why, out);
            return false;
        }
        ++progress_.retries;
        return transmit(now, out);
    }

    protocol p_;
    source& src_;
    st state_ = st::begin;
    then then_ = then::next_block;
    st paused_in_ = st::begin;    // for then::again
    long long after_ack_ms_ = 0;  // the wait between an ACK and the next block
    bool crc_ = false;
    std::size_t file_ = 0;
    unsigned long long off_ = 0;
    std::size_t block_len_ = 0;
    unsigned char blk_ = 1;
    std::string block_;  // what was sent last, for sending again
    std::string in_;
    long long deadline_ = 0, sent_at_ = 0;
    unsigned tries_ = 0;
    unsigned cans_ = 0;
    bool called_again_ = false;  // block 1 was sent again for a call
};

// ---- the receiver ----

class xy_receiver : public engine {
public:
    xy_receiver(protocol p, sink& to) : p_(p), sink_(to), crc_(true) {}

    void input(const unsigned char* p, std::size_t n) override {
        if (n) last_byte_ = now_;
        if (purging_) return;  // a bad block's rest: dropped until the line is quiet
        buf_.append(reinterpret_cast<const char*>(p), n);
    }

    bool step(long long now, std::string& out) override {
        now_ = now;
        if (over_) return false;
        if (!started_) {
            started_ = true;
            give_up_at_ = now + kStartMs;
            last_byte_ = now;
            poke(now, out);
        }
        if (purging_) {
            if (now - last_byte_ < kQuietMs) {
                wake_ = last_byte_ + kQuietMs;
                return true;
            }
            purging_ = false;
            if (!again(now, out)) return false;
        }
        while (!over_ && parse(now, out)) {
        }
        if (over_) return false;
        // Nothing yet at the start: asked again now and then. A block that
        // stopped coming, or none for long: asked again.
        if (!heard_any_) {
            if (now >= give_up_at_) {
                cancel("no sender began in " + std::to_string(kStartMs / 1000) + " s", out);
                return false;
            }
            if (now >= next_poke_) poke(now, out);
            wake_ = next_poke_ < give_up_at_ ? next_poke_ : give_up_at_;
            return true;
        }
        if (!buf_.empty() && now - last_byte_ >= kGapMs) {
            buf_.clear();
            if (!again(now, out)) return false;
        } else if (buf_.empty() && now - asked_at_ >= kAckMs) {
            if (!again(now, out)) return false;
        }
        wake_ = buf_.empty() ? asked_at_ + kAckMs : last_byte_ + kGapMs;
        if (eot_wait_) {
            eot_wait_ = false;
            wake_ = last_byte_ + kEotMs;
        }
        return true;
    }

    void cancel(const std::string& why, std::string& out) override {
        if (open_) {
            std::string ignored;
            sink_.end(false, ignored);
            open_ = false;
        }
        engine::cancel(why, out);
    }

private:
    bool ymodem() const { return p_ == protocol::ymodem; }

    // The receiver's call at the start (and for each YMODEM file): C for
    // CRC; plain XMODEM turns to NAK (checksums) after three unanswered Cs.
    void poke(long long now, std::string& out) {
        if (p_ == protocol::xmodem && pokes_ >= 3) crc_ = false;
        out += static_cast<char>(crc_ ? CRC : NAK);
        ++pokes_;
        next_poke_ = now + kPokeMs;
        asked_at_ = now;
    }

    // Asks for the block again (or, before any came, pokes).
    bool again(long long now, std::string& out) {
        if (!heard_any_) {
            poke(now, out);
            return true;
        }
        if (++tries_ > kTries) {
            cancel("no good block " + std::to_string(expect_) + " after " + std::to_string(kTries) +
                       " tries",
                   out);
            return false;
        }
        ++progress_.retries;
        // Once the sender began, its mode is known: NAK asks again.
        out += static_cast<char>(NAK);
        asked_at_ = now;
        return true;
    }

    // Takes one thing off the front of what came; false when nothing whole
    // waits.
    bool parse(long long now, std::string& out) {
        if (buf_.empty()) return false;
        unsigned char c = static_cast<unsigned char>(buf_[0]);
        if (c != SOH && c != STX && c != EOT && c != CAN) {
            // Before the sender began, noise is passed over. After, a block
            // that does not start as one lost its start: all that comes
            // goes until the line is quiet, and the block is asked again
            // (bytes of it are no block's start, nor an EOT).
            if (!heard_any_) {
                buf_.erase(0, 1);
                return true;
            }
            buf_.clear();
            purging_ = true;
            return false;
        }
        if (c == EOT && buf_.size() > 1) {
            // The sender says EOT alone and waits: one followed by more is
            // noise, and so is what follows it.
            buf_.clear();
            purging_ = true;
            return false;
        }
        if (c == EOT && now - last_byte_ < kEotMs) {
            wake_ = last_byte_ + kEotMs;
            eot_wait_ = true;
            return false;
        }
        if (c == CAN) {
            if (buf_.size() < 2) return false;
            if (static_cast<unsigned char>(buf_[1]) == CAN) {
                abandon("the sender cancelled");
                return false;
            }
            buf_.erase(0, 1);
            return true;
        }
        if (c == EOT) {
            buf_.erase(0, 1);
            heard_any_ = true;
            if (open_ && left_ > 0) {
                // The header named a size, and less came: padding is no
                // file's end.
                cancel(size_mismatch(progress_.file, progress_.done, progress_.total), out);
                return false;
            }
            out += static_cast<char>(ACK);
            asked_at_ = now;
            if (!open_) return true;  // an EOT again, its ACK lost
            std::string why;
            open_ = false;
            if (!sink_.end(true, why)) {
                cancel(why, out);
                return false;
            }
            ++progress_.files;
            tries_ = 0;
            if (!ymodem()) {
                finish(true);
                return false;
            }
            expect_ = 0;
            pokes_ = 0;
            poke(now, out);
            return true;
        }
        // The sender began: its mode stays as it is from here on.
        heard_any_ = true;
        std::size_t len = c == SOH ? 128 : 1024;
        std::size_t whole = 3 + len + (crc_ ? 2 : 1);
        if (buf_.size() < whole) return false;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(buf_.data());
        const unsigned char* data = b + 3;
        bool good = static_cast<unsigned char>(b[1] + b[2]) == 255;
        if (good && crc_) {
            good = crc16(data, len) == ((b[3 + len] << 8) | b[4 + len]);
        } else if (good) {
            unsigned char sum = 0;
            for (std::size_t i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + data[i]);
            good = sum == b[3 + len];
        }
        if (!good) {
            // The rest of it, and whatever noise came with it, goes first.
            buf_.clear();
            purging_ = true;
            return false;
        }
        heard_any_ = true;
        unsigned char blk = b[1];
        std::string block(reinterpret_cast<const char*>(data), len);
        buf_.erase(0, whole);
        if (blk == static_cast<unsigned char>(expect_ - 1) && open_) {
            // Our ACK was lost: it came again. Block 0 again wants its call
            // for the data again too.
            out += static_cast<char>(ACK);
            if (ymodem() && blk == 0) out += static_cast<char>(crc_ ? CRC : NAK);
            asked_at_ = now;
            return true;
        }
        if (blk != expect_) {
            cancel("block " + std::to_string(blk) + " came where " + std::to_string(expect_) +
                       " was due",
                   out);
            return false;
        }
        tries_ = 0;
        if (ymodem() && !open_) return header(block, now, out);
        if (!open_) {  // XMODEM: the file begins with its first block
            std::string why;
            if (!sink_.begin("", -1, why)) {
                cancel(why, out);
                return false;
            }
            open_ = true;
            left_ = -1;
        }
        std::size_t keep = len;
        if (left_ >= 0 && static_cast<long long>(keep) > left_)
            keep = static_cast<std::size_t>(left_);
        std::string why;
        if (keep && !sink_.write(reinterpret_cast<const unsigned char*>(block.data()), keep, why)) {
            cancel(why, out);
            return false;
        }
        if (left_ >= 0) left_ -= static_cast<long long>(keep);
        progress_.done += keep;
        progress_.bytes += keep;
        expect_ = static_cast<unsigned char>(expect_ + 1);
        out += static_cast<char>(ACK);
        asked_at_ = now;
        return true;
    }

    // YMODEM's block 0: a file's name and size, or (empty) the batch's end.
    bool header(const std::string& block, long long now, std::string& out) {
        if (block[0] == '\0') {
            out += static_cast<char>(ACK);
            finish(true);
            return false;
        }
        std::string name = block.substr(0, block.find('\0'));
        std::size_t at = name.size() + 1;
        long long size = -1;
        if (at < block.size() && block[at] >= '0' && block[at] <= '9') {
            size = 0;
            while (at < block.size() && block[at] >= '0' && block[at] <= '9' && size < (1ll << 50))
                size = size * 10 + (block[at++] - '0');
        }
        std::string why;
        if (!sink_.begin(name, size, why)) {
            cancel(why, out);
            return false;
        }
        open_ = true;
        left_ = size;
        progress_.file = name;
        progress_.total = size > 0 ? static_cast<unsigned long long>(size) : 0;
        progress_.done = 0;
        expect_ = 1;
        out += static_cast<char>(ACK);
        out += static_cast<char>(crc_ ? CRC : NAK);  // and the call for its data
        asked_at_ = now;
        return true;
    }

    void abandon(const std::string& why) {
        if (open_) {
            std::string ignored;
            sink_.end(false, ignored);
            open_ = false;
        }
        finish(false, why);
    }

    protocol p_;
    sink& sink_;
    bool crc_;
    bool started_ = false;
    bool heard_any_ = false;
    bool purging_ = false;
    bool eot_wait_ = false;  // an EOT waits for the quiet after it
    bool open_ = false;
    unsigned char expect_ = p_ == protocol::ymodem ? 0 : 1;
    long long left_ = -1;
    std::string buf_;
    long long now_ = 0, last_byte_ = 0, asked_at_ = 0, next_poke_ = 0, give_up_at_ = 0;
    unsigned pokes_ = 0, tries_ = 0;
};

}  // namespace

std::unique_ptr<engine> make_sender(protocol p, source& from) {
    if (p == protocol::zmodem) return make_zmodem_sender(from);
    return std::make_unique<xy_sender>(p, from);
}

std::unique_ptr<engine> make_receiver(protocol p, sink& to) {
    if (p == protocol::zmodem) return make_zmodem_receiver(to);
    return std::make_unique<xy_receiver>(p, to);
}

}  // namespace tool::transfer
