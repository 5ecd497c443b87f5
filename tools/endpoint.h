// The endpoints of the comlink command in their parsed form, and the parser.
#pragma once

#include <string>
#include <vector>

namespace tool {

enum class kind { console, tcp, listen, socket, serial, exec, pipe };

struct endpoint {
    kind k = kind::console;
    std::string host;                               // tcp
    unsigned port = 0;                              // tcp, listen
    unsigned number = 0;                            // socket
    std::string device;                             // serial
    unsigned baud = 0;                              // serial; 0: the class's own
    char data_bits = 0, parity = 0, stop_bits = 0;  // serial; 0: the class's own
    std::vector<std::string> argv;                  // exec
    int read_fd = -1, write_fd = -1;                // pipe; -1: from COMLINK_PIPE
};

// Parses one endpoint. exec: takes the words after it as its command line.
// False with a message in error for a text that names no endpoint.
bool parse(const std::string& text, const std::vector<std::string>& rest, endpoint& out,
           std::string& error);

// Reads "R,W", two descriptor numbers (as in COMLINK_PIPE).
bool pipe_pair(const std::string& s, int& r, int& w);

}  // namespace tool
