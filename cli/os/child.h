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
    // Descriptors the child inherits under their own numbers, close-on-exec
    // cleared in the child alone: another child started at the same time on
    // another thread gets no copy.
    std::vector<int> keep;
    // The capacity asked for the two pipes of spawn_on_pipes; 0: the
    // system's default (64 KiB on Linux). Each byte of it counts against the
    // user's allowance for pipe buffers (pipe-user-pages-soft), past which
    // every new pipe of the user's gets a mere two pages.
    int pipe_bytes = 0;
};

// Starts the child with the default disposition of every signal the
// command catches or ignores (SIGPIPE above all, as a command started from a
// shell gets it), no signal blocked, and a process group of its own: a
// terminal's Ctrl+C reaches the command alone, and a signal sent to the
// group reaches what the child started in turn. 0 with its pid, or the
// error of posix_spawn.
int spawn_child(const child_spec& spec, pid_t& pid);

// Starts the child on two new pipes, as its standard input and output and
// under their own numbers, named in COMLINK_PIPE=R,W. Every end is
// close-on-exec from the start and the child's two go to it alone, so that
// a child that another thread starts meanwhile inherits none (it could read
// another caller's bytes, and would keep a pipe from ending). 0 with the
// pid and our two ends: to read the child's output, and to write its input
// (both non-blocking, as the pipe channel's own); or an errno value.
int spawn_on_pipes(child_spec spec, pid_t& pid, int& from_child, int& to_child);

// A wait status as a log line says it: "exit N", "signal N".
std::string status_text(int status);

}  // namespace tool
