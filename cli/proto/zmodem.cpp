// ZMODEM: headers (hex, binary with CRC-16 or CRC-32) and data subpackets,
// escaped with ZDLE; a sender and a receiver of many files.
//
// The sender sends a file in windows: a ZDATA header, 1 KiB subpackets that
// go on (ZCRCG), and a last one that waits for a ZACK (ZCRCW). A window is
// 32 KiB, so a receiver that asks for a position again (ZRPOS) after a bad
// subpacket finds at most a window in flight, which it drops until the next
// ZDATA; and what the command queued for the line is never more than that.
#include <cstdio>
#include <cstring>
#include <vector>

#include "proto/transfer.h"

namespace tool::transfer {
namespace {

constexpr unsigned char ZPAD = '*', ZDLE = 0x18, ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';
constexpr unsigned char XON = 0x11;
enum : unsigned char {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
};
constexpr unsigned char ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k', ZRUB0 = 'l',
                        ZRUB1 = 'm';
constexpr unsigned char CANFDX = 0x01, CANOVIO = 0x02, CANFC32 = 0x20;

constexpr std::size_t kSub = 1024;          // a data subpacket
constexpr std::size_t kWindow = 32 * 1024;  // sent before a ZACK is awaited
constexpr std::size_t kMaxSub = 8192;       // the longest subpacket taken
constexpr std::size_t kAhead = 2048;        // queued for the line before the next subpacket
// A receiver asks again after this without news.
constexpr long long kRetryMs = 10000;
// An answer sooner than this after what we sent crossed it.
constexpr long long kStaleMs = 1000;
// For the receiver's ZFIN, each time ours is sent.
constexpr long long kFinMs = 2000;

unsigned crc32(const unsigned char* p, std::size_t n, unsigned crc = 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// ---- what goes out ----

void escaped(unsigned char c, std::string& out) {
    // ZDLE itself, and the flow control characters (with and without the
    // high bit) a line or a modem may eat.
    switch (c) {
        case ZDLE:
        case 0x10:
        case 0x11:
        case 0x13:
        case 0x90:
        case 0x91:
        case 0x93:
            out += static_cast<char>(ZDLE);
            out += static_cast<char>(c ^ 0x40);
            return;
        default: out += static_cast<char>(c);
    }
}

void pos_bytes(unsigned long long pos, unsigned char p[4]) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(pos >> (8 * i));
}

void hex_header(unsigned char type, const unsigned char p[4], std::string& out) {
    static const char digits[] = "0123456789abcdef";
    unsigned char h[5] = {type, p[0], p[1], p[2], p[3]};
    unsigned short crc = crc16(h, 5);
    out += static_cast<char>(ZPAD);
    out += static_cast<char>(ZPAD);
    out += static_cast<char>(ZDLE);
    out += static_cast<char>(ZHEX);
    unsigned char all[7] = {h[0],
                            h[1],
                            h[2],
                            h[3],
                            h[4],
                            static_cast<unsigned char>(crc >> 8),
                            static_cast<unsigned char>(crc)};
    for (unsigned char b : all) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    out += "\r\x8a";
    if (type != ZACK && type != ZFIN) out += static_cast<char>(XON);
}

void bin_header(unsigned char type, const unsigned char p[4], bool c32, std::string& out) {
    unsigned char h[5] = {type, p[0], p[1], p[2], p[3]};
    out += static_cast<char>(ZPAD);
    out += static_cast<char>(ZDLE);
    out += static_cast<char>(c32 ? ZBIN32 : ZBIN);
    for (unsigned char b : h) escaped(b, out);
    if (c32) {
        unsigned crc = ~crc32(h, 5);
        for (int i = 0; i < 4; ++i) escaped(static_cast<unsigned char>(crc >> (8 * i)), out);
    } else {
        unsigned short crc = crc16(h, 5);
        escaped(static_cast<unsigned char>(crc >> 8), out);
        escaped(static_cast<unsigned char>(crc), out);
    }
}

void subpacket(const unsigned char* d, std::size_t n, unsigned char end, bool c32,
               std::string& out) {
    for (std::size_t i = 0; i < n; ++i) escaped(d[i], out);
    out += static_cast<char>(ZDLE);
    out += static_cast<char>(end);
    if (c32) {
        unsigned crc = ~crc32(&end, 1, crc32(d, n));
        for (int i = 0; i < 4; ++i) escaped(static_cast<unsigned char>(crc >> (8 * i)), out);
    } else {
        unsigned short crc = crc16(&end, 1, crc16(d, n));
        escaped(static_cast<unsigned char>(crc >> 8), out);
        escaped(static_cast<unsigned char>(crc), out);
    }
}

// ---- what comes in ----

// Headers and subpackets out of the byte stream. In header mode garbage is
// passed over up to a header's start; in data mode (after a header that
// data follows) bytes are taken as subpackets until one ends the frame.
class reader {
public:
    enum class got { nothing, header, data, bad_data, cancel };

    void add(const unsigned char* p, std::size_t n) {
        in_.append(reinterpret_cast<const char*>(p), n);
    }
    void expect_data() { data_mode_ = true; }
    void expect_header() { data_mode_ = false; }

    got next() {
        for (;;) {
            if (at_ >= in_.size()) {
                compact();
                return got::nothing;
            }
            got g = data_mode_ ? data() : header();
            if (g == got::nothing && !progress_) {
                compact();
                return got::nothing;
            }
            if (g != got::nothing) {
                compact();
                return g;
            }
        }
    }

    unsigned char type = 0;
    unsigned char p[4] = {};
    bool c32 = false;  // the last header's frame: its data checked by CRC-32
    std::string sub;   // the last subpacket's data
    unsigned char end = 0;

    unsigned long long pos() const {
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned long long>(p[3]) << 24);
    }

private:
    void compact() {
        if (at_ > 0) {
            in_.erase(0, at_);
            at_ = 0;
        }
    }

    // One byte undone of its ZDLE escape from at_; false when it has not
    // all come yet. frame_end: a ZDLE and a subpacket's end came instead.
    bool take(unsigned char& c, bool& frame_end, std::size_t& from) {
        frame_end = false;
        if (from >= in_.size()) return false;
        unsigned char b = static_cast<unsigned char>(in_[from]);
        if (b != ZDLE) {
            c = b;
            ++from;
            return true;
        }
        if (from + 1 >= in_.size()) return false;
        unsigned char e = static_cast<unsigned char>(in_[from + 1]);
        from += 2;
        if (e == ZCRCE || e == ZCRCG || e == ZCRCQ || e == ZCRCW) {
            frame_end = true;
            c = e;
        } else if (e == ZRUB0) {
            c = 0x7F;
        } else if (e == ZRUB1) {
            c = 0xFF;
        } else {
            c = static_cast<unsigned char>(e ^ 0x40);
        }
        return true;
    }

    bool cancelled(std::size_t from) const {
        // Five CANs (ZDLE is CAN) in a row break the session off.
        if (from + 5 > in_.size()) return false;
        for (std::size_t i = 0; i < 5; ++i)
            if (static_cast<unsigned char>(in_[from + i]) != ZDLE) return false;
        return true;
    }

    got header() {
        progress_ = false;
        // Up to ZPAD [ZPAD] ZDLE and the kind.
        std::size_t i = at_;
        while (i < in_.size() && static_cast<unsigned char>(in_[i]) != ZPAD) {
            if (static_cast<unsigned char>(in_[i]) == ZDLE && cancelled(i)) {
                at_ = i + 5;
                return got::cancel;
            }
            ++i;
        }
        if (i > at_) {
            at_ = i;
            progress_ = true;
            return got::nothing;
        }
        std::size_t k = at_ + 1;
        if (k < in_.size() && static_cast<unsigned char>(in_[k]) == ZPAD) ++k;
        if (k + 1 >= in_.size()) return got::nothing;
        if (static_cast<unsigned char>(in_[k]) != ZDLE) return skip();
        unsigned char kind = static_cast<unsigned char>(in_[k + 1]);
        std::size_t from = k + 2;
        if (kind == ZHEX) {
            if (from + 14 > in_.size()) return got::nothing;
            unsigned char h[7];
            for (int j = 0; j < 7; ++j) {
                int hi = hexval(in_[from + 2 * j]), lo = hexval(in_[from + 2 * j + 1]);
                if (hi < 0 || lo < 0) return skip();
                h[j] = static_cast<unsigned char>(hi * 16 + lo);
            }
            if (crc16(h, 5) != ((h[5] << 8) | h[6])) return skip();
            at_ = from + 14;
            // The CR LF (and XON) after it are passed over as garbage.
            return found(h, false);
        }
        if (kind != ZBIN && kind != ZBIN32) return skip();
        bool c32h = kind == ZBIN32;
        unsigned char h[9];
        std::size_t want = c32h ? 9 : 7;
        for (std::size_t j = 0; j < want; ++j) {
            bool fe;
            if (!take(h[j], fe, from)) return got::nothing;
            if (fe) return skip();
        }
        bool ok = c32h ? (~crc32(h, 5)) == (h[5] | (h[6] << 8) | (h[7] << 16) |
                                            (static_cast<unsigned>(h[8]) << 24))
                       : crc16(h, 5) == ((h[5] << 8) | h[6]);
        if (!ok) return skip();
        at_ = from;
        return found(h, c32h);
    }

    got found(const unsigned char* h, bool c32h) {
        type = h[0];
        std::memcpy(p, h + 1, 4);
        c32 = c32h;
        progress_ = true;
        return got::header;
    }

    got skip() {
        ++at_;
        progress_ = true;
        return got::nothing;
    }

    got data() {
        progress_ = false;
        std::size_t from = at_;
        std::string d;
        for (;;) {
            if (cancelled(from)) {
                at_ = from + 5;
                return got::cancel;
            }
            unsigned char c;
            bool fe;
            if (!take(c, fe, from)) return got::nothing;  // the rest is to come
            if (fe) {
                end = c;
                break;
            }
            d += static_cast<char>(c);
            if (d.size() > kMaxSub) {
                at_ = from;
                data_mode_ = false;
                progress_ = true;
                return got::bad_data;
            }
        }
        unsigned char crc[4];
        std::size_t want = c32 ? 4 : 2;
        for (std::size_t j = 0; j < want; ++j) {
            bool fe;
            if (!take(crc[j], fe, from)) return got::nothing;
        }
        const unsigned char* dp = reinterpret_cast<const unsigned char*>(d.data());
        bool ok = c32 ? (~crc32(&end, 1, crc32(dp, d.size()))) ==
                            (crc[0] | (crc[1] << 8) | (crc[2] << 16) |
                             (static_cast<unsigned>(crc[3]) << 24))
                      : crc16(&end, 1, crc16(dp, d.size())) == ((crc[0] << 8) | crc[1]);
        at_ = from;
        progress_ = true;
        if (!ok) {
            data_mode_ = false;
            return got::bad_data;
        }
        sub = std::move(d);
        if (end == ZCRCE || end == ZCRCW) data_mode_ = false;
        return got::data;
    }

    static int hexval(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string in_;
    std::size_t at_ = 0;
    bool data_mode_ = false;
    bool progress_ = false;
};

// ---- the receiver ----

class zmodem_receiver : public engine {
public:
    explicit zmodem_receiver(sink& to) : sink_(to) {}

    void input(const unsigned char* p, std::size_t n) override { rd_.add(p, n); }

    bool step(long long now, std::string& out) override {
        if (over_) return false;
        if (!started_) {
            started_ = true;
            give_up_at_ = now + kStartMs;
            init(now, out);
        }
        for (;;) {
            reader::got g = rd_.next();
            if (g == reader::got::nothing) break;
            if (g == reader::got::cancel) {
                abandon("the sender cancelled");
                return false;
            }
            if (!handle(g, now, out)) return false;
            if (over_) return false;
        }
        if (!heard_ && now >= give_up_at_) {
            cancel("no sender began in " + std::to_string(kStartMs / 1000) + " s", out);
            return false;
        }
        if (now - asked_at_ >= kRetryMs) {
            if (++tries_ > kTries) {
                cancel("no answer from the sender after " + std::to_string(kTries) + " tries", out);
                return false;
            }
            ++progress_.retries;
            ask_again(now, out);
        }
        wake_ = asked_at_ + kRetryMs;
        return true;
    }

    void cancel(const std::string& why, std::string& out) override {
        close_file(false);
        engine::cancel(why, out);
    }

private:
    void init(long long now, std::string& out) {
        unsigned char f[4] = {0, 0, 0, CANFDX | CANOVIO | CANFC32};
        hex_header(ZRINIT, f, out);
        last_ = last::init;
        asked_at_ = now;
    }

    void rpos(long long now, std::string& out) {
        unsigned char b[4];
        pos_bytes(pos_, b);
        hex_header(ZRPOS, b, out);
        last_ = last::rpos;
        asked_at_ = now;
    }

    void ask_again(long long now, std::string& out) {
        if (last_ == last::rpos && open_)
            rpos(now, out);
        else
            init(now, out);
    }

    bool handle(reader::got g, long long now, std::string& out) {
        heard_ = true;
        if (g == reader::got::bad_data) {
            // Dropped until the sender comes again from where we are.
            ++progress_.retries;
            skipping_ = true;
            if (want_file_info_) {
                want_file_info_ = false;
                init(now, out);  // the ZFILE again, please
                return true;
            }
            rpos(now, out);
            return true;
        }
        if (g == reader::got::data) {
            if (want_file_info_) return file_info(now, out);
            if (skipping_ || !open_) return true;
            std::string why;
            if (!rd_.sub.empty() &&
                !sink_.write(reinterpret_cast<const unsigned char*>(rd_.sub.data()), rd_.sub.size(),
                             why)) {
                cancel(why, out);
                return false;
            }
            pos_ += rd_.sub.size();
            progress_.done = pos_;
            progress_.bytes += rd_.sub.size();
            tries_ = 0;
            asked_at_ = now;
            if (rd_.end == ZCRCW || rd_.end == ZCRCQ) {
                unsigned char b[4];
                pos_bytes(pos_, b);
                hex_header(ZACK, b, out);
            }
            return true;
        }
        // A header.
        switch (rd_.type) {
            case ZRQINIT: init(now, out); return true;
            case ZSINIT:
                rd_.expect_data();  // its attention string, unused
                sinit_ = true;
                want_file_info_ = true;
                return true;
            case ZFILE:
                rd_.expect_data();
                want_file_info_ = true;
                return true;
            case ZDATA:
                if (!open_) {
                    init(now, out);
                    return true;
                }
                if (rd_.pos() != pos_) {
                    rd_.expect_header();
                    rpos(now, out);
                    return true;
                }
                skipping_ = false;
                rd_.expect_data();
                return true;
            case ZEOF:
                if (!open_) return true;
                if (rd_.pos() != pos_) {
                    rpos(now, out);
                    return true;
                }
                if (size_ >= 0 && pos_ != static_cast<unsigned long long>(size_)) {
                    // The sender's end is not where its header said.
                    cancel(
                        size_mismatch(progress_.file, pos_, static_cast<unsigned long long>(size_)),
                        out);
                    return false;
                }
                if (!close_file(true)) {
                    cancel(why_close_, out);
                    return false;
                }
                ++progress_.files;
                init(now, out);
                return true;
            case ZFIN: {
                unsigned char z[4] = {};
                hex_header(ZFIN, z, out);
                if (open_) {
                    close_file(false);
                    finish(false, "the sender ended in the middle of a file");
                } else {
                    finish(!failed_, why_skip_);
                }
                return true;
            }
            case ZACK:
                if (sinit_) sinit_ = false;
                return true;
            default: return true;
        }
    }

    bool file_info(long long now, std::string& out) {
        want_file_info_ = false;
        if (sinit_) {  // that was ZSINIT's subpacket
            sinit_ = false;
            unsigned char z[4] = {};
            hex_header(ZACK, z, out);
            return true;
        }
        const std::string& s = rd_.sub;
        std::string name = s.substr(0, s.find('\0'));
        long long size = -1;
        std::size_t at = name.size() + 1;
        if (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            size = 0;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9' && size < (1ll << 50))
                size = size * 10 + (s[at++] - '0');
        }
        if (open_ && pos_ == 0 && name == progress_.file) {
            rpos(now, out);  // the same ZFILE again: our answer was lost
            return true;
        }
        if (open_) close_file(false);  // a new file before the last ended
        std::string why;
        if (!sink_.begin(name, size, why)) {
            // Refused: the sender is told to skip it, and the transfer
            // fails in the end.
            failed_ = true;
            why_skip_ = why;
            unsigned char z[4] = {};
            hex_header(ZSKIP, z, out);
            last_ = last::init;
            asked_at_ = now;
            return true;
        }
        open_ = true;
        pos_ = 0;
        size_ = size;
        progress_.file = name;
        progress_.total = size > 0 ? static_cast<unsigned long long>(size) : 0;
        progress_.done = 0;
        rpos(now, out);
        return true;
    }

    bool close_file(bool whole) {
        if (!open_) return true;
        open_ = false;
        std::string why;
        bool ok = sink_.end(whole, why);
        if (!ok) why_close_ = why;
        return ok;
    }

    void abandon(const std::string& why) {
        close_file(false);
        finish(false, why);
    }

    sink& sink_;
    reader rd_;
    bool started_ = false, heard_ = false, open_ = false, skipping_ = false;
    bool want_file_info_ = false, sinit_ = false, failed_ = false;
    unsigned long long pos_ = 0;
    long long size_ = -1;  // the file's, as its header named it; -1: not named
    long long asked_at_ = 0, give_up_at_ = 0;
    unsigned tries_ = 0;
    enum class last { init, rpos } last_ = last::init;
    std::string why_close_, why_skip_;  // why a file failed to close, or was refused
};

// ---- the sender ----

class zmodem_sender : public engine {
public:
    explicit zmodem_sender(source& from) : src_(from) {}

    void input(const unsigned char* p, std::size_t n) override { rd_.add(p, n); }

    bool step(long long now, std::string& out) override {
        if (over_) return false;
        if (state_ == st::begin) {
            if (!src_.count()) {
                finish(false, "no file to send");
                return false;
            }
            out += "rz\r";
            unsigned char z[4] = {};
            hex_header(ZRQINIT, z, out);
            state_ = st::wait_init;
            deadline_ = now + kStartMs;
            first_ = true;
        }
        for (;;) {
            reader::got g = rd_.next();
            if (g == reader::got::nothing) break;
            if (g == reader::got::cancel) {
                finish(false, "the receiver cancelled");
                return false;
            }
            if (g != reader::got::header) continue;
            if (!handle(now, out)) return false;
            if (over_) return false;
        }
        if (state_ == st::sending && !pump(now, out)) return false;
        if (now >= deadline_ && state_ == st::wait_fin && ++fin_tries_ >= 3) {
            // Every file was acknowledged (ZRINIT after its ZEOF): a
            // receiver that left without its ZFIN, or whose ZFIN was lost,
            // has them all.
            if (skipped_)
                finish(false, "the receiver skipped a file");
            else
                finish(true);
            return false;
        }
        if (now >= deadline_) {
            if (first_ && state_ == st::wait_init) {
                cancel(
                    "the receiver asked for nothing in " + std::to_string(kStartMs / 1000) + " s",
                    out);
                return false;
            }
            if (++tries_ > kTries) {
                cancel("no answer from the receiver after " + std::to_string(kTries) + " tries",
                       out);
                return false;
            }
            ++progress_.retries;
            resend(now, out);
        }
        // More to send once the line took what waits: the caller steps
        // again as it does.
        wake_ = state_ == st::sending && out.size() < kAhead ? now : deadline_;
        return true;
    }

private:
    enum class st { begin, wait_init, wait_file, sending, wait_ack, wait_eof, wait_fin };

    bool handle(long long now, std::string& out) {
        switch (rd_.type) {
            case ZRINIT:
                c32_ = (rd_.p[3] & CANFC32) != 0;
                // The receiver's answer to our ZRQINIT, after the ZRINIT it
                // began with, reaches us right after our ZFILE: no call
                // for it again.
                if (state_ == st::wait_file && now - sent_at_ < kStaleMs) return true;
                if (state_ == st::wait_init || state_ == st::wait_eof || state_ == st::wait_file) {
                    if (state_ == st::wait_eof) {
                        // The receiver took the file: its last window,
                        // which no ZACK covered, counts too.
                        acknowledged(src_.size(file_));
                        ++progress_.files;
                        ++file_;
                    }
                    first_ = false;
                    tries_ = 0;
                    return next_file(now, out);
                }
                return true;
            case ZRPOS:
                if (state_ == st::wait_file || state_ == st::sending || state_ == st::wait_ack ||
                    state_ == st::wait_eof) {
                    unsigned long long p = rd_.pos();
                    if (p > src_.size(file_)) p = src_.size(file_);
                    if (state_ != st::wait_file) ++progress_.retries;
                    acknowledged(p);  // the receiver holds all before p
                    pos_ = p;
                    return window(now, out);
                }
                return true;
            case ZACK:
                if (state_ == st::wait_ack && rd_.pos() == window_end_) {
                    acknowledged(window_end_);
                    pos_ = window_end_;
                    tries_ = 0;
                    return window(now, out);
                }
                return true;
            case ZSKIP:
                if (state_ == st::wait_file || state_ == st::sending || state_ == st::wait_ack ||
                    state_ == st::wait_eof) {
                    skipped_ = true;
                    ++file_;
                    tries_ = 0;
                    return next_file(now, out);
                }
                return true;
            case ZFIN:
                if (state_ == st::wait_fin) {
                    out += "OO";
                    if (skipped_)
                        finish(false, "the receiver skipped a file");
                    else
                        finish(true);
                }
                return true;
            case ZNAK: resend(now, out); return true;
            case ZABORT:
            case ZFERR: finish(false, "the receiver broke the transfer off"); return true;
            default: return true;
        }
    }

    bool next_file(long long now, std::string& out) {
        if (file_ >= src_.count()) {
            unsigned char z[4] = {};
            hex_header(ZFIN, z, out);
            state_ = st::wait_fin;
            last_ = std::string();
            hex_header(ZFIN, z, last_);
            deadline_ = now + kFinMs;
            return true;
        }
        std::string info = src_.name(file_);
        info += '\0';
        char rest[64];
        std::snprintf(rest, sizeof rest, "%llu %llo 100644", src_.size(file_),
                      static_cast<unsigned long long>(src_.mtime(file_)));
        info += rest;
        info += '\0';
        last_.clear();
        unsigned char f[4] = {0, 0, 0, 1};  // ZF0: ZCBIN, the file as it is
        bin_header(ZFILE, f, c32_, last_);
        subpacket(reinterpret_cast<const unsigned char*>(info.data()), info.size(), ZCRCW, c32_,
                  last_);
        out += last_;
        sent_at_ = now;
        progress_.file = src_.name(file_);
        progress_.total = src_.size(file_);
        progress_.done = 0;
        pos_ = 0;
        state_ = st::wait_file;
        deadline_ = now + kAnswerMs;
        return true;
    }

    // The receiver holds the file up to p: what it holds counts once,
    // whether a ZACK, a ZRPOS or the next file's ZRINIT said so.
    void acknowledged(unsigned long long p) {
        if (p <= progress_.done) return;
        progress_.bytes += p - progress_.done;
        progress_.done = p;
    }

    // From pos_: the next window's header, or the file's end. Its
    // subpackets follow as the line takes them (pump).
    bool window(long long now, std::string& out) {
        unsigned long long size = src_.size(file_);
        unsigned char b[4];
        last_.clear();
        if (pos_ >= size) {
            pos_bytes(size, b);
            hex_header(ZEOF, b, last_);
            out += last_;
            state_ = st::wait_eof;
            deadline_ = now + kAnswerMs;
            return true;
        }
        pos_bytes(pos_, b);
        bin_header(ZDATA, b, c32_, out);
        at_ = pos_;
        window_end_ = size - pos_ < kWindow ? size : pos_ + kWindow;
        state_ = st::sending;
        deadline_ = now + kAnswerMs;
        return pump(now, out);
    }

    // Subpackets while little waits for the line: a receiver that asks for
    // a position again finds little of the old window still to come, which
    // it must pass over (and lrzsz counts each as an error).
    bool pump(long long now, std::string& out) {
        unsigned char data[kSub];
        while (state_ == st::sending && out.size() < kAhead) {
            std::size_t n =
                window_end_ - at_ < kSub ? static_cast<std::size_t>(window_end_ - at_) : kSub;
            std::string why;
            std::size_t got = 0;
            while (got < n) {
                long r = src_.read(file_, at_ + got, data + got, n - got, why);
                if (r <= 0) {
                    cancel(r < 0 ? why : "the file is shorter than it was", out);
                    return false;
                }
                got += static_cast<std::size_t>(r);
            }
            at_ += n;
            bool last = at_ == window_end_;
            subpacket(data, n, last ? ZCRCW : ZCRCG, c32_, out);
            if (last) {
                state_ = st::wait_ack;
                deadline_ = now + kAnswerMs;
            }
        }
        return true;
    }

    void resend(long long now, std::string& out) {
        if (state_ == st::wait_init) {
            unsigned char z[4] = {};
            hex_header(ZRQINIT, z, out);
        } else if (state_ == st::sending || state_ == st::wait_ack) {
            window(now, out);  // the window again, from what was acknowledged
            return;
        } else {
            out += last_;
        }
        deadline_ = now + (state_ == st::wait_fin ? kFinMs : kAnswerMs);
    }

    source& src_;
    reader rd_;
    st state_ = st::begin;
    bool c32_ = false, first_ = false, skipped_ = false;
    std::size_t file_ = 0;
    unsigned long long pos_ = 0, at_ = 0, window_end_ = 0;
    std::string last_;  // the last frame sent, for sending again
    long long deadline_ = 0, sent_at_ = 0;
    unsigned tries_ = 0, fin_tries_ = 0;
};

}  // namespace

std::unique_ptr<engine> make_zmodem_sender(source& from) {
    return std::make_unique<zmodem_sender>(from);
}
std::unique_ptr<engine> make_zmodem_receiver(sink& to) {
    return std::make_unique<zmodem_receiver>(to);
}

}  // namespace tool::transfer
