// One port of comlink host, running: its device and listeners built as
// `comlink bridge listen:...,share serial:DEV,wait` builds them, on a thread
// of its own, so that a port whose device vanishes, floods or stalls holds
// up no other. This file and run_port.cpp are all that the host knows of
// the command's endpoints and sessions.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/config.h"

namespace tool {
namespace host {

struct client_status {
    std::string listener;  // the address it came to
    std::string id;        // L.N: the Nth caller of the port's Lth listener, as kick names it
    std::string peer, user;
    bool writer = false, web = false;
    std::time_t since = 0;
    unsigned long long typed = 0, shown = 0;  // bytes from it, bytes to it
};

struct port_status {
    std::string name, description, device, settings, log;
    std::string state;  // "running", or why it is not
    bool present = false;
    std::vector<std::string> listeners;  // "telnet 127.0.0.1:7001"
    std::vector<client_status> clients;
};

class running_port {
public:
    virtual ~running_port() = default;
    // Ends the port: its clients are told why in one line, its device is
    // put back and closed, and its listeners close.
    virtual void end(const std::string& why) = 0;
    // The port as it is now; a port whose thread does not answer within a
    // couple of seconds is shown as busy.
    virtual port_status status() = 0;
    // Ends one client (id as status gives it), or all with id empty; false
    // with why when none has that id.
    virtual bool kick(const std::string& id, std::string& why) = 0;
    virtual const port_config& config() const = 0;
};

// Checks what the file cannot tell alone: that each listener's options make
// an endpoint the command takes. False with why, which names the file's
// line and column as config.h's messages do.
bool check_port(const port_config& p, const std::string& path, std::string& why);

// Starts the port: it binds its listeners and opens its device (or waits
// for it) on its own thread. Null with why when a listener cannot be bound
// or a file it names cannot be read.
std::unique_ptr<running_port> start_port(const port_config& p, std::string& why);

}  // namespace host
}  // namespace tool
