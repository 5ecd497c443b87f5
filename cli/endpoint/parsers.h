// The parser of each endpoint kind, for the registry: arg is what follows
// the scheme and its colon (for a bare kind, the whole text).
#pragma once

#include <string>
#include <vector>

#include "endpoint/endpoint.h"

namespace tool {

using args = std::vector<std::string>;
bool parse_console(const std::string& text, const args& rest, endpoint& e, std::string& error);
bool parse_stdio(const std::string& text, const args& rest, endpoint& e, std::string& error);
bool parse_tcp(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_listen(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_socket(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_serial(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_exec(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_pipe(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_pty(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_unix(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_unix_listen(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_udp(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_udp_listen(const std::string& arg, const args& rest, endpoint& e, std::string& error);
bool parse_net(const std::string& arg, const args& rest, endpoint& e, std::string& error);

}  // namespace tool
