// The traffic log of a bridge: every chunk that crosses, with its direction
// and a timestamp, as escaped text or as a hex and ASCII dump.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tool {

// Appends one chunk to out. dir is '>' (from the first side to the second) or
// '<'; usec is the wall-clock time in microseconds since the epoch; a tag (a
// session's caller) follows the direction when there is one. Text form:
// one line, printable ASCII as it is, backslash doubled, \r \n \t and \xNN for
// the rest. Hex form: a header line, then 16 bytes a line with their ASCII.
void format_chunk(std::string& out, char dir, std::int64_t usec, const unsigned char* p,
                  std::size_t n, bool hex, const std::string& tag = {});

// A log on a file or on stderr ("-"), formatted and written by two threads
// of its own, so that a busy bridge pays for a copy of each chunk and not for
// its formatting or its write, and the formatting of one part goes on while
// the part before is written. The caller gathers chunks as they cross (the
// time is taken then) and hands them on in batches: when a batch is full and
// when it would sleep. The caller never waits for the log: a batch that finds
// the log a full bound behind is dropped, the log marks the gap ("# N bytes
// not logged") once it takes batches again, and stderr says so once. The
// writer waits for a slow reader (a FIFO, a terminal) in passes that the end
// of the log can break off. A failed write (a full disk) ends the log with one
// message on stderr and nothing else: chunks are then taken and dropped at
// once, and failed() says so.
// A log file that is rotated: once it would grow past max bytes, it is
// renamed FILE.1 (FILE.1 to FILE.2, and so on, keeping keep of them) and a
// new FILE begins. A file ends at a line's end, so that it holds whole lines
// (a single line longer than max alone passes it). max 0: never.
struct log_rotation {
    unsigned long long max = 0;
    unsigned keep = 3;
};

class traffic_log {
public:
    using rotation = log_rotation;
    // Reads "FILE[,max=SIZE][,keep=N]" (SIZE in bytes or with k, m or g;
    // options are read off the end, so that a name may hold commas). False
    // with a message in error for a bad option.
    static bool parse_target(const std::string& text, std::string& path, rotation& r,
                             std::string& error);

    // stall_ms: at the end, how long a writer that takes nothing is waited for
    // before what it holds is given up (a FIFO nobody reads).
    explicit traffic_log(int stall_ms = kStallMs) : stall_ms_(stall_ms) {}
    traffic_log(const traffic_log&) = delete;
    traffic_log& operator=(const traffic_log&) = delete;
    ~traffic_log();  // all that came is written first

    // False with a message in error when the file cannot be opened, or is
    // not to be written: a symbolic link, or a file that is not the user's
    // alone (a new one is made mode 0600). A FIFO without a reader is
    // waited for, until *stop is set.
    bool open(const std::string& path, bool hex, std::string& error,
              const std::atomic<int>* stop = nullptr, rotation r = {});
    bool active() const { return live_.load(std::memory_order_relaxed); }
    // True once a write failed and the log ended before its end.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // What was dropped because the log fell behind, in bytes of chunks.
    unsigned long long not_logged() const { return not_logged_; }
    void note(const std::string& line);  // a line of its own, "# " before it
    void chunk(char dir, const unsigned char* p, std::size_t n, const std::string& tag = {});
    // The caller is about to sleep: what it gathered goes on now.
    void pass_on();
    // pass_on(), then waits until all of it is written (a gap marked), the log
    // ended, or the writer made no progress for the stall time.
    void flush();

    static constexpr std::size_t kBatch = 256 * 1024;        // gathered before it is handed on
    static constexpr std::size_t kQueued = 4 * 1024 * 1024;  // waiting at each step, at most
    static constexpr std::size_t kWrite = 256 * 1024;        // formatted text per write
    static constexpr int kStallMs = 1000;

private:
    // Bytes in room grown on demand and never filled first: a batch, or the
    // text of a write.
    struct buffer {
        buffer() = default;
        buffer(buffer&& o) noexcept { *this = std::move(o); }
        buffer& operator=(buffer&& o) noexcept {
            p = std::move(o.p);
            size = o.size;
            cap = o.cap;
            o.size = o.cap = 0;
            return *this;
        }
        char* room(std::size_t n);  // at least n bytes free at end()
        char* end() { return p.get() + size; }
        void append(const void* s, std::size_t n);
        std::unique_ptr<char[]> p;
        std::size_t size = 0, cap = 0;
    };

    // Buffers on their way from one thread to the next, each with the number
    // of the last batch that is complete once it is through.
    struct lane {
        std::deque<std::pair<buffer, unsigned long long>> q;
        std::vector<buffer> spare;
        std::size_t bytes = 0;  // in q and in the hands of the taker
        std::condition_variable ready;
        bool ended = false;  // nothing more comes
    };

    void put(char kind, char dir, const unsigned char* p, std::size_t n, const std::string& tag);
    void hand(lane& l, buffer& b, unsigned long long mark);
    bool offer(lane& l, buffer& b, unsigned long long mark);
    bool mark_gap();
    void settle_gap();
    void settle();
    bool open_path(const std::string& path, const std::atomic<int>* stop, std::string& error);
    void enqueue(lane& l, buffer& b, unsigned long long mark);
    template <class Done>
    void wait_moving(std::unique_lock<std::mutex>& lk, Done done);
    bool take(lane& l, buffer& b, unsigned long long& mark);
    bool release(lane& l, buffer& b);
    void format_all();
    void format(const buffer& batch, unsigned long long before);
    void write_all();
    void write_out(const buffer& text);
    void stop(int err, const std::string& why = {});
    bool rotate();

    int stall_ms_;
    buffer cur_;                 // the caller's batch
    std::size_t cur_bytes_ = 0;  // of chunks in it
    unsigned long long sent_ = 0;
    unsigned long long gap_ = 0;  // dropped and not yet marked in the log
    unsigned long long not_logged_ = 0;
    std::atomic<bool> failed_{false};
    std::atomic<bool> abandon_{false};             // the end: what the writer holds is given up
    std::atomic<unsigned long long> progress_{0};  // writes done
    bool done_ = false;                            // the writer is through, under m_
    bool regular_ = false;                         // a file on disk: written whole, never waited on
    std::mutex m_;                                 // over the lanes and written_
    std::condition_variable room_;
    lane raw_, text_;
    unsigned long long written_ = 0;
    buffer out_;  // the formatter's text
    std::atomic<bool> live_{false};
    int fd_ = -1;
    bool own_ = false;
    bool hex_ = false;
    std::string path_;
    rotation rotation_;
    unsigned long long file_size_ = 0;  // of the file now written, for rotation
    std::thread formatter_, writer_;
};

}  // namespace tool
