#include "os/notice.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace tool {
namespace {

// The command runs each session on one thread: plain state is enough. A
// host runs one port a thread, so that the watches of a port's side are
// its own: one port's device going is told to that port's clients alone.
bool raw_terminal = false;
bool mid_line = false;
thread_local std::vector<std::pair<int, side_watch>> watches;
thread_local int next_watch = 0;

void tell_watches(bool back, const std::string& what) {
    // A copy: a watcher may stop watching as it is told.
    std::vector<std::pair<int, side_watch>> now = watches;
    for (auto& w : now) w.second(back, what);
}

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
int watch_other_side(side_watch w) {
    watches.emplace_back(++next_watch, std::move(w));
    return next_watch;
}
void unwatch_other_side(int id) {
    for (auto it = watches.begin(); it != watches.end(); ++it)
        if (it->first == id) {
            watches.erase(it);
            return;
        }
}
void other_side_gone(const std::string& what) { tell_watches(false, what); }
void other_side_back(const std::string& what) { tell_watches(true, what); }

}  // namespace tool
