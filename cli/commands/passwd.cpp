// comlink passwd [--sha512] NAME: a line for a users file (NAME:hash), the
// password asked twice on the terminal without echo, or read as one line
// from standard input when that is no terminal (for scripts).
#include "os/passwd.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "os/signals.h"
#include "proto/login.h"

namespace tool {
namespace {

// One line from fd, without its end; false at the end of the input.
bool read_line(int fd, std::string& out) {
    out.clear();
    char c;
    for (;;) {
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR && !stop) continue;
        if (r <= 0) return !out.empty();
        if (c == '\n') return true;
        if (c != '\r') out.push_back(c);
        if (out.size() > 4096) return false;
    }
}

// Asks on the terminal with echo off, and puts the terminal back.
bool ask(int tty, const char* prompt, std::string& out) {
    termios was{};
    bool is_tty = tcgetattr(tty, &was) == 0;
    if (is_tty) {
        termios quiet = was;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
        ssize_t w = ::write(tty, prompt, std::strlen(prompt));
        (void)w;
    }
    bool ok = read_line(tty, out);
    if (is_tty) tcsetattr(tty, TCSAFLUSH, &was);
    return ok && !stop;
}

}  // namespace

int passwd_command(int argc, char** argv) {
    std::string method = "yescrypt", name;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sha512") {
            method = "sha512";
        } else if (name.empty() && !a.empty() && a[0] != '-') {
            name = a;
        } else {
            return usage("passwd [--sha512] NAME", "unexpected " + quoted(a));
        }
    }
    login::users probe;
    std::string why;
    std::string line = name + ":$y$j9T$probe$" + std::string(43, 'p');  // a whole hash
    if (name.empty() || !login::parse_users(line.data(), line.size(), probe, why))
        return usage("passwd [--sha512] NAME", "NAME is 1 to 64 letters, digits or . _ @ -");
    std::string pw, again;
    if (isatty(STDIN_FILENO)) {
        if (!ask(STDIN_FILENO, "password: ", pw) || !ask(STDIN_FILENO, "again: ", again)) return 1;
        if (pw != again) {
            std::fprintf(stderr, "comlink: passwd: the two differ\n");
            return 1;
        }
    } else if (!read_line(STDIN_FILENO, pw)) {
        std::fprintf(stderr, "comlink: passwd: no password on standard input\n");
        return 1;
    }
    if (pw.empty()) {
        std::fprintf(stderr, "comlink: passwd: an empty password\n");
        return 1;
    }
    std::string error;
    std::string hash = hash_password(pw, method, error);
    std::fill(pw.begin(), pw.end(), '\0');
    std::fill(again.begin(), again.end(), '\0');
    if (hash.empty()) {
        std::fprintf(stderr, "comlink: passwd: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s:%s\n", name.c_str(), hash.c_str());
    return 0;
}

}  // namespace tool
