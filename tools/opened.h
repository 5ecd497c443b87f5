// An opened endpoint: its channel, what the relay polls, and how the side
// ends. Each endpoint kind opens into one of these (endpoints/*.cpp); the
// relay, the echo program and any later loop use it without knowing the kind.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "comlink.h"
#include "endpoint.h"

namespace tool {

class opened {
public:
    virtual ~opened() = default;

    std::unique_ptr<TCom> link;
    int poll_fd = -1;       // readable when input waits
    int out_fd = -1;        // writable when a send would not wait
    unsigned chunk = 4096;  // the most sent at once once out_fd is writable
    int child = -1;         // exec: the child's process id
    std::string name;

    // What has come from this side and is waiting, at most n bytes, without
    // waiting; 0 when nothing waits. The console decodes keys here.
    virtual std::size_t read(unsigned char* p, std::size_t n);
    // Sends p whole; the caller has seen out_fd writable.
    virtual void send(const unsigned char* p, std::size_t n);
    // True once the side is lost or its stream ended.
    virtual bool ended();
    // True once the user asked this side to end the session (Ctrl+]).
    virtual bool quit() { return false; }
};

// Opens the endpoint; stop is polled while anything waits (a listener for its
// client). Null with a message in error when it cannot be opened.
std::unique_ptr<opened> open(const endpoint& e, std::string& error, const std::atomic<int>& stop);

void* handle_of(int fd);
int fd_of(void* h);

}  // namespace tool
