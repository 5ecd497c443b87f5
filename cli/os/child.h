// Starting a child process as a shell would, for exec: and serve.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tool {

struct child_spec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::string env;                // "NAME=VALUE", replacing NAME of our environment
    int in = -1, out = -1;          // become its standard input and output; -1: left
    bool null_in = false;           // standard input from /dev/null instead
    // A descriptor the child inherits under its own number, close-on-exec
    // cleared in the child alone: another child started at the same time on
    // another thread gets no copy. -1: none.
    int keep = -1;
};

// Starts the child with the default disposition of every signal the
// command catches or ignores (SIGPIPE above all, as a command started from a
// shell gets it), no signal blocked, and a process group of its own: a
// terminal's Ctrl+C reaches the command alone, and a signal sent to the
// group reaches what the child started in turn. 0 with its pid, or the
// error of posix_spawn.
int spawn_child(const child_spec& spec, pid_t& pid);

// A wait status as a log line says it: "exit N", "signal N".
std::string status_text(int status);

}  // namespace tool
