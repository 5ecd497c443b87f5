#include "host/config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace tool {
namespace host {
namespace {

// Every mistake of the file is gathered, so that one run of --check shows
// them all; any one refuses the file.
struct reader {
    std::string path;
    std::vector<std::string> errors;

    void say(const YAML::Node& at, const std::string& key, const std::string& what) {
        YAML::Mark m = at.Mark();
        errors.push_back(where(path, m.line + 1, m.column + 1) + (key.empty() ? "" : key + ": ") +
                         what);
    }

    // The keys of a mapping, each checked against the known ones.
    bool mapping(const YAML::Node& n, const std::string& key, const std::set<std::string>& known) {
        if (!n.IsMap()) {
            say(n, key, "wants a mapping of keys");
            return false;
        }
        std::set<std::string> seen;
        for (auto it = n.begin(); it != n.end(); ++it) {
            std::string k = it->first.IsScalar() ? it->first.Scalar() : "";
            if (!it->first.IsScalar()) {
                say(it->first, key, "a key must be a plain word");
            } else if (!known.count(k)) {
                std::string list;
                for (const std::string& w : known) list += (list.empty() ? "" : ", ") + w;
                say(it->first, k, "unknown key (known: " + list + ")");
            } else if (!seen.insert(k).second) {
                say(it->first, k, "given twice");
            }
        }
        return true;
    }

    bool text(const YAML::Node& n, const std::string& key, std::string& out) {
        if (!n.IsScalar() || n.Scalar().empty()) {
            say(n, key, "wants a text");
            return false;
        }
        out = n.Scalar();
        return true;
    }

    bool number(const YAML::Node& n, const std::string& key, unsigned long lo, unsigned long hi,
                unsigned& out) {
        const std::string s = n.IsScalar() ? n.Scalar() : "";
        bool digits = !s.empty() && s.size() <= 10;
        for (char c : s) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        unsigned long long v = digits ? std::strtoull(s.c_str(), nullptr, 10) : 0;
        if (!digits || v < lo || v > hi) {
            say(n, key,
                "wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                    (s.empty() ? "" : ", not '" + s + "'"));
            return false;
        }
        out = static_cast<unsigned>(v);
        return true;
    }

    bool flag(const YAML::Node& n, const std::string& key, bool& out) {
        const std::string s = n.IsScalar() ? n.Scalar() : "";
        if (s == "true" || s == "yes" || s == "on") {
            out = true;
        } else if (s == "false" || s == "no" || s == "off") {
            out = false;
        } else {
            say(n, key, "wants true or false");
            return false;
        }
        return true;
    }

    // The settings a port and the defaults may both give.
    void common(const YAML::Node& n, const std::string& key, const YAML::Node& v, port_config& p) {
        if (key == "baud") {
            number(v, key, 50, 4000000, p.baud);
        } else if (key == "framing") {
            std::string f;
            if (!text(v, key, f)) return;
            if (f.size() == 3 && std::islower(static_cast<unsigned char>(f[1])))
                f[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(f[1])));
            if (f.size() != 3 || f[0] < '5' || f[0] > '8' ||
                std::string("NEOM").find(f[1]) == std::string::npos || (f[2] != '1' && f[2] != '2'))
                say(v, key,
                    "wants data bits, parity and stop bits like 8N1 or 7E2, not '" + f + "'");
            else
                p.framing = f;
        } else if (key == "flow") {
            std::string f;
            if (!text(v, key, f)) return;
            if (f != "none" && f != "rtscts" && f != "xonxoff")
                say(v, key, "wants none, rtscts or xonxoff, not '" + f + "'");
            else
                p.flow = f;
        } else if (key == "share") {
            std::string s;
            if (!text(v, key, s)) return;
            if (s != "one" && s != "all")
                say(v, key, "wants one (the first client writes) or all, not '" + s + "'");
            else
                p.share_all = s == "all";
        } else if (key == "history") {
            std::string s;
            if (!text(v, key, s)) return;
            std::string d = s;
            unsigned long long unit = 1;
            if (!d.empty() && (d.back() == 'k' || d.back() == 'm')) {
                unit = d.back() == 'k' ? 1024 : 1024 * 1024;
                d.pop_back();
            }
            bool ok = !d.empty() && d.size() < 10;
            for (char c : d) ok = ok && std::isdigit(static_cast<unsigned char>(c));
            if (!ok || std::strtoull(d.c_str(), nullptr, 10) * unit > 64ull * 1024 * 1024)
                say(v, key,
                    "wants a size in bytes, or k or m of them, 64m at most, not '" + s + "'");
            else
                p.history = s;
        } else if (key == "max_clients") {
            number(v, key, 0, 100000, p.max_clients);
        } else if (key == "banner") {
            if (v.IsScalar() &&
                (v.Scalar() == "true" || v.Scalar() == "false" || v.Scalar() == "yes" ||
                 v.Scalar() == "no" || v.Scalar() == "on" || v.Scalar() == "off")) {
                flag(v, key, p.banner);
                p.banner_text.clear();
            } else if (text(v, key, p.banner_text)) {
                p.banner = true;
            }
        } else if (key == "idle") {
            number(v, key, 0, 30 * 24 * 3600, p.idle_s);
        } else if (key == "announce") {
            flag(v, key, p.announce);
        } else if (key == "log") {
            read_log(v, key, p);
        }
        (void)n;
    }

    // "FILE[,max=SIZE][,keep=N]", or a mapping of file, max and keep; {name}
    // in FILE stands for the port's name, so that the defaults can give one
    // log for each.
    void read_log(const YAML::Node& v, const std::string& key, port_config& p) {
        if (v.IsMap()) {
            if (!mapping(v, key, {"file", "max", "keep"})) return;
            std::string file;
            if (!v["file"]) {
                say(v, key, "wants file:");
                return;
            }
            if (!text(v["file"], "file", file)) return;
            if (v["max"]) {
                std::string m;
                if (text(v["max"], "max", m)) file += ",max=" + m;
            }
            if (v["keep"]) {
                std::string k;
                if (text(v["keep"], "keep", k)) file += ",keep=" + k;
            }
            p.log = file;
        } else {
            text(v, key, p.log);
        }
    }

    listener_config listener(const YAML::Node& n) {
        listener_config l;
        l.line = n.Mark().line + 1;
        l.column = n.Mark().column + 1;
        if (!mapping(
                n, "listen",
                {"raw", "telnet", "rfc2217", "http", "tls", "cert", "key", "clientca", "users"}))
            return l;
        int kinds = 0;
        const std::pair<const char*, listener_kind> names[] = {{"raw", listener_kind::raw},
                                                               {"telnet", listener_kind::telnet},
                                                               {"rfc2217", listener_kind::rfc2217},
                                                               {"http", listener_kind::http}};
        for (const auto& k : names) {
            if (!n[k.first]) continue;
            ++kinds;
            l.kind = k.second;
            const YAML::Node& a = n[k.first];
            std::string addr;
            if (!text(a, k.first, addr)) continue;
            // [HOST:]PORT, the port a number.
            std::size_t colon = addr.rfind(':');
            std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
            bool ok = !port.empty() && port.size() <= 5;
            for (char c : port) ok = ok && std::isdigit(static_cast<unsigned char>(c));
            if (!ok || std::strtoul(port.c_str(), nullptr, 10) > 65535)
                say(a, k.first, "wants [ADDRESS:]PORT, the port 0 to 65535, not '" + addr + "'");
            l.address = addr;
        }
        if (kinds != 1)
            say(n, "listen",
                kinds ? "one of raw, telnet, rfc2217 and http a listener, not several"
                      : "each listener wants one of raw:, telnet:, rfc2217: or http: with its "
                        "address");
        if (n["tls"]) flag(n["tls"], "tls", l.tls);
        if (n["cert"]) text(n["cert"], "cert", l.cert);
        if (n["key"]) text(n["key"], "key", l.key);
        if (n["clientca"]) text(n["clientca"], "clientca", l.clientca);
        if (n["users"]) text(n["users"], "users", l.users);
        if (l.tls && (l.cert.empty() || l.key.empty()))
            say(n["tls"], "tls", "wants cert: and key: beside it");
        if (!l.tls && (!l.cert.empty() || !l.key.empty() || !l.clientca.empty()))
            say(n, "listen", "cert:, key: and clientca: want tls: true");
        return l;
    }

    void port(const std::string& name, const YAML::Node& key, const YAML::Node& n,
              const port_config& defaults, config& out) {
        port_config p = defaults;
        p.name = name;
        p.line = key.Mark().line + 1;
        p.column = key.Mark().column + 1;
        bool ok = !name.empty() && name.size() <= 64;
        for (char c : name)
            ok = ok &&
                 (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
        if (!ok) say(key, name, "a port's name wants letters, digits, '-', '_' and '.' only");
        if (!mapping(n, name,
                     {"device", "description", "listen", "baud", "framing", "flow", "share",
                      "history", "max_clients", "banner", "idle", "log", "announce"}))
            return;
        for (auto it = n.begin(); it != n.end(); ++it) {
            if (!it->first.IsScalar()) continue;
            const std::string k = it->first.Scalar();
            const YAML::Node v = it->second;  // a copy: the iterator gives a temporary
            if (k == "device") {
                text(v, k, p.device);
            } else if (k == "description") {
                text(v, k, p.description);
            } else if (k == "listen") {
                if (!v.IsSequence() || v.size() == 0) {
                    say(v, k, "wants a list of listeners");
                    continue;
                }
                for (const YAML::Node& l : v) p.listeners.push_back(listener(l));
            } else {
                common(n, k, v, p);
            }
        }
        if (p.device.empty()) say(key, name, "wants device:");
        std::size_t at = p.log.find("{name}");
        if (at != std::string::npos) p.log.replace(at, 6, name);
        out.ports.push_back(p);
    }
};

}  // namespace

std::string where(const std::string& path, int line, int column) {
    return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

std::string port_config::settings() const {
    return std::to_string(baud) + " " + framing + ", flow " + flow;
}

std::string port_config::fingerprint() const {
    std::ostringstream s;
    s << name << '\n'
      << description << '\n'
      << device << '\n'
      << settings() << '\n'
      << share_all << ' ' << history << ' ' << max_clients << ' ' << banner << ' ' << idle_s << '\n'
      << banner_text << '\n'
      << log << ' ' << announce << '\n';
    for (const listener_config& l : listeners)
        s << static_cast<int>(l.kind) << ' ' << l.address << ' ' << l.tls << ' ' << l.cert << ' '
          << l.key << ' ' << l.clientca << ' ' << l.users << '\n';
    return s.str();
}

std::string default_control() {
    if (geteuid() == 0) return "/run/comlink/host.sock";
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run && *run) return std::string(run) + "/comlink-host.sock";
    return "/tmp/comlink-host-" + std::to_string(geteuid()) + ".sock";
}

std::string named_file(std::string& tried) {
    const char* env = std::getenv("COMLINK_HOST_FILE");
    if (env && *env) return env;
    std::vector<std::string> places = {"/etc/comlink/host.yaml"};
    const char* home = std::getenv("HOME");
    if (home && *home) places.push_back(std::string(home) + "/.config/comlink/host.yaml");
    tried.clear();
    for (const std::string& p : places) {
        if (access(p.c_str(), F_OK) == 0) return p;
        tried += (tried.empty() ? "" : ", ") + p;
    }
    return {};
}

bool parse(const std::string& text, const std::string& path, config& out, std::string& error) {
    reader r;
    r.path = path;
    out = config{};
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        error = where(path, e.mark.line + 1, e.mark.column + 1) + e.msg;
        return false;
    } catch (const YAML::Exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    if (!root.IsMap()) {
        error = path + ": wants a mapping with ports: (and defaults:, control:)";
        return false;
    }
    try {
        r.mapping(root, "", {"control", "defaults", "ports"});
        if (root["control"] && r.mapping(root["control"], "control", {"socket", "group"})) {
            const YAML::Node& c = root["control"];
            if (c["socket"]) r.text(c["socket"], "socket", out.control);
            if (c["group"]) r.text(c["group"], "group", out.control_group);
        }
        port_config defaults;
        if (root["defaults"] && r.mapping(root["defaults"], "defaults",
                                          {"baud", "framing", "flow", "share", "history",
                                           "max_clients", "banner", "idle", "log", "announce"})) {
            const YAML::Node& d = root["defaults"];
            for (auto it = d.begin(); it != d.end(); ++it)
                if (it->first.IsScalar()) r.common(d, it->first.Scalar(), it->second, defaults);
        }
        const YAML::Node& ports = root["ports"];
        if (!ports) {
            error = path + ": wants ports: with one port at least";
            return false;
        }
        if (!ports.IsMap() || ports.size() == 0) {
            r.say(ports, "ports", "wants a mapping of port names to their settings");
        } else {
            std::set<std::string> names;
            for (auto it = ports.begin(); it != ports.end(); ++it) {
                if (!it->first.IsScalar()) {
                    r.say(it->first, "ports", "a port's name must be a plain word");
                    continue;
                }
                if (!names.insert(it->first.Scalar()).second) {
                    r.say(it->first, it->first.Scalar(), "a second port of that name");
                    continue;
                }
                r.port(it->first.Scalar(), it->first, it->second, defaults, out);
            }
        }
        // One address serves one listener.
        std::set<std::string> addresses;
        std::set<std::string> logs, devices;
        for (const port_config& p : out.ports) {
            for (const listener_config& l : p.listeners) {
                std::size_t colon = l.address.rfind(':');
                std::string port =
                    colon == std::string::npos ? l.address : l.address.substr(colon + 1);
                if (port == "0") continue;  // the system picks one each time
                if (!l.address.empty() && !addresses.insert(l.address).second)
                    r.errors.push_back(where(path, l.line, l.column) + p.name + ": " + l.address +
                                       " is given to another listener already");
            }
            if (!devices.insert(p.device).second)
                r.errors.push_back(where(path, p.line, p.column) + p.name +
                                   ": device: " + p.device + " is another port's device already");
            if (!p.log.empty() && !logs.insert(p.log).second)
                r.errors.push_back(where(path, p.line, p.column) + p.name + ": log: " + p.log +
                                   " is another port's log already");
        }
    } catch (const YAML::Exception& e) {
        r.errors.push_back(where(path, e.mark.line + 1, e.mark.column + 1) + e.msg);
    }
    error.clear();
    for (const std::string& e : r.errors) error += (error.empty() ? "" : "\n") + e;
    return r.errors.empty();
}

bool load(const std::string& path, config& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return parse(s.str(), path, out, error);
}

}  // namespace host
}  // namespace tool
