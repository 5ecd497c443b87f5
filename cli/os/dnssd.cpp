// DNS-SD through libavahi-client: the announcer on Avahi's threaded poll,
// browse and resolve on a simple poll that the calling thread runs.
#include "os/dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace tool {
namespace dnssd {

const char kServiceType[] = "_comlink._tcp";

namespace {

// The standard service type of a listener's protocol; null for raw TCP,
// which has none.
const char* type_of(const std::string& protocol) {
    if (protocol == "rfc2217") return "_rfc2217._tcp";
    if (protocol == "telnet") return "_telnet._tcp";
    if (protocol == "http") return "_http._tcp";
    return nullptr;
}

// In the order net:NAME prefers them.
const char* const kConnectable[] = {"rfc2217", "raw", "telnet"};

const listener* preferred(const std::vector<listener>& ls) {
    for (const char* p : kConnectable)
        for (const listener& l : ls)
            if (l.protocol == p) return &l;
    return nullptr;
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A TXT string holds at most 255 bytes: a longer value (a description, say)
// is cut there, at the start of a UTF-8 character.
std::string fitted(const std::string& key, const std::string& value) {
    std::size_t room = key.size() + 1 >= 255 ? 0 : 255 - key.size() - 1;
    if (value.size() <= room) return value;
    while (room > 0 && (static_cast<unsigned char>(value[room]) & 0xC0) == 0x80) --room;
    return value.substr(0, room);
}

AvahiStringList* txt_of(const pairs& txt) {
    AvahiStringList* l = nullptr;
    // avahi_string_list_add_pair prepends: added backwards, the record keeps
    // the caller's order.
    for (auto it = txt.rbegin(); it != txt.rend(); ++it)
        if (!it->first.empty() && it->first.size() < 255)
            l = avahi_string_list_add_pair(l, it->first.c_str(),
                                           fitted(it->first, it->second).c_str());
    return l;
}

void say(const std::string& line) { std::fprintf(stderr, "comlink: %s\n", line.c_str()); }

std::set<int> open_descriptors() {
    std::set<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d))
                fds.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// Avahi's threaded poll makes its wake-up pipe without close-on-exec, and a
// server's children would inherit it: every descriptor opened since before
// is made close-on-exec (the announcer is made before the pipes that a
// server hands to its children on purpose).
void close_on_exec_since(const std::set<int>& before) {
    for (int fd : open_descriptors()) {
        if (before.count(fd)) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

announcement announcement_of(const port_entry& p) {
    announcement a;
    a.name = p.name;
    const listener* main = preferred(p.listeners);
    if (!main && !p.listeners.empty()) main = &p.listeners.front();
    if (!main) return a;
    std::string protocols;
    for (const listener& l : p.listeners) protocols += (protocols.empty() ? "" : ",") + l.protocol;
    a.txt = {{"txtvers", "1"}, {"name", p.name}, {"protocols", protocols}};
    for (const listener& l : p.listeners) a.txt.emplace_back(l.protocol, std::to_string(l.port));
    if (!p.description.empty()) a.txt.emplace_back("description", p.description);
    a.txt.insert(a.txt.end(), p.txt.begin(), p.txt.end());
    a.services.push_back({kServiceType, main->port});
    // One service of a type under a name is all DNS-SD can hold: a second
    // listener of a protocol is in the TXT record only.
    for (const listener& l : p.listeners) {
        const char* t = type_of(l.protocol);
        bool taken = false;
        for (const service& s : a.services) taken = taken || (t && s.type == t);
        if (t && !taken) a.services.push_back({t, l.port});
    }
    return a;
}

const listener* found::connectable() const { return preferred(listeners); }

// Everything below runs with the threaded poll's lock held: Avahi calls the
// callbacks with it held, and the public calls take it.
struct announcer::impl {
    struct entry {
        impl* owner = nullptr;
        announcement a;
        std::string name;  // as announced now: a.name or its replacement
        AvahiEntryGroup* group = nullptr;
        bool established = false;
        bool failed = false;  // said so; tried again when the daemon comes back
    };

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    bool running = false;    // the daemon is there and answers
    bool told_away = false;  // the daemon's absence was said, and not its return
    AvahiTimeout* retry = nullptr;
    std::map<int, std::unique_ptr<entry>> entries;
    int next_id = 1;

    static constexpr int kRetryMs = 1000;  // a new client, when the bus was missing

    void away(const std::string& why) {
        if (!told_away)
            say("avahi-daemon: " + why +
                "; serving on, the ports are announced once the daemon is there");
        told_away = true;
        running = false;
        for (auto& e : entries) drop_group(*e.second);
    }

    void drop_group(entry& e) {
        if (e.group) avahi_entry_group_free(e.group);
        e.group = nullptr;
        e.established = false;
    }

    void connect() {
        int err = 0;
        AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                          &impl::on_client, this, &err);
        if (c) {
            client = c;
            return;
        }
        client = nullptr;  // the callback may have seen the client that failed
        away(std::string("cannot reach it (") + avahi_strerror(err) + ")");
        later();
    }

    // Connects again after a pause, from the poll's thread.
    void later() {
        timeval tv;
        avahi_elapse_time(&tv, kRetryMs, 0);
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        if (retry)
            api->timeout_update(retry, &tv);
        else
            retry = api->timeout_new(api, &tv, &impl::on_retry, this);
    }

    static void on_retry(AvahiTimeout*, void* self) {
        impl* d = static_cast<impl*>(self);
        const AvahiPoll* api = avahi_threaded_poll_get(d->poll);
        api->timeout_update(d->retry, nullptr);
        if (d->client) {
            for (auto& e : d->entries) d->drop_group(*e.second);
            avahi_client_free(d->client);
            d->client = nullptr;
        }
        d->connect();
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
        impl* d = static_cast<impl*>(self);
        d->client = c;  // avahi_client_new calls this before it returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                if (d->told_away) say("avahi-daemon is there: announcing the ports");
                d->told_away = false;
                d->running = true;
                for (auto& e : d->entries) d->announce(*e.second);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host's own name is being (re)settled: the services go
                // out again under it once the daemon runs.
                d->running = false;
                for (auto& e : d->entries) {
                    if (e.second->group) avahi_entry_group_reset(e.second->group);
                    e.second->established = false;
                }
                break;
            case AVAHI_CLIENT_CONNECTING: d->away("not running"); break;
            case AVAHI_CLIENT_FAILURE:
                // The bus itself went (NO_FAIL rides out only the daemon):
                // a new client, from outside this callback.
                d->away(std::string("lost (") + avahi_strerror(avahi_client_errno(c)) + ")");
                d->later();
                break;
        }
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        entry* e = static_cast<entry*>(self);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: e->established = true; break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                e->established = false;
                e->owner->rename(*e);
                avahi_entry_group_reset(g);
                e->owner->announce(*e);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                e->established = false;
                e->owner->failed(*e, avahi_client_errno(avahi_entry_group_get_client(g)));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    void rename(entry& e) {
        char* n = avahi_alternative_service_name(e.name.c_str());
        std::string was = e.name;
        e.name = n ? n : e.name + "-2";
        avahi_free(n);
        say("the name '" + was + "' is taken on the network: announced as '" + e.name + "'");
    }

    void failed(entry& e, int err) {
        if (!e.failed) say("cannot announce '" + e.name + "': " + avahi_strerror(err));
        e.failed = true;
    }

    void announce(entry& e) {
        if (!running || !client) return;
        if (!e.group) e.group = avahi_entry_group_new(client, &impl::on_group, &e);
        if (!e.group) return failed(e, avahi_client_errno(client));
        if (!avahi_entry_group_is_empty(e.group)) return;  // on its way already
        AvahiStringList* txt = txt_of(e.a.txt);
        int rc = 0;
        // A name that one of this machine's own programs holds is refused at
        // once rather than found in probing: the next one is tried.
        for (int tries = 0; tries < 32; ++tries) {
            rc = 0;
            for (const service& s : e.a.services) {
                rc = avahi_entry_group_add_service_strlst(
                    e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                    e.name.c_str(), s.type.c_str(), nullptr, nullptr, static_cast<uint16_t>(s.port),
                    txt);
                if (rc < 0) break;
            }
            if (rc != AVAHI_ERR_COLLISION) break;
            avahi_entry_group_reset(e.group);
            rename(e);
        }
        avahi_string_list_free(txt);
        if (rc >= 0) rc = avahi_entry_group_commit(e.group);
        if (rc < 0) {
            avahi_entry_group_reset(e.group);
            return failed(e, rc);
        }
        e.failed = false;
    }
};

announcer::announcer() : d_(std::make_unique<impl>()) {
    std::set<int> before = open_descriptors();
    d_->poll = avahi_threaded_poll_new();
    close_on_exec_since(before);
    if (!d_->poll) {
        say("cannot announce ports: out of memory");
        return;
    }
    d_->connect();
    avahi_threaded_poll_start(d_->poll);
}

announcer::~announcer() {
    if (!d_->poll) return;
    avahi_threaded_poll_stop(d_->poll);
    for (auto& e : d_->entries) d_->drop_group(*e.second);
    d_->entries.clear();
    if (d_->client) avahi_client_free(d_->client);
    if (d_->retry) avahi_threaded_poll_get(d_->poll)->timeout_free(d_->retry);
    avahi_threaded_poll_free(d_->poll);
}

int announcer::publish(const announcement& a) {
    if (!d_->poll) return -1;
    if (a.services.empty() || a.name.empty() || a.name.size() > 63) {
        say("cannot announce '" + a.name + "': " +
            (a.services.empty() ? std::string("it has no listener")
                                : "a name on the network takes 1 to 63 bytes"));
        return -1;
    }
    avahi_threaded_poll_lock(d_->poll);
    int id = d_->next_id++;
    auto e = std::make_unique<impl::entry>();
    e->owner = d_.get();
    e->a = a;
    e->name = a.name;
    impl::entry& ref = *e;
    d_->entries.emplace(id, std::move(e));
    d_->announce(ref);
    avahi_threaded_poll_unlock(d_->poll);
    return id;
}

void announcer::withdraw(int id) {
    if (!d_->poll) return;
    avahi_threaded_poll_lock(d_->poll);
    auto it = d_->entries.find(id);
    if (it != d_->entries.end()) {
        d_->drop_group(*it->second);
        d_->entries.erase(it);
    }
    avahi_threaded_poll_unlock(d_->poll);
}

std::string announcer::established(int id) const {
    if (!d_->poll) return {};
    avahi_threaded_poll_lock(d_->poll);
    std::string out;
    auto it = d_->entries.find(id);
    if (it != d_->entries.end() && it->second->established) out = it->second->name;
    avahi_threaded_poll_unlock(d_->poll);
    return out;
}

namespace {

// One look at the network on a simple poll that the caller's thread runs.
struct browsing {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::string want;  // resolve: the name looked for; browse: empty
    // Each (interface, protocol, name) the daemon reported, as resolved.
    std::map<std::string, found> results;
    std::set<std::string> gone;  // removed while their resolve was on its way
    int resolving = 0;
    bool all_for_now = false;
    std::string error;

    static std::string key(AvahiIfIndex i, AvahiProtocol p, const char* name, const char* domain) {
        return std::to_string(i) + "/" + std::to_string(p) + "/" + name + "/" + domain;
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
        browsing* b = static_cast<browsing*>(self);
        if (state == AVAHI_CLIENT_FAILURE && b->error.empty())
            b->error = std::string("avahi-daemon: ") + avahi_strerror(avahi_client_errno(c));
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex i, AvahiProtocol p,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* self) {
        browsing* b = static_cast<browsing*>(self);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                b->gone.erase(key(i, p, name, domain));
                // The address asked for in the family of the query, so that
                // an IPv4 answer gives an IPv4 address.
                if (avahi_service_resolver_new(b->client, i, p, name, type, domain, p,
                                               static_cast<AvahiLookupFlags>(0),
                                               &browsing::on_resolve, b))
                    ++b->resolving;
                break;
            case AVAHI_BROWSER_REMOVE:
                b->results.erase(key(i, p, name, domain));
                b->gone.insert(key(i, p, name, domain));
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW: b->all_for_now = true; break;
            case AVAHI_BROWSER_FAILURE:
                b->error = std::string("browsing failed: ") +
                           avahi_strerror(avahi_client_errno(b->client));
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
        }
    }

    static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex i, AvahiProtocol p,
                           AvahiResolverEvent event, const char* name, const char*,
                           const char* domain, const char* host, const AvahiAddress* a,
                           uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* self) {
        browsing* b = static_cast<browsing*>(self);
        --b->resolving;
        std::string k = key(i, p, name, domain);
        if (event == AVAHI_RESOLVER_FOUND && a && !b->gone.count(k)) {
            found f;
            f.name = name;
            f.host = host ? host : "";
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, a);
            f.address = text;
            // A link-local IPv6 address means nothing without its link.
            char ifname[IF_NAMESIZE];
            if (a->proto == AVAHI_PROTO_INET6 && f.address.compare(0, 5, "fe80:") == 0 &&
                if_indextoname(static_cast<unsigned>(i), ifname))
                f.address += std::string("%") + ifname;
            f.port = port;
            for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
                char *k2 = nullptr, *v = nullptr;
                if (avahi_string_list_get_pair(l, &k2, &v, nullptr) < 0) continue;
                f.txt.emplace_back(k2, v ? v : "");
                avahi_free(k2);
                avahi_free(v);
            }
            // The record arrives in the order it was written, but Avahi's
            // lists run backwards.
            std::reverse(f.txt.begin(), f.txt.end());
            for (const auto& kv : f.txt) {
                if (kv.first == "name") f.port_name = kv.second;
                if (kv.first == "description") f.description = kv.second;
            }
            for (const auto& kv : f.txt)
                if (kv.first == "protocols") {
                    std::size_t at = 0;
                    while (at <= kv.second.size()) {
                        std::size_t comma = kv.second.find(',', at);
                        if (comma == std::string::npos) comma = kv.second.size();
                        listener l;
                        l.protocol = kv.second.substr(at, comma - at);
                        for (const auto& kv2 : f.txt)
                            if (kv2.first == l.protocol)
                                l.port = static_cast<unsigned>(
                                    std::strtoul(kv2.second.c_str(), nullptr, 10));
                        if (!l.protocol.empty() && l.port > 0 && l.port < 65536)
                            f.listeners.push_back(l);
                        at = comma + 1;
                    }
                }
            // A server that wrote no listeners still offers its service's port.
            if (f.listeners.empty()) f.listeners.push_back({"raw", f.port});
            if (f.port_name.empty()) f.port_name = f.name;
            b->results[k] = std::move(f);
        }
        avahi_service_resolver_free(r);
    }

    // The results, one per instance (name and host): an IPv4 answer before an
    // IPv6 one, which the same port gives on the same link.
    std::vector<found> merged() const {
        std::map<std::pair<std::string, std::string>, found> one;
        for (const auto& r : results) {
            auto k = std::make_pair(r.second.name, r.second.host);
            auto it = one.find(k);
            bool v4 = r.second.address.find(':') == std::string::npos;
            if (it == one.end() || (v4 && it->second.address.find(':') != std::string::npos))
                one[k] = r.second;
        }
        std::vector<found> out;
        for (auto& o : one) out.push_back(o.second);
        return out;
    }

    bool exact() const {
        for (const auto& r : results)
            if (r.second.name == want) return true;
        return false;
    }

    bool has_wanted() const {
        for (const auto& r : results)
            if (r.second.name == want || r.second.port_name == want) return true;
        return false;
    }

    // Runs until the daemon has answered for now (and, for resolve, the name
    // turned up), timeout_ms, stop or an error.
    bool run(unsigned timeout_ms, const std::atomic<int>* stop) {
        poll = avahi_simple_poll_new();
        if (!poll) {
            error = "out of memory";
            return false;
        }
        int err = 0;
        client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                  &browsing::on_client, this, &err);
        if (!client) {
            error = err == AVAHI_ERR_NO_DAEMON
                        ? std::string("avahi-daemon is not running")
                        : std::string("avahi-daemon: ") + avahi_strerror(err);
            return false;
        }
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            kServiceType, nullptr, static_cast<AvahiLookupFlags>(0),
                                            &browsing::on_browse, this);
        if (!browser) {
            error = std::string("cannot browse: ") + avahi_strerror(avahi_client_errno(client));
            return false;
        }
        long long deadline = now_ms() + timeout_ms;
        for (;;) {
            if (!error.empty()) return false;
            if (stop && *stop) {
                error = "stopped";
                return false;
            }
            // An instance name is the network's own and unique: once it
            // answers the search is done. A port's own name may be on
            // several hosts: it waits until the daemon has heard them all.
            if (!want.empty() && exact() && resolving == 0) return true;
            if (all_for_now && resolving == 0 && (want.empty() || has_wanted())) return true;
            long long left = deadline - now_ms();
            if (left <= 0) return true;
            // Bounded, so that stop is looked at while the network is quiet.
            if (avahi_simple_poll_iterate(poll, static_cast<int>(std::min(left, 100LL))) != 0) {
                error = "the wait for avahi-daemon failed";
                return false;
            }
        }
    }

    ~browsing() {
        // Freeing the client frees its browser and resolvers.
        if (client) avahi_client_free(client);
        if (poll) avahi_simple_poll_free(poll);
    }
};

}  // namespace

bool browse(unsigned timeout_ms, std::vector<found>& out, std::string& error,
            const std::atomic<int>* stop) {
    browsing b;
    out.clear();
    if (!b.run(timeout_ms, stop)) {
        error = b.error;
        return false;
    }
    out = b.merged();
    return true;
}

bool resolve(const std::string& name, unsigned timeout_ms, found& out, std::string& error,
             const std::atomic<int>* stop) {
    browsing b;
    b.want = name;
    if (!b.run(timeout_ms, stop)) {
        error = b.error;
        return false;
    }
    std::vector<found> all = b.merged();
    std::vector<const found*> by_name, by_own_name;
    for (const found& f : all) {
        if (f.name == name) by_name.push_back(&f);
        if (f.port_name == name) by_own_name.push_back(&f);
    }
    const std::vector<const found*>& hits = by_name.empty() ? by_own_name : by_name;
    if (hits.size() == 1) {
        out = *hits[0];
        return true;
    }
    if (hits.empty()) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%.1f s", static_cast<double>(timeout_ms) / 1000);
        error = "no port named '" + name + "' on the network (looked " + waited + ")";
        return false;
    }
    error = "several ports are named '" + name + "':";
    for (const found* f : hits) error += " '" + f->name + "' on " + f->host;
    error += "; name one by its instance name";
    return false;
}

}  // namespace dnssd
}  // namespace tool
