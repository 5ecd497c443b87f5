// The opener of each endpoint kind, one file each.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "../opened.h"

namespace tool {

// Each opener returns a link ready for use, or null with the reason in error.
std::unique_ptr<opened> open_console(const endpoint& e, std::string& error);
std::unique_ptr<opened> open_tcp(const endpoint& e, std::string& error);
// Waiting for a client has no time limit, so this opener also takes the flag that ends the wait.
std::unique_ptr<opened> open_listen(const endpoint& e, std::string& error,
                                    const std::atomic<int>& stop);
std::unique_ptr<opened> open_socket(const endpoint& e, std::string& error);
std::unique_ptr<opened> open_serial(const endpoint& e, std::string& error);
std::unique_ptr<opened> open_exec(const endpoint& e, std::string& error);
std::unique_ptr<opened> open_pipe(const endpoint& e, std::string& error);

}  // namespace tool
