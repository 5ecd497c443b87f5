// Ports found on the network: DNS-SD (multicast DNS) through the Avahi
// daemon, which speaks for every program of the machine on the local links.
//
// Each port a server offers is one instance under the port's name: a
// _comlink._tcp service that carries the port's details in its TXT record
// (name=, protocols=, one PROTOCOL=TCPPORT a listener, description=, and
// whatever the server adds), plus the standard type of each listener that
// has one (_rfc2217._tcp, _telnet._tcp, _http._tcp) so that other tools find
// them too. The _comlink._tcp service's own port is the one net:NAME connects
// to: RFC 2217 when the port offers it, else raw TCP, else telnet.
//
// How a server announces the ports it serves:
//
//     dnssd::announcer ann;  // one for the process; returns at once
//     for (const auto& p : ports) {
//         dnssd::port_entry e;
//         e.name = p.name;                      // "lab-uno"
//         e.description = p.description;        // "Arduino Uno on the bench"
//         e.listeners = {{"rfc2217", 4001}, {"telnet", 4002}, {"http", 8080}};
//         e.txt = {{"baud", "115200"}};         // optional extras
//         ids[p.name] = ann.publish(dnssd::announcement_of(e));
//     }
//     ...
//     ann.withdraw(ids["lab-uno"]);  // a port taken out of service
//     // ~announcer withdraws the rest
//
// The announcer talks to the daemon on a thread of its own (Avahi's threaded
// poll) rather than through a descriptor in the caller's loop: the daemon's
// replies, its restarts and name collisions are then handled however busy
// or blocked the caller is, the caller's loop needs no new kind of
// descriptor, and every call here only takes a lock for a moment. Its
// descriptors are close-on-exec; a child forked meanwhile execs before it
// does anything else, as os/child.h's do.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tool {
namespace dnssd {

using pairs = std::vector<std::pair<std::string, std::string>>;

// The service type every comlink port is announced and browsed under.
extern const char kServiceType[];  // "_comlink._tcp"

// One way in to a port: protocol is "raw", "telnet", "rfc2217" or "http".
struct listener {
    std::string protocol;
    unsigned port = 0;
};

// A served port as a server describes it.
struct port_entry {
    std::string name;  // at most 63 bytes of UTF-8, as DNS-SD allows
    std::string description;
    std::vector<listener> listeners;
    pairs txt;  // more key=value pairs for the TXT record
};

// What the announcer publishes: services of several types under one
// instance name, which are renamed together on a collision.
struct service {
    std::string type;  // "_comlink._tcp", "_rfc2217._tcp", ...
    unsigned port = 0;
};
struct announcement {
    std::string name;
    std::vector<service> services;
    pairs txt;  // the same TXT record on every service
};

// The announcement of a port: _comlink._tcp with the TXT record above, and
// each listener's standard type. A port with no listener gives no services.
announcement announcement_of(const port_entry& p);

// Publishes announcements until they are withdrawn or it is destroyed.
// Without a running avahi-daemon (or without the system bus) it says so in
// one line on stderr and keeps trying quietly: whatever was published is
// announced once the daemon is there, and again after each restart of it. A
// name that another host holds already is replaced by the next free one
// ("lab #2"), in one line on stderr.
class announcer {
public:
    announcer();
    ~announcer();
    announcer(const announcer&) = delete;
    announcer& operator=(const announcer&) = delete;

    // An id for withdraw; -1 (said in a line) for an announcement with no
    // services or a name DNS-SD cannot carry (empty, over 63 bytes). TXT
    // values too long for a record are cut to fit.
    int publish(const announcement& a);
    void withdraw(int id);
    // The name the announcement holds on the network now; empty while it is
    // not (yet) established there.
    std::string established(int id) const;

    struct impl;

private:
    std::unique_ptr<impl> d_;
};

// A comlink port someone on the network announces.
struct found {
    std::string name;       // the instance name (as renamed after a collision)
    std::string port_name;  // the server's own name for it (TXT name=)
    std::string host;       // the host's mDNS name, "bench.local"
    std::string address;    // numeric; an IPv6 link-local one with %interface
    unsigned port = 0;      // the _comlink._tcp service's port
    std::vector<listener> listeners;
    std::string description;
    pairs txt;  // the whole TXT record
    // The listener that net:NAME connects to (RFC 2217, else raw, else
    // telnet); null when there is none (a web terminal only).
    const listener* connectable() const;
};

// Every comlink port on the network, sorted by name then host: what the
// daemon knows at once plus what answers within timeout_ms (the browse ends
// sooner once the daemon has heard every answer to its first query). False
// with a message when the daemon cannot be asked; stop ends the wait early.
bool browse(unsigned timeout_ms, std::vector<found>& out, std::string& error,
            const std::atomic<int>* stop = nullptr);

// The port announced as name (its instance name, or else the port's own name
// when a single port has it), waiting at most timeout_ms for it to answer.
// False with a message when it was not found, is ambiguous, or the daemon
// cannot be asked.
bool resolve(const std::string& name, unsigned timeout_ms, found& out, std::string& error,
             const std::atomic<int>* stop = nullptr);

}  // namespace dnssd
}  // namespace tool
