// The command's own lines on stderr while a session runs ("the device is
// gone", "connected again"). The console shares the terminal with them: in
// raw mode LF alone does not return the carriage, and the device's output
// may have stopped mid-line, so each notice starts a line of its own then.
#pragma once

#include <functional>
#include <string>

namespace tool {

// "comlink: " + text as a line of its own.
void notice(const std::string& text);
// Said by the console: whether it holds the terminal raw, and whether what
// it showed last ended a line.
void notice_terminal(bool raw);
void notice_mid_line(bool mid);
// Who hears that the other side went away or is back (a device unplugged
// and plugged in again with ,wait, a server connected again with ,retry): the
// console says its first line again, a shared session tells its clients.
using side_watch = std::function<void(bool back, const std::string& what)>;
int watch_other_side(side_watch w);  // an id for unwatch
void unwatch_other_side(int id);
void other_side_gone(const std::string& what);
void other_side_back(const std::string& what);

}  // namespace tool
