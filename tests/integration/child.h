// Helper processes started from the test binary itself: `argv[0] --child MODE
// ARGS...` runs child_main instead of the tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

int child_main(const std::string& mode, const std::vector<std::string>& args);

// Replaces this process with the test binary in helper mode.
[[noreturn]] inline void exec_self(const std::string& mode, const std::vector<std::string>& args) {
    std::vector<std::string> all{"/proc/self/exe", "--child", mode};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
}

// Starts the test binary in helper mode. close_in_child lists descriptors that
// the child must not keep (the parent's own pipe ends, say).
inline pid_t start_child(const std::string& mode, const std::vector<std::string>& args,
                         const std::vector<int>& close_in_child = {}, int stdout_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd : close_in_child) close(fd);
        if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
        exec_self(mode, args);
    }
    return pid;
}

// Waits for the child's exit status for at most limit; kills it after that
// and answers -1.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}
