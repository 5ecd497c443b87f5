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
// What the console says again once the other side is back (a device that
// was gone, a server connected again): its first line, with the settings in
// force.
void notice_on_back(std::function<void()> said);
void notice_back();

}  // namespace tool
