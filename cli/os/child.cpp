#include "os/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

extern char** environ;

namespace tool {

int spawn_child(const child_spec& spec, pid_t& pid) {
    // posix_spawnp wants arrays of char* ended by a null. They point into these local copies,
    // which must outlive the call.
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env = spec.env;
    std::size_t eq = env.find('=');
    std::vector<char*> envp;
    // With COMLINK_PIPE=5,8 the '=' is at index 12, so 13 characters are compared. Including the
    // '=' keeps a longer name such as COMLINK_PIPES from being dropped as well.
    for (char** v = environ; *v; ++v)
        if (eq == std::string::npos || std::strncmp(*v, env.c_str(), eq + 1) != 0)
            envp.push_back(*v);
    if (!env.empty()) envp.push_back(env.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (spec.in >= 0) posix_spawn_file_actions_adddup2(&fa, spec.in, STDIN_FILENO);
    // File actions run in the order they were added, so /dev/null wins when in is set too.
    if (spec.null_in) posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (spec.out >= 0) posix_spawn_file_actions_adddup2(&fa, spec.out, STDOUT_FILENO);
    // A descriptor put onto itself loses close-on-exec in the child (POSIX).
    for (int fd : spec.keep) posix_spawn_file_actions_adddup2(&fa, fd, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def, none;
    sigemptyset(&def);
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM})
        sigaddset(&def, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

int spawn_on_pipes(child_spec spec, pid_t& pid, int& from_child, int& to_child) {
    int in[2], out[2];  // the child's input and output
    if (pipe2(in, O_CLOEXEC) != 0) return errno;
    if (pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        close(in[0]);
        close(in[1]);
        return e;
    }
    // Our ends never block: the session reads and writes them without
    // waiting. Nobody else holds them, so the mode is ours to choose.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    // A refusal (the user's allowance for pipe buffers is spent) leaves the
    // default size.
    if (spec.pipe_bytes > 0)
        for (int fd : {in[1], out[0]}) fcntl(fd, F_SETPIPE_SZ, spec.pipe_bytes);
    spec.in = in[0];
    spec.out = out[1];
    spec.keep.push_back(in[0]);
    spec.keep.push_back(out[1]);
    spec.env = "COMLINK_PIPE=" + std::to_string(in[0]) + "," + std::to_string(out[1]);
    int rc = spawn_child(spec, pid);
    // The child holds its ends now; ours go, so that its end is seen.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return rc;
    }
    from_child = out[0];
    to_child = in[1];
    return 0;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace tool
