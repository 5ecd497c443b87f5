// exec:COMMAND [ARGS...]: a child process on a pipe pair. The program is
// looked up at open, so that a missing one is reported before anything
// waits; the child starts in connect, once the other side is there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "endpoint/kinds.h"
#include "endpoint/parsers.h"
#include "endpoint/registry.h"
#include "os/channel_access.h"
#include "os/child.h"
#include "os/program.h"

namespace tool {
namespace {

constexpr int kGraceMs = 1000;  // for a child to end by itself once its input is closed
// The child's pipes: room for several of the session's reads, so that a bulk
// copy moves in whole reads rather than in what a 64 KiB pipe holds, and the
// child and the command wake each other less often. One child per bridge
// keeps this well inside the user's allowance for pipe buffers.
constexpr int kPipeBytes = 1 << 20;

// Waits up to ms for the child to end; true with its status when it did.
bool reaped(pid_t pid, int ms, int& status) {
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (waited >= ms) return false;
        poll(nullptr, 0, 10);
    }
}

class child_side : public pipe_side {
public:
    explicit child_side(const exec_options& o) : argv_(o.argv) {}
    ~child_side() override { close_down(); }

    bool connect(std::string& error, const std::atomic<int>&) override {
        child_spec spec;
        spec.argv = argv_;
        spec.pipe_bytes = kPipeBytes;
        pid_t pid;
        int from = -1, to = -1;
        if (int rc = spawn_on_pipes(spec, pid, from, to)) {
            error = "cannot start " + quoted(name) + ": " + cause(rc);
            return false;
        }
        pid_ = pid;
        adopt(from, to);
        return true;
    }

    // Its input closed (and its output, so that a child still writing is
    // told), a grace to end by itself, then SIGTERM, at last SIGKILL.
    int close_down() override {
        if (pid_ < 0) return status_;
        if (link) close_ends();
        int status = 0;
        if (!reaped(pid_, kGraceMs, status)) {
            kill(-pid_, SIGTERM);
            if (!reaped(pid_, 2000, status)) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        return status_;
    }

private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    int status_ = -1;
};

std::unique_ptr<side> open_exec(const endpoint& e, const exec_options& o, std::string& error) {
    if (int err = findable(o.argv[0])) {
        error = "cannot start " + quoted(e.text) + ": " + cause(err);
        return nullptr;
    }
    auto out = std::make_unique<child_side>(o);
    out->name = e.text;
    return out;
}

bool parse_exec(const std::string& arg, const args& rest, exec_options& x, std::string& error) {
    if (arg.empty()) {
        error = "exec: wants a command";
        return false;
    }
    x.argv.push_back(arg);
    x.argv.insert(x.argv.end(), rest.begin(), rest.end());
    return true;
}

}  // namespace

const endpoint_kind& exec_kind() {
    static const endpoint_kind row =
        kind_row<exec_options>{"exec",
                               false,
                               "exec:COMMAND [ARGS...]",
                               {},
                               {"a child on a pipe pair (last only); it finds its ends in",
                                "COMLINK_PIPE=R,W and on its standard input and output"},
                               {"exec:cat   exec:sh -c 'sort | uniq'"},
                               parse_exec,
                               open_exec};
    return row;
}

}  // namespace tool
