// stdio: the process's standard input and output as raw bytes, through a
// TPipe on descriptors 0 and 1: no key decoding, no line-end translation.
#include <fcntl.h>
#include <unistd.h>

#include "endpoint/kinds.h"

namespace tool {

std::unique_ptr<opened> open_stdio(const endpoint& e, std::string& error) {
    if (fcntl(STDIN_FILENO, F_GETFD) < 0 || fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        error = quoted(e.text) + ": standard input or output is not open";
        return nullptr;
    }
    auto out = std::make_unique<pipe_side>();
    out->adopt(STDIN_FILENO, STDOUT_FILENO);
    out->name = e.text;
    return out;
}

}  // namespace tool
