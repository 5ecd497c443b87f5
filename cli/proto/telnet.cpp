#include "proto/telnet.h"

namespace tool {
namespace telnet {
namespace {

void put3(bytes& out, unsigned char verb, unsigned char option) {
    out.push_back(IAC);
    out.push_back(verb);
    out.push_back(option);
}

// One side of one option against one message from the peer. `agree` is
// whether we take an offer to enable it; on/off are our verbs for that side
// (WILL/WONT for ours, DO/DONT for the peer's).
void answer(state& s, unsigned char option, bool enable, bool agree, unsigned char on,
            unsigned char off, bytes& out) {
    switch (s) {
        case state::no:
            if (!enable) return;  // already off: a refusal needs no answer
            if (agree) {
                s = state::yes;
                put3(out, on, option);
            } else {
                put3(out, off, option);
            }
            return;
        case state::yes:
            if (enable) return;
            s = state::no;
            put3(out, off, option);
            return;
        case state::want_no:
            // An enable here answers our disable wrongly; it stays off
            // and nothing more is said, which ends the exchange.
            s = state::no;
            return;
        case state::want_yes: s = enable ? state::yes : state::no; return;
    }
}

// Our request to turn one side of an option on or off, with our verbs for
// that side as in answer().
void request(state& s, unsigned char option, bool enable, unsigned char on, unsigned char off,
             bytes& out) {
    if (enable && s == state::no) {
        s = state::want_yes;
        put3(out, on, option);
    } else if (!enable && s == state::yes) {
        s = state::want_no;
        put3(out, off, option);
    }
}

}  // namespace

filter::filter(role r) : role_(r) {
    if (r == role::server) {
        accept_local(OPT_ECHO, true);
        accept_local(OPT_SGA, true);
        accept_local(OPT_BINARY, true);
        accept_remote(OPT_SGA, true);
        accept_remote(OPT_BINARY, true);
    } else {
        accept_remote(OPT_ECHO, true);
        accept_remote(OPT_SGA, true);
        accept_remote(OPT_BINARY, true);
        accept_local(OPT_SGA, true);
        accept_local(OPT_BINARY, true);
    }
}

void filter::start(bytes& to_peer) {
    if (role_ != role::server) return;
    request_local(OPT_ECHO, true, to_peer);
    request_local(OPT_SGA, true, to_peer);
}

void filter::request_local(unsigned char option, bool on, bytes& out) {
    request(local_[option], option, on, WILL, WONT, out);
}

void filter::request_remote(unsigned char option, bool on, bytes& out) {
    request(remote_[option], option, on, DO, DONT, out);
}

void filter::negotiate(unsigned char verb, unsigned char option, bytes& out) {
    switch (verb) {
        case WILL: answer(remote_[option], option, true, remote_ok_[option], DO, DONT, out); break;
        case WONT: answer(remote_[option], option, false, false, DO, DONT, out); break;
        case DO: answer(local_[option], option, true, local_ok_[option], WILL, WONT, out); break;
        case DONT: answer(local_[option], option, false, false, WILL, WONT, out); break;
        default: break;
    }
}

void filter::end_sub(bytes& out) {
    if (!sb_overflow_ && sub_[sb_option_]) sub_[sb_option_](sb_.data(), sb_.size(), out);
    sb_.clear();
    sb_overflow_ = false;
}

void filter::sb_put(unsigned char b) {
    if (sb_.size() < kMaxSub)
        sb_.push_back(b);
    else
        sb_overflow_ = true;
}

void filter::from_peer(const unsigned char* p, std::size_t n, bytes& to_program, bytes& to_peer) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char b = p[i];
        switch (in_) {
            case in::data:
                if (b == IAC) {
                    in_ = in::iac;
                    break;
                }
                // A line end on the network is CR LF, a lone CR is CR NUL; the
                // program wants the CR that Enter gives. In binary mode bytes
                // are taken as they are. A client passes on a server's CR LF.
                if (cr_ && (b == 0 || (b == '\n' && role_ == role::server))) {
                    cr_ = false;
                    break;
                }
                cr_ = b == '\r' && !remote_on(OPT_BINARY);
                to_program.push_back(b);
                break;
            case in::iac:
                in_ = in::data;
                if (b == IAC) {  // a doubled 255 is the data byte 255
                    cr_ = false;
                    to_program.push_back(IAC);
                } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                    verb_ = b;
                    in_ = in::verb;
                } else if (b == SB) {
                    in_ = in::sb_option;
                }
                // Every other command (NOP, GA, AYT, IP, ...) is dropped.
                break;
            case in::verb:
                negotiate(verb_, b, to_peer);
                in_ = in::data;
                break;
            case in::sb_option:
                sb_option_ = b;
                sb_.clear();
                sb_overflow_ = false;
                in_ = in::sb;
                break;
            case in::sb:
                if (b == IAC)
                    in_ = in::sb_iac;
                else
                    sb_put(b);
                break;
            case in::sb_iac:
                if (b == IAC) {
                    sb_put(IAC);
                    in_ = in::sb;
                } else if (b == SE) {
                    end_sub(to_peer);
                    in_ = in::data;
                } else {
                    // A peer that forgot IAC SE: the body ends here and the
                    // byte is read as the command it introduces.
                    end_sub(to_peer);
                    in_ = in::iac;
                    --i;
                }
                break;
        }
    }
}

void filter::to_peer(const unsigned char* p, std::size_t n, bytes& out) {
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(p[i]);
        if (p[i] == IAC) out.push_back(IAC);
    }
}

void filter::sub(unsigned char option, const unsigned char* body, std::size_t n, bytes& out) {
    out.push_back(IAC);
    out.push_back(SB);
    out.push_back(option);
    to_peer(body, n, out);
    out.push_back(IAC);
    out.push_back(SE);
}

}  // namespace telnet
}  // namespace tool
