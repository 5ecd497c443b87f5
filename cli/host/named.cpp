// port:NAME, a port of comlink host's file by its name. The file is read by
// the host's own reader, so that a name, its device and its line mean the
// same to both. When a host answers on the file's control socket and serves
// the port, the caller joins the port's session through one of its raw or
// telnet listeners on loopback, as any other client does, so that the port's
// writer rule holds for it too; the device cannot be opened beside the host,
// which holds it locked. When no host answers, or the port is a profile (no
// listeners, which the host does not serve), the device is opened directly,
// as serial:DEVICE,BAUD,FRAMING,flow=FLOW would open it.
//
// The kind lives here and not in endpoint/ because it needs the host's file
// and control socket, a layer above the endpoints: the registry's row names
// only its parser and opener, declared with the others.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "endpoint/side.h"
#include "host/config.h"
#include "host/control.h"
#include "host/run_port.h"

namespace tool {
namespace {

// For the host's whole answer to status: it asks each port's thread in turn,
// giving a busy one a couple of seconds, so a few busy ports take a while.
constexpr int kAskMs = 20000;

// The host's answer to "status" (its first line "ok"); false with why when
// it gives none. absent: no host listens there at all.
bool ask_status(const std::string& path, std::string& answer, bool& absent, std::string& why) {
    int err = 0;
    host::asked a = host::ask_control(path, "status", kAskMs, answer, err);
    // A socket file with nobody behind it is what a host that died leaves.
    absent =
        a == host::asked::unreachable && (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR);
    switch (a) {
        case host::asked::too_long: why = "control socket path too long: " + path; return false;
        case host::asked::unreachable:
        case host::asked::unsent:
            why = "cannot ask the host at " + path + ": " + std::strerror(err);
            return false;
        case host::asked::timed_out:
            why = "the host at " + path + " did not answer within " +
                  std::to_string(kAskMs / 1000) + " s";
            return false;
        case host::asked::answered: break;
    }
    if (answer.rfind("ok\n", 0) != 0) {
        why = "the host at " + path + " gave no status";
        return false;
    }
    return true;
}

// What the host's status says of one port: its first line after the name,
// whether its device is present, and its listeners ("raw 127.0.0.1:7001").
struct served {
    bool found = false, running = false, present = false;
    std::string state;
    std::vector<std::string> listeners;
};

served find_served(const std::string& answer, const host::port_config& p) {
    served s;
    std::istringstream in(answer.substr(3));
    bool mine = false;
    const std::string head = p.name + (p.description.empty() ? "" : " (" + p.description + ")");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            // Names are words without spaces, colons or brackets.
            mine = line.substr(0, line.find_first_of(" :(")) == p.name;
            if (!mine) continue;
            s.found = true;
            s.state = line.rfind(head + ": ", 0) == 0 ? line.substr(head.size() + 2)
                                                      : line.substr(p.name.size());
            s.running = s.state == "running";
            continue;
        }
        if (!mine) continue;
        std::istringstream w(line);
        std::string key;
        w >> key;
        std::string rest;
        std::getline(w, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        const std::string mark = " (present)";
        if (key == "device")
            s.present = rest.size() > mark.size() &&
                        rest.compare(rest.size() - mark.size(), mark.size(), mark) == 0;
        if (key == "listen") s.listeners.push_back(rest);
    }
    return s;
}

// "tcp:HOST:PORT[,telnet]" for a listener the status names, or empty when
// port: cannot join through it (TLS, the web, RFC 2217's one client at a
// time, a port the system picks). login: it asks for one.
std::string join_text(const std::string& listener, const host::port_config& p, bool& login) {
    std::string kind = listener.substr(0, listener.find(' '));
    std::string address = listener.substr(listener.find(' ') + 1);
    if (kind != "raw" && kind != "telnet") return {};
    login = false;
    for (const host::listener_config& l : p.listeners) {
        const char* word = l.kind == host::listener_kind::raw ? "raw" : "telnet";
        if (kind != word || l.address != address) continue;
        if (l.tls) return {};
        login = !l.users.empty();
    }
    std::size_t colon = address.rfind(':');
    std::string where = colon == std::string::npos ? "" : address.substr(0, colon);
    std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
    if (port == "0") return {};
    // A listener on every interface is reached on loopback.
    if (where.empty() || where == "0.0.0.0") where = "127.0.0.1";
    if (where == "::" || where == "[::]") where = "[::1]";
    return "tcp:" + where + ":" + port + (kind == "telnet" ? ",telnet" : "");
}

// The endpoint text opened in place of port:NAME (me), its side then
// called name in the session's messages.
std::unique_ptr<side> open_text(const std::string& text, const std::string& me,
                                const std::string& name, std::string& error) {
    endpoint e;
    std::unique_ptr<side> out;
    if (parse(text, {}, e, error)) out = open(e, error);
    if (!out) {
        error = me + ": " + error;
        return nullptr;
    }
    out->name = name;
    return out;
}

std::unique_ptr<side> through_host(const host::port_config& p, const served& s,
                                   const std::string& control, std::string& error) {
    const std::string me = "port:" + p.name;
    if (!s.found) {
        error = me + ": the host at " + control +
                " does not serve it (its file may have changed since it read it: " +
                "comlink host reload)";
        return nullptr;
    }
    if (!s.running) {
        error = me + ": the host at " + control + " serves it, but the port is down: " + s.state;
        return nullptr;
    }
    if (!s.present) {
        error = me + ": the host at " + control + " serves it, but the port is down: its device " +
                p.device + " is missing";
        return nullptr;
    }
    // A listener that asks for a login comes after those that do not.
    std::string chosen, with_login;
    for (const std::string& l : s.listeners) {
        bool login = false;
        std::string t = join_text(l, p, login);
        if (t.empty()) continue;
        if (!login && chosen.empty()) chosen = t;
        if (login && with_login.empty()) with_login = t;
    }
    if (chosen.empty()) chosen = with_login;
    if (chosen.empty()) {
        std::string kinds;
        for (const std::string& l : s.listeners) kinds += (kinds.empty() ? "" : ", ") + l;
        error = me + ": the host serves it only on " + kinds +
                ", which port: cannot join (it wants a plain raw or telnet listener)";
        return nullptr;
    }
    return open_text(chosen, me, me + " (" + chosen + ", through the host)", error);
}

bool parse_named(const std::string& arg, const args&, named_options& o, std::string& error) {
    if (arg.empty() || arg.find(',') != std::string::npos) {
        error = arg.empty() ? "port: wants a NAME from the host's file"
                            : "port: takes no options (the file gives the port's settings)";
        return false;
    }
    o.name = arg;
    return true;
}

std::unique_ptr<side> open_named(const endpoint&, const named_options& o, std::string& error) {
    const std::string& name = o.name;
    const std::string me = "port:" + name;
    std::string tried;
    const std::string path = host::named_file(tried);
    if (path.empty()) {
        error = me + ": no host file (COMLINK_HOST_FILE is not set; none at " + tried + ")";
        return nullptr;
    }
    host::config c;
    std::string mistakes;
    // As comlink host --check reads it: the file, then each port's endpoints.
    bool good = host::load(path, c, mistakes);
    for (std::size_t i = 0; good && i < c.ports.size(); ++i) {
        std::string why;
        if (!host::check_port(c.ports[i], path, why))
            mistakes += (mistakes.empty() ? "" : "\n") + why;
    }
    if (!good || !mistakes.empty()) {
        error = mistakes + "\n" + me + ": " + path + " is refused";
        return nullptr;
    }
    const host::port_config* p = nullptr;
    std::string names;
    for (const host::port_config& q : c.ports) {
        if (q.name == name) p = &q;
        names += (names.empty() ? "" : ", ") + q.name;
    }
    if (!p) {
        error = me + ": no port of that name in " + path + " (it has " + names + ")";
        return nullptr;
    }
    if (!p->profile()) {
        const std::string control = c.control.empty() ? host::default_control() : c.control;
        std::string answer, why;
        bool absent = false;
        if (ask_status(control, answer, absent, why))
            return through_host(*p, find_served(answer, *p), control, error);
        if (!absent) {
            error = me + ": " + why;
            return nullptr;
        }
    }
    return open_text("serial:" + p->device + "," + std::to_string(p->baud) + "," + p->framing +
                         ",flow=" + p->flow,
                     me, me + " (" + p->device + ")", error);
}

}  // namespace

const endpoint_kind& named_kind() {
    static const endpoint_kind row =
        kind_row<named_options>{"port",
                                false,
                                "port:NAME",
                                {},
                                {"a port of comlink host's file by its name, with its settings:",
                                 "joined through the host's raw or telnet listener when a host",
                                 "serves it (its writer rule holds), else its device opened as",
                                 "serial: would; the file is $COMLINK_HOST_FILE, else",
                                 "/etc/comlink/host.yaml, else ~/.config/comlink/host.yaml"},
                                {"port:lab1   port:router"},
                                parse_named,
                                open_named};
    return row;
}

}  // namespace tool
