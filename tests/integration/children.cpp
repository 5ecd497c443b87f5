/*
 * Routes a helper process to the function that owns its mode's prefix. The whole mode string is
 * handed on, so that function can tell its own modes apart; an unknown prefix gives 2.
 */
#include <string>
#include <vector>

#include "child.h"

int pipe_child(const std::string& mode, const std::vector<std::string>& args);
int console_child(const std::string& mode, const std::vector<std::string>& args);
int output_child(const std::string& mode, const std::vector<std::string>& args);
int socket_child(const std::string& mode, const std::vector<std::string>& args);

int child_main(const std::string& mode, const std::vector<std::string>& args) {
    if (mode.rfind("pipe-", 0) == 0) return pipe_child(mode, args);
    if (mode.rfind("console-", 0) == 0) return console_child(mode, args);
    if (mode.rfind("out-", 0) == 0) return output_child(mode, args);
    if (mode.rfind("socket-", 0) == 0) return socket_child(mode, args);
    return 2;
}
