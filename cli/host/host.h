// comlink host: the lab's ports from one file, each on a thread of its own,
// a control socket for status, reload and kick, and SIGHUP for reload.
#pragma once

#include <string>

namespace tool {
namespace host {

// Reads and checks the file as the host would at start; prints what is
// wrong (each with its line and column) and returns 1, or says it is good
// and returns 0.
int check(const std::string& path);
// Serves the file's ports until SIGTERM or SIGINT; 1 when the file is
// refused or a port cannot start.
int serve(const std::string& path);
// Sends one request to a running host's control socket and prints its
// answer; the status is the answer's.
int ask(const std::string& socket, const std::string& request);

}  // namespace host
}  // namespace tool
