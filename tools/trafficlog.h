// The traffic log of a bridge: every chunk that crosses, with its direction
// and a timestamp, as escaped text or as a hex and ASCII dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

// Appends one chunk to out. dir is '>' (from the first side to the second) or
// '<'; usec is the wall-clock time in microseconds since the epoch; a tag (a
// session's caller) follows the direction when there is one. Text form:
// one line, printable ASCII as it is, backslash doubled, \r \n \t and \xNN for
// the rest. Hex form: a header line, then 16 bytes a line with their ASCII.
void format_chunk(std::string& out, char dir, std::int64_t usec, const unsigned char* p,
                  std::size_t n, bool hex, const std::string& tag = {});

// A buffered log on a file or on stderr ("-"). Writes happen when the buffer
// fills, on flush() and at the end; a failed write (a full disk) ends the log
// with one message on stderr and nothing else.
class traffic_log {
public:
    traffic_log() = default;
    traffic_log(const traffic_log&) = delete;
    traffic_log& operator=(const traffic_log&) = delete;
    ~traffic_log();

    // False with a message in error when the file cannot be opened.
    bool open(const std::string& path, bool hex, std::string& error);
    bool active() const { return fd_ >= 0; }
    void note(const std::string& line);  // a line of its own, "# " before it
    void chunk(char dir, const unsigned char* p, std::size_t n, const std::string& tag = {});
    void flush();

    static constexpr std::size_t kBuffer = 64 * 1024;

private:
    void stop(int err);

    int fd_ = -1;
    bool own_ = false;
    bool hex_ = false;
    std::string path_;
    std::string buf_;
};

}  // namespace tool
