// The traffic log of a bridge: every chunk that crosses, with its direction
// and a timestamp, as escaped text or as a hex and ASCII dump.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tool {

// Appends one chunk to out. dir is '>' (from the first side to the second) or
// '<'; usec is the wall-clock time in microseconds since the epoch; a tag (a
// session's caller) follows the direction when there is one. Text form:
// one line, printable ASCII as it is, backslash doubled, \r \n \t and \xNN for
// the rest. Hex form: a header line, then 16 bytes a line with their ASCII.
void format_chunk(std::string& out, char dir, std::int64_t usec, const unsigned char* p,
                  std::size_t n, bool hex, const std::string& tag = {});

// A log on a file or on stderr ("-"), formatted and written by a thread of
// its own so that a busy bridge pays for a copy of each chunk and not for its
// formatting or its write. The caller gathers chunks as they cross (the time
// is taken then) and hands them on in batches: when a batch is full and when
// it would sleep. What is handed on and not yet written is bounded; at the
// bound the caller waits for the writer, the one way the log slows it. A
// failed write (a full disk) ends the log with one message on stderr and
// nothing else: chunks are then taken and dropped at once.
class traffic_log {
public:
    traffic_log() = default;
    traffic_log(const traffic_log&) = delete;
    traffic_log& operator=(const traffic_log&) = delete;
    ~traffic_log();  // all that came is written first

    // False with a message in error when the file cannot be opened.
    bool open(const std::string& path, bool hex, std::string& error);
    bool active() const { return live_.load(std::memory_order_relaxed); }
    void note(const std::string& line);  // a line of its own, "# " before it
    void chunk(char dir, const unsigned char* p, std::size_t n, const std::string& tag = {});
    // The caller is about to sleep: what it gathered goes to the writer now.
    void pass_on();
    // pass_on(), then waits until all of it is written or the log ended.
    void flush();

    static constexpr std::size_t kBatch = 256 * 1024;        // gathered before it is handed on
    static constexpr std::size_t kQueued = 4 * 1024 * 1024;  // handed on and not yet written
    static constexpr std::size_t kWrite = 256 * 1024;        // formatted text per write

private:
    void put(char kind, char dir, const unsigned char* p, std::size_t n, const std::string& tag);
    void run();
    void format(const std::string& batch);
    void write_out();
    void stop(int err);

    // The caller's side.
    std::string cur_;
    // Between the two, under m_.
    std::mutex m_;
    std::condition_variable work_, room_;
    std::deque<std::string> full_;
    std::vector<std::string> spare_;
    std::size_t queued_ = 0;
    unsigned long long sent_ = 0, done_ = 0;
    bool closing_ = false;
    // The writer's side.
    std::atomic<bool> live_{false};
    int fd_ = -1;
    bool own_ = false;
    bool hex_ = false;
    std::string path_;
    std::string out_;
    std::thread writer_;
};

}  // namespace tool
