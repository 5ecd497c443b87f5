// The client's half of a running host's control socket: one request line,
// then the host's whole answer, which ends when the host closes.
#pragma once

#include <sys/un.h>

#include <string>

namespace tool {
namespace host {

// The address of the control socket at path; false when the path does not
// fit a Unix socket's name.
bool control_address(const std::string& path, sockaddr_un& sa);

enum class asked { answered, too_long, unreachable, unsent, timed_out };

// Sends request (a line, without its newline) and reads the answer until
// the host closes, for at most limit_ms in all. answer holds what came,
// also when the time ran out; err is the errno of unreachable or unsent.
asked ask_control(const std::string& path, const std::string& request, int limit_ms,
                  std::string& answer, int& err);

}  // namespace host
}  // namespace tool
