// comlink host's file: a lab of named serial ports, each with its device,
// line settings, listeners, sharing, banner, idle limit and log, and a
// defaults section that every port inherits. Reading it makes no system
// call beyond reading the file: what the system must allow (a port to bind,
// a certificate to read) is found when the port starts.
#pragma once

#include <string>
#include <vector>

namespace tool {
namespace host {

enum class listener_kind { raw, telnet, rfc2217, http };

struct listener_config {
    listener_kind kind = listener_kind::raw;
    std::string address;  // [HOST:]PORT as listen: takes it
    bool tls = false;
    std::string cert, key, clientca;
    std::string users;         // the logins' file; empty: none
    int line = 0, column = 0;  // where the file gives it, for messages
};

struct port_config {
    std::string name;
    std::string description;
    std::string device;
    unsigned baud = 115200;
    std::string framing = "8N1";  // data bits, parity, stop bits
    std::string flow = "none";    // none, rtscts, xonxoff
    std::vector<listener_config> listeners;
    bool share_all = false;       // all clients write, not the first alone
    std::string history = "64k";  // output replayed to a client that joins
    unsigned max_clients = 0;     // 0: no limit
    bool banner = true;
    std::string banner_text;   // empty: the port's name, description and settings
    unsigned idle_s = 0;       // a client silent both ways this long is ended; 0: never
    std::string log;           // FILE[,max=SIZE][,keep=N] as --log takes it; empty: none
    bool announce = true;      // told to the network by DNS-SD (listeners off loopback)
    int line = 0, column = 0;  // where the file names the port

    // The port's settings as one text: two ports run alike when these are
    // equal, so that a reload leaves a port whose section did not change.
    std::string fingerprint() const;
    // "115200 8N1, flow none", for banners and status.
    std::string settings() const;
    // A port with no listeners is a saved profile: port:NAME opens its
    // device with its settings, and the host does not serve it.
    bool profile() const { return listeners.empty(); }
};

struct config {
    std::string control;        // the control socket's path
    std::string control_group;  // its group; empty: the owner's alone (0600)
    std::vector<port_config> ports;
};

// Reads the file at path. False with one line per mistake in error, each
// "FILE:LINE:COLUMN: KEY: what is wrong"; a file with any mistake is refused whole.
bool load(const std::string& path, config& out, std::string& error);
// The same from text (path names it in messages).
bool parse(const std::string& text, const std::string& path, config& out, std::string& error);
// "FILE:LINE:COLUMN: " for a message about what the file says there.
std::string where(const std::string& path, int line, int column);

// Where the control socket is when the file does not say.
std::string default_control();

// The file that port:NAME and `comlink ports --named` read:
// $COMLINK_HOST_FILE when set, else the first of /etc/comlink/host.yaml and
// ~/.config/comlink/host.yaml that exists; empty when none does, with the
// places looked at in tried.
std::string named_file(std::string& tried);

}  // namespace host
}  // namespace tool
