// console: the terminal in raw mode, its bytes as it sends them, with the
// in-session controls behind the escape key. console,pckeys: the terminal
// through TStdio, keys as the console channel decodes them (a key pair, 0 and
// its scan code, goes on whole) and Ctrl+] ends the session. Ctrl+C is data
// in both; with ,lf Enter gives LF.
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "endpoint/console_keys.h"
#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "line/serial_line.h"
#include "os/clock.h"
#include "os/notice.h"
#include "proto/charmap.h"
#include "proto/transfer_files.h"

namespace tool {
namespace {

using console_keys::key_name;
using console_keys::words;

constexpr unsigned char kCtrlBracket = 0x1D;

// The terminal as the command found it. Once the session runs, Ctrl+C is
// data: the interrupt key is switched off before the keyboard first looks at
// the terminal, so that its own settings keep it off between key reads too
// (where its interrupt signal would be on). The keyboard puts back what it
// found when the process ends; this handler, registered before it and so run
// after it, puts back the interrupt key as well.
termios found;
int found_fd = -1;
void put_back_terminal() {
    if (found_fd >= 0) tcsetattr(found_fd, TCSANOW, &found);
}

void interrupt_key_off(int fd) {
    if (found_fd >= 0 || tcgetattr(fd, &found) != 0) return;
    found_fd = fd;
    std::atexit(put_back_terminal);
    termios t = found;
    t.c_cc[VINTR] = _POSIX_VDISABLE;
    tcsetattr(fd, TCSANOW, &t);
}

class console_side : public side, public keyboard {
public:
    explicit console_side(bool lf) : lf_(lf) {}

    abilities can() override {
        abilities a;
        a.keys = this;
        return a;
    }

    bool connect(std::string&, const std::atomic<int>&) override {
        std::fprintf(stderr, "comlink: Ctrl+] ends the session\n");
        return true;
    }

    std::size_t read(unsigned char* p, std::size_t n) override {
        // Not before: until the session runs, Ctrl+C stops the command.
        interrupt_key_off(in_fd);
        std::size_t got = 0;
        // One byte spare: a key pair split by the count is completed below.
        if (n - got > 1 && link->BytesReady()) {
            std::size_t want = n - got - 1 > 0xFFFF ? 0xFFFF : n - got - 1;
            got += link->ReadBytes(p + got, static_cast<unsigned short>(want));
        }
        for (std::size_t i = 0; i < got; ++i) {
            if (pair_) {  // a scan code, whatever its value
                pair_ = false;
                continue;
            }
            if (p[i] == 0) {
                pair_ = true;
            } else if (p[i] == kCtrlBracket) {
                quit_ = true;
                return i;
            } else if (p[i] == 13 && lf_) {
                p[i] = 10;
            }
        }
        // The scan code is held in the channel already: take it now rather
        // than with the next key.
        if (pair_ && got < n) {
            p[got++] = link->ReadByte();
            pair_ = false;
        }
        return got;
    }

    input check_input(short revents) override {
        return (revents & (POLLHUP | POLLERR | POLLNVAL)) ? input::lost : input::open;
    }
    bool output_lost() override { return false; }
    bool gone() override { return false; }
    bool quit() override { return quit_; }
    // A lone Esc is told from a sequence by a pause.
    int reread_ms() override { return 40; }

private:
    bool lf_;
    bool pair_ = false;
    bool quit_ = false;
};

// The terminal as it was, put back at exit (a signal that ends the command
// ends it through exit too).
termios raw_found;
int raw_fd = -1;
void put_back_raw() {
    if (raw_fd >= 0) tcsetattr(raw_fd, TCSANOW, &raw_found);
    notice_terminal(false);
}

// The terminal: what its keys send goes on as it is, or mapped (omap); what
// comes is shown as it is or mapped (imap), as hex, with timestamps, with
// local echo, as the controls say.
class terminal_side : public pipe_side, public timed, public keyboard, public line_driver {
public:
    terminal_side(const console_options& e, int tty)
        : escape_(e.escape),
          tty_(tty),
          hex_(e.hex_view),
          stamps_(e.timestamps),
          imap_(e.imap),
          omap_(e.omap | (e.lf ? charmap::crlf : 0u)) {}
    ~terminal_side() override { unwatch_other_side(watch_); }

    // A terminal is not told of an end (no half_close): the other
    // direction's replies get the linger time, and the terminal stays open.
    abilities can() override {
        abilities a;
        a.timer = this;
        a.keys = this;
        a.driver = this;
        return a;
    }

    // What the terminal is joined to and how, then how to get out: the
    // first thing a user wants to see, and again when the other side is back.
    bool connect(std::string&, const std::atomic<int>&) override {
        say_peer();
        notice(key_name(escape_) + " then q quits, then ? lists the controls");
        watch_ = watch_other_side([this](bool back, const std::string&) {
            if (back) say_peer();
        });
        return true;
    }
    void say_peer() {
        if (!peer_.empty())
            notice("connected to " + peer_ +
                   (line_ ? " at " + rfc2217::describe(line_->current()) : ""));
    }

    void drive(remote_line* line, const std::string& peer) override {
        line_ = line;
        peer_ = peer;
    }

    std::size_t read(unsigned char* p, std::size_t n) override {
        raw();
        if (xfer_ || !xfer_out_.empty()) return transfer_read(p, n);
        if (!carry_.empty()) return give_carry(p, n);
        // Room for what the map makes of the keys: at most twice as much
        // (a byte that does not fit is given by the next read).
        std::size_t got = pipe_side::read(p, omap_ && n > 1 ? n / 2 : n);
        consumed_ = got > 0;
        std::size_t out = 0;
        for (std::size_t i = 0; i < got; ++i) {
            unsigned char b = p[i];
            if (asking_ != asking::none) {
                answer_key(b);
                continue;
            }
            if (armed_) {
                armed_ = false;
                if (b == escape_) {
                    p[out++] = b;  // the escape key itself
                } else {
                    control(b);
                    if (quit_) return out;
                }
                continue;
            }
            if (b == escape_) {
                armed_ = true;
                continue;
            }
            p[out++] = b;
        }
        if (omap_ && out) {
            mapped_.clear();
            charmap::apply(omap_, p, out, mapped_);
            out = mapped_.size() < n ? mapped_.size() : n;
            std::memcpy(p, mapped_.data(), out);
            carry_.assign(mapped_, out, std::string::npos);
        }
        if (echo_ && out) show(p, out, false);
        return out;
    }

    std::size_t send(const unsigned char* p, std::size_t n) override {
        if (xfer_) {  // the line's bytes are the transfer's now
            xfer_->input(p, n);
            step_transfer();
            return n;
        }
        show(p, n, true);
        return n;
    }
    std::size_t held() override { return carry_.size() + xfer_out_.size() + pipe_side::held(); }
    std::size_t room(bool writable) override { return writable ? 4096 : 0; }
    // Keys that were all controls leave nothing to pass on: no end of input.
    input check_input(short revents) override {
        if (consumed_) return input::open;
        return pipe_side::check_input(revents);
    }

    bool quit() override { return quit_; }
    int reread_ms() override { return reread_ms_; }
    int close_down() override {
        unwatch_other_side(watch_);
        watch_ = 0;
        put_back_raw();
        return -1;
    }
    bool needs_tick() override { return break_until_ != 0 || xfer_; }
    bool tick() override {
        if (break_until_ && now_ms() >= break_until_) {
            break_until_ = 0;
            if (line_) line_->set_break(false);
        }
        if (xfer_) step_transfer();
        return false;
    }

private:
    // All the terminal shows goes here, so that a notice knows whether it
    // stopped mid-line.
    void show_out(const unsigned char* p, std::size_t n) {
        write_out(p, n);
        if (n) notice_mid_line(p[n - 1] != '\n');
    }

    // Raw once the session reads: until then the terminal is as it was.
    void raw() {
        if (raw_fd >= 0 || tcgetattr(tty_, &raw_found) != 0) return;
        // A descriptor of the handler's own: the side's goes with the side.
        raw_fd = fcntl(tty_, F_DUPFD_CLOEXEC, 3);
        std::atexit(put_back_raw);
        termios t = raw_found;
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(tty_, TCSANOW, &t) == 0) notice_terminal(true);
    }

    // A line of the command's own on the terminal.
    void say(const std::string& what) {
        std::string line = "\r\n[comlink: " + what + "]\r\n";
        show_out(reinterpret_cast<const unsigned char*>(line.data()), line.size());
        at_line_start_ = true;
    }

    void control(unsigned char k) {
        using console_keys::control;
        control c = console_keys::control_of(k);
        switch (c) {
            case control::quit: quit_ = true; return;
            case control::help: return say(console_keys::help(escape_));
            case control::send:
                return ask(asking::send,
                           "send: PROTOCOL FILE... (xmodem, xmodem-1k, ymodem, zmodem), Esc keeps");
            case control::receive:
                return ask(asking::receive,
                           "receive: xmodem FILE, or ymodem or zmodem [DIR], Esc keeps");
            case control::maps:
                return ask(asking::maps, "maps now imap=" + charmap::describe(imap_) +
                                             " omap=" + charmap::describe(omap_) +
                                             "; new (e.g. omap=crcrlf imap=lfcrlf), Esc keeps");
            case control::echo:
                echo_ = !echo_;
                return say(std::string("local echo ") + (echo_ ? "on" : "off"));
            case control::hex:
                hex_ = !hex_;
                return say(std::string("hex view ") + (hex_ ? "on" : "off"));
            case control::stamps:
                stamps_ = !stamps_;
                return say(std::string("timestamps ") + (stamps_ ? "on" : "off"));
            default: break;
        }
        if (!line_) return say("no serial line on the other side for that");
        switch (c) {
            case control::brk:
                line_->set_break(true);
                break_until_ = now_ms() + 250;
                return say("break");
            case control::dtr:
                dtr_ = !dtr_;
                line_->set_dtr(dtr_);
                return say(std::string("DTR ") + (dtr_ ? "on" : "off"));
            case control::rts:
                rts_ = !rts_;
                line_->set_rts(rts_);
                return say(std::string("RTS ") + (rts_ ? "on" : "off"));
            case control::show_line: return show_line();
            case control::change_line:
                return ask(asking::line, "line now " + rfc2217::describe(line_->current()) +
                                             "; new (e.g. 115200 8N1 rtscts), Esc keeps");
            case control::rate_up:
            case control::rate_down: return step_rate(c == control::rate_up);
            default:
                return say("no control " + key_name(k) + " (" + key_name(escape_) +
                           " ? lists them)");
        }
    }

    void show_line() {
        // The lines the port drives are said as unknown where it cannot tell
        // them (a pty, a server that sends no modem state), not left out.
        std::string modem = ", CTS DSR CD RI unknown";
        unsigned char bits = 0;
        if (line_->modem(bits))
            modem = std::string(", CTS ") + (bits & rfc2217::MS_CTS ? "on" : "off") + " DSR " +
                    (bits & rfc2217::MS_DSR ? "on" : "off") + " CD " +
                    (bits & rfc2217::MS_CD ? "on" : "off") + " RI " +
                    (bits & rfc2217::MS_RI ? "on" : "off");
        say("line " + rfc2217::describe(line_->current()) + ", DTR " + (dtr_ ? "on" : "off") +
            " RTS " + (rts_ ? "on" : "off") + modem);
    }

    // The next rate of the termios table up or down.
    void step_rate(bool up) {
        rfc2217::line l = line_->current();
        std::uint32_t next = next_rate(l.baud, up);
        if (!next)
            return say("no rate " + std::string(up ? "above " : "below ") + std::to_string(l.baud));
        l.baud = next;
        rfc2217::line got = line_->apply(l);
        say("line " + rfc2217::describe(got));
    }

    // ---- a file transfer from inside the session ----

    // "PROTOCOL FILE..." to send; "xmodem FILE" or "ymodem [DIR]" to receive.
    void start_transfer(bool sending, const std::string& text) {
        std::vector<std::string> w = words(text);
        transfer::protocol p;
        if (w.empty() || !transfer::protocol_of(w[0], p))
            return say("no transfer: the protocol first (xmodem, xmodem-1k, ymodem, zmodem)");
        bool named = p == transfer::protocol::ymodem || p == transfer::protocol::zmodem;
        std::unique_ptr<transfer::engine> e;
        if (sending) {
            if (w.size() < 2) return say("no transfer: send wants a FILE");
            if (!named && w.size() > 2) return say("no transfer: XMODEM sends one file");
            auto src = std::make_unique<file_source>();
            for (std::size_t i = 1; i < w.size(); ++i) {
                std::string error;
                if (!src->add(w[i], error)) return say("no transfer: " + error);
            }
            e = transfer::make_sender(p, *src);
            xfer_source_ = std::move(src);
        } else {
            if (!named && w.size() != 2) return say("no transfer: XMODEM wants the FILE to write");
            if (w.size() > 2) return say("no transfer: one place to put what comes");
            std::string where = w.size() == 2 ? w[1] : ".";
            auto dst = std::make_unique<file_sink>(where, named, false);
            e = transfer::make_receiver(p, *dst);
            xfer_sink_ = std::move(dst);
        }
        if (!e) return say(std::string("no transfer: ") + transfer::name_of(p) + " is not built");
        xfer_ = std::move(e);
        xfer_protocol_ = p;
        xfer_sending_ = sending;
        xfer_started_ = now_ms();
        xfer_shown_ = 0;
        // The engine's answers go as soon as the line's bytes are taken.
        reread_ms_ = 1;
        say(std::string(transfer::name_of(p)) + (sending ? " send" : " receive") + "; " +
            key_name(escape_) + " breaks it off");
        step_transfer();
    }

    // Keys during a transfer: the escape key breaks it off, the rest goes
    // nowhere. What the engine has for the line goes instead.
    std::size_t transfer_read(unsigned char* p, std::size_t n) {
        std::size_t got = pipe_side::read(p, n);
        consumed_ = got > 0;
        if (xfer_ && std::memchr(p, escape_, got)) {
            xfer_->cancel("broken off by " + key_name(escape_), xfer_out_);
            step_transfer();
        } else if (xfer_) {
            step_transfer();  // a sender that streams has more once the line took its last
        }
        std::size_t k = xfer_out_.size() < n ? xfer_out_.size() : n;
        std::memcpy(p, xfer_out_.data(), k);
        xfer_out_.erase(0, k);
        if (k) consumed_ = true;
        // The last answer (an ACK, the CANs) gone: keys are read as before.
        if (!xfer_ && xfer_out_.empty()) reread_ms_ = 0;
        return k;
    }

    void step_transfer() {
        long long now = now_ms();
        bool going = xfer_->step(now, xfer_out_);
        if (going && now - xfer_shown_ >= 250) {
            xfer_shown_ = now;
            std::string line =
                "\r[comlink: " + progress_line(*xfer_, xfer_protocol_, now - xfer_started_) +
                "]\033[K";
            show_out(reinterpret_cast<const unsigned char*>(line.data()), line.size());
        }
        if (going) return;
        std::string end = end_line(*xfer_, xfer_sending_, now - xfer_started_);
        if (xfer_sink_)
            for (const std::string& f : xfer_sink_->received()) end += "\r\n  " + f;
        show_out(reinterpret_cast<const unsigned char*>("\r\033[K"), 4);
        say(end);
        xfer_.reset();
        xfer_source_.reset();
        xfer_sink_.reset();
        if (xfer_out_.empty()) reread_ms_ = 0;
    }

    std::size_t give_carry(unsigned char* p, std::size_t n) {
        std::size_t k = carry_.size() < n ? carry_.size() : n;
        std::memcpy(p, carry_.data(), k);
        carry_.erase(0, k);
        consumed_ = true;
        if (echo_) show(p, k, false);
        return k;
    }

    // A question on the terminal: the keys up to Enter are its answer (shown
    // as they are typed, Backspace takes one back), Esc or Ctrl+C drops it.
    enum class asking { none, maps, line, send, receive };
    void ask(asking what, const std::string& question) {
        say(question);
        asking_ = what;
        answer_.clear();
        show_out(reinterpret_cast<const unsigned char*>("> "), 2);
    }

    void answer_key(unsigned char b) {
        if (b == '\r' || b == '\n') {
            asking what = asking_;
            asking_ = asking::none;
            switch (what) {
                case asking::maps: return set_maps(answer_);
                case asking::line: return set_line(answer_);
                default: return start_transfer(what == asking::send, answer_);
            }
        }
        if (b == 0x1b || b == 3) {
            asking_ = asking::none;
            return say("kept as it was");
        }
        if ((b == 0x7f || b == 8) && !answer_.empty()) {
            answer_.pop_back();
            show_out(reinterpret_cast<const unsigned char*>("\b \b"), 3);
        } else if (b >= 0x20 && b < 0x7f && answer_.size() < 200) {
            answer_ += static_cast<char>(b);
            show_out(&b, 1);
        }
    }

    // Nothing changes unless all of the answer is right.
    void set_maps(const std::string& text) {
        std::string why;
        if (!console_keys::parse_maps(text, imap_, omap_, why)) return say("not changed: " + why);
        say("maps imap=" + charmap::describe(imap_) + " omap=" + charmap::describe(omap_));
    }

    void set_line(const std::string& text) {
        rfc2217::line l = line_->current();
        std::string why;
        if (!console_keys::parse_line(text, l, why)) return say("not changed: " + why);
        rfc2217::line got = line_->apply(l);
        say("line " + rfc2217::describe(got));
    }

    // What came (or, for local echo, what is sent), mapped if it came, as it
    // is or as hex, with a timestamp at each line's start.
    void show(const unsigned char* p, std::size_t n, bool came) {
        if (came && imap_) {
            shown_.clear();
            charmap::apply(imap_, p, n, shown_);
            p = reinterpret_cast<const unsigned char*>(shown_.data());
            n = shown_.size();
        }
        if (!hex_ && !stamps_) return show_out(p, n);
        std::string out;
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < n; ++i) {
            if (stamps_ && at_line_start_ && !(p[i] == '\n' && after_cr_ && !hex_)) {
                char stamp[32];
                timeval tv;
                gettimeofday(&tv, nullptr);
                std::tm tm;
                localtime_r(&tv.tv_sec, &tm);
                std::size_t k = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
                std::snprintf(stamp + k, sizeof stamp - k, ".%03d ",
                              static_cast<int>(tv.tv_usec / 1000));
                out += stamp;
                at_line_start_ = false;
            }
            if (hex_) {
                out += digits[p[i] >> 4];
                out += digits[p[i] & 15];
                out += ' ';
                if (p[i] == '\n') {
                    out += "\r\n";
                    at_line_start_ = true;
                }
            } else {
                out += static_cast<char>(p[i]);
                // A bare CR starts the line again as LF does: the stamp goes
                // after it, not before where the device's text would
                // overwrite it. CR LF is one line end.
                if (p[i] == '\n' || p[i] == '\r') at_line_start_ = true;
            }
            after_cr_ = p[i] == '\r';
        }
        show_out(reinterpret_cast<const unsigned char*>(out.data()), out.size());
    }

    unsigned char escape_;
    int tty_;
    remote_line* line_ = nullptr;
    std::string peer_;       // the other side, as the user wrote it
    int reread_ms_ = 0;      // during a transfer: the engine's answers go at once
    int watch_ = 0;          // of the other side going and coming back
    bool armed_ = false;     // the escape key came: the next key is a control
    bool consumed_ = false;  // the last read took keys, if it gave none
    bool quit_ = false;
    bool echo_ = false;
    bool hex_, stamps_;
    bool at_line_start_ = true;
    bool after_cr_ = false;  // the last byte shown was CR
    bool dtr_ = true, rts_ = true;
    long long break_until_ = 0;
    unsigned imap_, omap_;
    std::string mapped_, shown_;  // scratch for what the maps make
    std::string carry_;           // mapped keys that did not fit the last read
    asking asking_ = asking::none;
    std::unique_ptr<transfer::engine> xfer_;  // a file transfer under way
    std::unique_ptr<file_source> xfer_source_;
    std::unique_ptr<file_sink> xfer_sink_;
    transfer::protocol xfer_protocol_ = transfer::protocol::ymodem;
    bool xfer_sending_ = false;
    long long xfer_started_ = 0, xfer_shown_ = 0;
    std::string xfer_out_;  // the engine's bytes for the line
    std::string answer_;    // typed so far in answer to a question
};

std::unique_ptr<side> open_console(const endpoint& e, const console_options& o,
                                   std::string& error) {
    if (!o.pckeys) {
        // Its own open file description: non-blocking reads touch nobody else's.
        int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (tty < 0) {
            error = "cannot open " + quoted(e.text) + ": no terminal to read keys from (" +
                    cause(errno) + ")";
            return nullptr;
        }
        auto out = std::make_unique<terminal_side>(o, tty);
        out->adopt(tty, STDOUT_FILENO);
        out->name = e.text;
        return out;
    }
    // Only polled for readiness: keys are read through the channel.
    int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + quoted(e.text) + ": no terminal to read keys from (" +
                cause(errno) + ")";
        return nullptr;
    }
    auto out = std::make_unique<console_side>(o.lf);
    auto io = std::make_unique<TStdio>();
    io->Initialize();
    out->link = std::move(io);
    out->in_fd = fd;
    out->out_fd = STDOUT_FILENO;
    out->name = e.text;
    return out;
}

bool parse_console(const std::string& text, const args&, console_options& c, std::string& error) {
    std::vector<std::string> parts = split(text, ',');
    bool imap = false, omap = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (flag_option(o, "lf", c.lf, "console", error) ||
            flag_option(o, "pckeys", c.pckeys, "console", error)) {
            if (!error.empty()) return false;
            continue;
        }
        if (o.rfind("imap=", 0) == 0 || o.rfind("omap=", 0) == 0) {
            bool in = o[0] == 'i';
            if (!first_time(in ? imap : omap, "console", in ? "imap" : "omap", error)) return false;
            std::string bad;
            if (charmap::parse(o.substr(5), in ? c.imap : c.omap, bad)) continue;
            error = "console: bad value for " + std::string(in ? "imap" : "omap") +
                    ": no map rule " + quoted(bad) + " (" + charmap::names() + ", joined by +)";
            return false;
        }
        error = "console: unknown option " + quoted(o) + known_options(kind::console);
        return false;
    }
    if (c.pckeys && (imap || omap)) {
        error = "console: ,pckeys gives keys as the console channel does; maps are the terminal's";
        return false;
    }
    return true;
}

}  // namespace

const endpoint_kind& console_kind() {
    static const endpoint_kind row = kind_row<console_options>{
        "console",
        true,
        "console[,lf][,imap=RULES][,omap=RULES][,pckeys]",
        {"lf", "imap=RULES", "omap=RULES", "pckeys"},
        {"the terminal in raw mode: its bytes go as it sends them",
         "(escape sequences, DEL, UTF-8), output shown as it comes;",
         "Ctrl+] then a key is a control (q quits, ? lists them: break,",
         "DTR, RTS, line settings, maps, local echo, hex view,",
         "timestamps); ,lf: Enter sends LF instead of CR; imap: what is",
         "shown, omap: what is sent, mapped by RULES joined by + (crlf",
         "crcrlf igncr lfcr lfcrlf ignlf bsdel delbs); ,pckeys: keys as",
         "the console channel gives them (scan-code pairs), Ctrl+] ends", "the bridge"},
        {"console   console,lf   console,omap=crcrlf+delbs,imap=lfcrlf   console,pckeys"},
        parse_console,
        open_console};
    return row;
}

}  // namespace tool
