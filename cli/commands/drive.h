// A conversation with one endpoint, run by a program of the command's own
// (a script, a file transfer): what it sends goes out as the side takes it,
// what comes is handed to it, and its own time is kept.
#pragma once

#include <cstddef>
#include <string>

#include "endpoint/endpoint.h"
#include "endpoint/side.h"

namespace tool {

class talker {
public:
    virtual ~talker() = default;
    // Steps at time now; appends what to send to out. False once over.
    virtual bool step(long long now, std::string& out) = 0;
    // When to step again at the latest while nothing comes.
    virtual long long wake_at() const = 0;
    virtual void input(const unsigned char* p, std::size_t n) = 0;
    // The line ended or is lost: nothing more comes.
    virtual void line_ended() = 0;
};

// Drops what a serial port holds already, so that a prompt left by an
// earlier program is not taken as this one's answer. Other kinds keep all.
void discard_waiting_input(side& line, const endpoint& e);

// Runs t on side until t is over and what it sent went out (for at most
// drain_ms more), or a stop. Returns how many bytes t sent that did not go.
std::size_t drive(side& s, talker& t, long long drain_ms = 2000);

}  // namespace tool
