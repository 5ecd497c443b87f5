// comlink bridge A B: two endpoints, bytes carried both ways.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "endpoint/kinds.h"
#include "endpoint/registry.h"
#include "os/notice.h"
#include "os/signals.h"
#include "session/relay.h"

namespace tool {
namespace {

// ^X, C-x or ctrl-x: a control key, as --escape names it.
bool escape_key(const std::string& s, unsigned char& key) {
    std::string k;
    if (s.size() == 2 && s[0] == '^')
        k = s.substr(1);
    else if (s.size() == 3 && (s.rfind("C-", 0) == 0 || s.rfind("c-", 0) == 0))
        k = s.substr(2);
    else if (s.size() == 6 &&
             (s.rfind("ctrl-", 0) == 0 || s.rfind("Ctrl-", 0) == 0 || s.rfind("Ctrl+", 0) == 0))
        k = s.substr(5);
    if (k.size() != 1) return false;
    unsigned char c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(k[0])));
    if (c < '@' || c > '_') return false;
    key = static_cast<unsigned char>(c - '@');
    return key != 0;
}

}  // namespace

int bridge_command(int argc, char** argv) {
    static const char kUsage[] =
        "bridge [--log FILE] [--hex] [--linger S] [--escape KEY] [--timestamps] [--hex-view] A B";
    // The options may come anywhere before an exec: endpoint.
    std::string log_path;
    traffic_log::rotation rotation;
    bool hex = false;
    bool have_linger = false;
    unsigned linger_ms = kLingerMs;
    bool have_escape = false, timestamps = false, hex_view = false;
    unsigned char escape = 0x1D;
    std::vector<char*> words;
    for (int i = 0; i < argc; ++i) {
        std::string w = argv[i];
        if (w.rfind("exec:", 0) == 0) {
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        if (w == "--log") {
            if (i + 1 >= argc) return usage(kUsage, "--log wants a FILE");
            if (!log_path.empty()) return usage(kUsage, "--log given twice");
            std::string why;
            if (!traffic_log::parse_target(argv[++i], log_path, rotation, why))
                return usage(kUsage, why);
        } else if (w == "--linger") {
            if (i + 1 >= argc) return usage(kUsage, "--linger wants seconds");
            if (have_linger) return usage(kUsage, "--linger given twice");
            if (!parse_seconds(argv[++i], 3600, linger_ms))
                return usage(kUsage,
                             "bad value for --linger: " + quoted(argv[i]) + " (0 to 3600 seconds)");
            have_linger = true;
        } else if (w == "--escape") {
            if (i + 1 >= argc) return usage(kUsage, "--escape wants a KEY");
            if (have_escape) return usage(kUsage, "--escape given twice");
            if (!escape_key(argv[++i], escape))
                return usage(kUsage, "bad value for --escape: " + quoted(argv[i]) +
                                         " (a control key: ^A to ^_, or C-a)");
            have_escape = true;
        } else if (w == "--timestamps" || w == "--hex-view") {
            bool& flag = w == "--timestamps" ? timestamps : hex_view;
            if (flag) return usage(kUsage, w + " given twice");
            flag = true;
        } else if (w == "--hex") {
            if (hex) return usage(kUsage, "--hex given twice");
            hex = true;
        } else if (w.size() > 1 && w[0] == '-') {
            return usage(kUsage,
                         "unknown option " + quoted(w) +
                             " (known: --log FILE, --hex, --linger S, --escape KEY, --timestamps, "
                             "--hex-view)");
        } else {
            words.push_back(argv[i]);
        }
    }
    argc = static_cast<int>(words.size());
    argv = words.data();
    if (argc == 0) return usage(kUsage, "bridge wants two endpoints, A and B");
    if (argc == 1) return usage(kUsage, "bridge wants a second endpoint after " + quoted(argv[0]));
    endpoint a, b;
    int next;
    if (!endpoint_at(argc, argv, 0, false, a, next)) return usage(kUsage);
    if (!endpoint_at(argc, argv, 1, true, b, next)) return usage(kUsage);
    if (next != argc)
        return usage(kUsage,
                     "bridge takes two endpoints; " + quoted(argv[next]) + " is one too many");
    // A listener's client drives a serial line (,rfc2217), which the other
    // side must be.
    auto remote_control = [](const endpoint& e) {
        auto* l = std::get_if<listen_options>(&e.options);
        return l && l->rfc2217;
    };
    for (const endpoint* e : {&a, &b}) {
        const endpoint& other = e == &a ? b : a;
        if (remote_control(*e) && other.k() != kind::serial) {
            std::fprintf(stderr, "comlink: %s: ,rfc2217 wants serial: on the other side\n",
                         e->text.c_str());
            return usage(kUsage);
        }
    }
    for (endpoint* e : {&a, &b})
        if (auto* c = std::get_if<console_options>(&e->options)) {
            c->escape = escape;
            c->timestamps = timestamps;
            c->hex_view = hex_view;
        }
    // What the system must allow (a link that can be made) is checked before
    // anything opens.
    for (const endpoint* e : {&a, &b}) {
        std::string error;
        if (kind_of(e->k()).check && !kind_of(e->k()).check(*e, error)) return usage(kUsage, error);
    }
    // The log first: a path that cannot be written is found before anything waits.
    traffic_log log;
    if (hex && log_path.empty()) log_path = "-";
    if (!log_path.empty()) {
        std::string error;
        if (!log.open(log_path, hex, error, &stop, rotation)) {
            std::fprintf(stderr, "comlink: %s\n", error.c_str());
            return 1;
        }
    }
    // Both are checked before either waits: a bad second endpoint is said at
    // once, not after a client came for the first.
    std::unique_ptr<side> oa = open_or_say(a);
    if (!oa) return 1;
    std::unique_ptr<side> ob = open_or_say(b);
    if (!ob) return 1;
    side* sides[2] = {oa.get(), ob.get()};
    const endpoint* ends[2] = {&a, &b};
    const abilities can[2] = {oa->can(), ob->can()};
    for (int i = 0; i < 2; ++i) {
        // A caller of a listener is served while a device on the other side
        // is still missing: told so, and its leaving noticed.
        sides[i]->caller = ends[i]->k() == kind::listen;
        sides[1 - i]->wait_in_session = sides[i]->caller;
        // A side that drives a line (a listener with ,rfc2217, the
        // terminal's controls, a pty's settings) drives the other side's,
        // when it has one, and knows that side's name.
        if (can[i].driver) can[i].driver->drive(can[1 - i].line, sides[1 - i]->name);
    }
    if (!connect_or_say(*oa) || !connect_or_say(*ob)) return 1;
    // A device that came while the caller was waited for is opened now,
    // before the caller is told anything.
    for (int i = 0; i < 2; ++i)
        if (sides[i]->wait_in_session && can[i].timer) can[i].timer->tick();
    for (int i = 0; i < 2; ++i) {
        const endpoint& e = *ends[i];
        std::string away = can[1 - i].reopen ? can[1 - i].reopen->away() : std::string();
        // A shared session shows its clients that the other side is away.
        if (!away.empty()) other_side_gone(away);
        // An RFC 2217 client is answered with the settings to be applied instead.
        if (sides[i]->caller && !remote_control(e) && !away.empty()) {
            std::string line = "comlink: " + away + "\r\n";
            sides[i]->send(reinterpret_cast<const unsigned char*>(line.data()), line.size());
        }
    }
    if (log.active())
        log.note("> " + oa->name + " to " + ob->name + ", < " + ob->name + " to " + oa->name);
    abort_on_stop(oa->link.get(), ob->link.get());
    ending end =
        relay(*oa, *ob, stop, log_path.empty() ? nullptr : &log, static_cast<int>(linger_ms));
    abort_on_stop(nullptr);  // the channels go now
    // A child whose end ended the session (its output ended, or its input
    // took no more) gives the command its status, as the last command of a
    // shell pipeline does. A side that ended by an error fails the command,
    // with one line naming it and the cause. A signal's status is the
    // command's own (main), and what it broke off is no failure.
    // A failure of the other side wins over the child's status: what the
    // child sent was not all delivered (its output into a full disk).
    int status = 0;
    bool failed = false;
    for (int i = 0; i < 2; ++i) {
        side* x = sides[i];
        int s = x->close_down();
        bool lost = end.output_gone[i] && end.how == outcome::finished && !stop;
        if (s >= 0 && (end.input_ended[i] || lost)) {
            if (!failed) status = s;
        } else if (!x->failure.empty() && !stop) {
            std::fprintf(stderr, "comlink: %s: %s\n", x->name.c_str(), x->failure.c_str());
            status = 1;
            failed = true;
        }
    }
    if (log.failed()) status = status ? status : 1;
    return status;
}

}  // namespace tool
