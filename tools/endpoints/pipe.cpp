// pipe:R,W and pipe:, the child's side of exec:.
#include <fcntl.h>

#include <cstdlib>

#include "kinds.h"

namespace tool {

std::unique_ptr<opened> open_pipe(const endpoint& e, std::string& error) {
    int r = e.read_fd, w = e.write_fd;
    // A negative number means that the text was a bare "pipe:", and the pair comes from the
    // variable that exec: sets for its child.
    if (r < 0) {
        const char* env = std::getenv("COMLINK_PIPE");
        if (!env || !pipe_pair(env, r, w)) {
            error = "COMLINK_PIPE is not set to R,W";
            return nullptr;
        }
    }
    // Numbers from the text or the environment may name nothing open; F_GETFD finds out without
    // changing the descriptors.
    if (fcntl(r, F_GETFD) < 0 || fcntl(w, F_GETFD) < 0) {
        error = "descriptors " + std::to_string(r) + "," + std::to_string(w) + " are not open";
        return nullptr;
    }
    auto p = std::make_unique<TPipe>();
    p->ConnectServer(handle_of(r), handle_of(w));
    auto out = std::make_unique<opened>();
    out->poll_fd = r;
    out->out_fd = w;
    out->link = std::move(p);
    out->name = "pipe " + std::to_string(r) + "," + std::to_string(w);
    return out;
}

}  // namespace tool
