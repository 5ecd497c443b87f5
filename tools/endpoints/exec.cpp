// exec:COMMAND [ARGS...]: a child process on a pipe pair.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kinds.h"

extern char** environ;

namespace tool {

std::unique_ptr<opened> open_exec(const endpoint& e, std::string& error) {
    auto p = std::make_unique<TPipe>();
    if (!p->Initialize()) {
        error = std::string("cannot create pipes: ") + std::strerror(errno);
        return nullptr;
    }
    // Our own ends stay here; the child gets its two ends as named in
    // COMLINK_PIPE and also as standard input and output.
    fcntl(fd_of(p->ReadHandle), F_SETFD, FD_CLOEXEC);
    fcntl(fd_of(p->WriteHandle), F_SETFD, FD_CLOEXEC);
    int r = fd_of(p->PeerReadHandle), w = fd_of(p->PeerWriteHandle);
    std::string env = "COMLINK_PIPE=" + std::to_string(r) + "," + std::to_string(w);
    std::vector<char*> envp;
    for (char** v = environ; *v; ++v)
        if (std::strncmp(*v, "COMLINK_PIPE=", 13) != 0) envp.push_back(*v);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = e.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, r, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, w, STDOUT_FILENO);
    // The tool ignores SIGPIPE for itself; the child starts with the
    // default, as a command started from a shell does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        error = "cannot start '" + e.argv[0] + "': " + std::strerror(rc);
        return nullptr;
    }
    // The child holds the far ends now; ours go, so that its end is seen.
    close(r);
    close(w);
    p->PeerReadHandle = p->PeerWriteHandle = handle_of(-1);
    auto out = std::make_unique<opened>();
    out->poll_fd = fd_of(p->ReadHandle);
    out->out_fd = fd_of(p->WriteHandle);
    out->child = pid;
    out->link = std::move(p);
    out->name = e.argv[0];
    return out;
}

}  // namespace tool
