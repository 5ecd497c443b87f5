// Endpoints of the comlink command: their text form and how each is opened.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "comlink.h"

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

// An opened endpoint: the channel, and what the bridge polls for readiness.
struct opened {
    std::unique_ptr<TCom> link;
    int poll_fd = -1;       // readable when input waits
    int out_fd = -1;        // writable when a send would not wait
    unsigned chunk = 4096;  // the most sent at once once out_fd is writable
    int child = -1;         // exec: the child's process id
    std::string name;
};

// Opens the endpoint; stop is polled while a listener waits for its client.
// False with a message in error when it cannot be opened.
bool open(const endpoint& e, opened& out, std::string& error, const std::atomic<int>& stop);

}  // namespace tool
