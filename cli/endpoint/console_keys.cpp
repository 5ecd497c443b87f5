#include "endpoint/console_keys.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "line/serial_line.h"
#include "os/quote.h"
#include "proto/charmap.h"

namespace tool::console_keys {

namespace {

struct key {
    unsigned char k;
    control what;
};

constexpr key kKeys[] = {
    {'q', control::quit},        {'Q', control::quit},    {3, control::quit},
    {'?', control::help},        {'h', control::help},    {'s', control::send},
    {'g', control::receive},     {'m', control::maps},    {'e', control::echo},
    {'x', control::hex},         {'t', control::stamps},  {'b', control::brk},
    {'d', control::dtr},         {'r', control::rts},     {'l', control::show_line},
    {'c', control::change_line}, {'+', control::rate_up}, {'-', control::rate_down},
};

}  // namespace

control control_of(unsigned char k) {
    for (const key& c : kKeys)
        if (c.k == k) return c.what;
    return control::none;
}

std::string key_name(unsigned char k) {
    if (k == 0x1D) return "Ctrl+]";
    if (k < 32) return std::string("Ctrl+") + static_cast<char>(k + 64);
    return std::string(1, static_cast<char>(k));
}

std::string help(unsigned char escape) {
    return "controls, after " + key_name(escape) +
           ":\r\n  q  quit\r\n  b  send a break\r\n"
           "  d  DTR on/off      r  RTS on/off\r\n"
           "  l  show the line   +  -  next or previous rate\r\n"
           "  c  change the line (rate, framing, flow)\r\n"
           "  m  change the maps (imap=, omap=)\r\n"
           "  s  send a file      g  receive a file (XMODEM, YMODEM, ZMODEM)\r\n"
           "  e  local echo on/off\r\n  x  hex view on/off\r\n"
           "  t  timestamps on/off\r\n  " +
           key_name(escape) + "  send " + key_name(escape) + " itself";
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    for (char c : text + " ") {
        if (c == ' ' || c == ',') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return out;
}

bool parse_line(const std::string& text, rfc2217::line& out, std::string& why) {
    rfc2217::line l = out;
    for (std::string w : words(text)) {
        // The endpoint's own spelling (flow=rtscts) is taken too.
        if (w.compare(0, 5, "flow=") == 0) w.erase(0, 5);
        char* end = nullptr;
        unsigned long baud = std::strtoul(w.c_str(), &end, 10);
        if (!w.empty() && *end == '\0' && w[0] != '-') {
            if (baud > UINT32_MAX || !standard_rate(static_cast<std::uint32_t>(baud))) {
                why = "no rate " + w;
                return false;
            }
            l.baud = static_cast<std::uint32_t>(baud);
        } else if (w == "none" || w == "rtscts" || w == "xonxoff") {
            l.out = l.in = w == "none"     ? rfc2217::flow::none
                           : w == "rtscts" ? rfc2217::flow::rtscts
                                           : rfc2217::flow::xonxoff;
        } else if (w.size() == 3 && w[0] >= '5' && w[0] <= '8' && std::strchr("NOEMSnoems", w[1]) &&
                   (w[2] == '1' || w[2] == '2')) {
            static const char letters[] = "NOEMS";
            l.data_bits = static_cast<unsigned char>(w[0] - '0');
            l.parity = static_cast<rfc2217::parity>(
                std::strchr(letters, std::toupper(static_cast<unsigned char>(w[1]))) - letters + 1);
            l.stop = w[2] == '1' ? rfc2217::stop::one : rfc2217::stop::two;
        } else {
            why = quoted(w) + " is no rate, framing (8N1) or flow (none, rtscts, xonxoff)";
            return false;
        }
    }
    out = l;
    return true;
}

bool parse_maps(const std::string& text, unsigned& in, unsigned& out, std::string& why) {
    unsigned i = in, o = out;
    for (const std::string& w : words(text)) {
        std::string bad;
        bool is_in = w.rfind("imap=", 0) == 0;
        if (!is_in && w.rfind("omap=", 0) != 0) {
            why = "imap=RULES or omap=RULES";
            return false;
        }
        if (!charmap::parse(w.substr(5), is_in ? i : o, bad)) {
            why = "no map rule " + quoted(bad) + " (" + charmap::names() + ", joined by +)";
            return false;
        }
    }
    in = i;
    out = o;
    return true;
}

}  // namespace tool::console_keys
