#include "os/notice.h"

#include <unistd.h>

#include <cerrno>

namespace tool {
namespace {

// The command runs its sessions on one thread: plain state is enough.
bool raw_terminal = false;
bool mid_line = false;
std::function<void()> on_back;

}  // namespace

void notice(const std::string& text) {
    std::string line = "comlink: " + text;
    if (raw_terminal) {
        line = (mid_line ? "\r\n" : "") + line + "\r\n";
        mid_line = false;
    } else {
        line += "\n";
    }
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // nowhere to say it: the session goes on
        off += static_cast<std::size_t>(w);
    }
}

void notice_terminal(bool raw) { raw_terminal = raw; }
void notice_mid_line(bool mid) { mid_line = mid; }
void notice_on_back(std::function<void()> said) { on_back = std::move(said); }
void notice_back() {
    if (on_back) on_back();
}

}  // namespace tool
