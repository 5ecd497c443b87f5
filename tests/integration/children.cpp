#include <string>
#include <vector>

#include "child.h"

int pipe_child(const std::string& mode, const std::vector<std::string>& args);

int child_main(const std::string& mode, const std::vector<std::string>& args) {
    if (mode.rfind("pipe-", 0) == 0) return pipe_child(mode, args);
    return 2;
}
