// The console channel end to end: a child whose controlling terminal is a pty
// that the test types into, and standard output into a pipe and a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child.h"
#include "comlink.h"

namespace {

using bytes = std::vector<unsigned char>;

void put(int fd, const std::string& s) { (void)!write(fd, s.data(), s.size()); }

// Gathers up to n bytes. The timeout applies to each wait, not to the whole call, and a timeout,
// end of stream or error returns what came so far, so callers compare the result to notice a
// shortfall. With n of 0 it returns empty at once, which the "no line end" case relies on.
bytes read_for(int fd, std::size_t n, int timeout_ms = 5000) {
    bytes out;
    unsigned char buf[256];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        // The cap at n - out.size() leaves later bytes in the descriptor for the next call;
        // several tests read one stream in stages.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Drains what the child writes to its terminal, so it never blocks on it.
struct Screen {
    int master;
    std::thread t;
    explicit Screen(int m)
        : master(m), t([m] {
              char buf[256];
              for (;;) {
                  pollfd p{m, POLLIN, 0};
                  // The thread ends after 5 seconds of silence, or when the read fails once the
                  // child's side of the pty is closed.
                  if (poll(&p, 1, 5000) <= 0 || read(m, buf, sizeof buf) <= 0) return;
              }
          }) {}
    // Each test declares its Screen after the TerminalChild, so this join happens before the
    // master descriptor is closed.
    ~Screen() { t.join(); }
};

// A child on a new pty, reporting on a pipe.
struct TerminalChild {
    int master = -1, report = -1;
    pid_t pid = -1;
    TerminalChild(const std::string& mode, const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // The read end closes at exec. The write end stays inheritable, since the child finds it
        // by the number passed as its first argument.
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        // forkpty makes the new pty the child's controlling terminal and its standard input,
        // output and error. If it fails, pid is -1 and the tests' ASSERT_GT stops them.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            std::vector<std::string> args{std::to_string(fds[1])};
            args.insert(args.end(), extra.begin(), extra.end());
            exec_self(mode, args);
        }
        // With the parent's copy of the write end gone, a child that exits early shows up as end
        // of stream rather than as a full timeout.
        close(fds[1]);
        report = fds[0];
    }
    ~TerminalChild() {
        // Tests that have already collected the exit status set pid to -1, so this doesn't wait
        // for the same process twice. Otherwise the child gets 100 ms and is then killed.
        if (pid > 0) wait_child(pid, std::chrono::milliseconds(100));
        if (report >= 0) close(report);
        if (master >= 0) close(master);
    }
    bool ready() { return read_for(report, 1) == bytes{'R'}; }
};

}  // namespace

// Runs in the child. args[0] is the number of the report pipe's write end, further arguments
// belong to the mode, and an unknown mode exits with 2.
int console_child(const std::string& mode, const std::vector<std::string>& args) {
    int report = std::atoi(args.at(0).c_str());
    TStdio io;
    io.BytesReady();  // the terminal is in key mode from the first key operation
    put(report, "R");
    if (mode == "console-keys") {
        // The count is of bytes, not keys: an arrow key takes two reads, 0 and then its code.
        int n = std::atoi(args.at(1).c_str());
        for (int i = 0; i < n; ++i) {
            unsigned char b = io.ReadByte();
            (void)!write(report, &b, 1);
        }
        return 0;
    }
    if (mode == "console-idle") {  // outside a read, the interrupt key interrupts
        // About 5 seconds in all. If no signal comes, the child exits with 0 and the test's check
        // for 128 + SIGINT fails.
        for (int i = 0; i < 500; ++i) {
            io.BytesReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    if (mode == "console-threads") {
        unsigned char got[2];
        // The threads use separate TStdio objects on the same terminal, and each fills its own
        // element of got, which is read after both joins.
        std::thread a([&] { got[0] = io.ReadByte(); });
        std::thread b([&] { got[1] = TStdio().ReadByte(); });
        a.join();
        b.join();
        (void)!write(report, got, 2);
        return 0;
    }
    return 2;
}

// What the terminal cases write: {text, what goes out at once (translated)}.
struct line_case {
    std::string text, at_once;
};

std::vector<line_case> line_cases() {
    std::string many, many_out;
    for (int i = 0; i < 3000; ++i) {  // several times the stream's buffer
        many += "line " + std::to_string(i) + "\n";
        many_out += "line " + std::to_string(i) + "\r\n";
    }
    return {{"x\ny\nz", "x\r\ny\r\n"}, {"no line end", ""}, {many + "tail", many_out}};
}

// The terminal's output processing in the newline cases: as terminals
// start, without any, and with it but without ONLCR.
const tcflag_t kOutputModes[][2] = {{0, 0}, {OPOST, 0}, {ONLCR, OPOST}};

int output_child(const std::string& mode, const std::vector<std::string>& args) {
    TStdio io;
    unsigned char text[] = {'a', '\n', 'b'};
    if (mode == "out-newline") {  // standard output is a terminal
        // The index is args[1] because TerminalChild puts the report descriptor first.
        const tcflag_t* m = kOutputModes[std::stoul(args.at(1))];
        termios t;
        tcgetattr(STDOUT_FILENO, &t);
        t.c_oflag = (t.c_oflag & ~m[0]) | m[1];
        tcsetattr(STDOUT_FILENO, TCSANOW, &t);
        // The three calls make "abc\n", "d\n\ne" and "\n", so one newline ends a write, two stand
        // together and one comes alone after a pending 'e'.
        unsigned char line[] = {'a', 'b', 'c', '\n'}, more[] = {'d', '\n', '\n', 'e'};
        io.SendBytes(line, 4);
        io.BufferBytes(more, 4);
        io.SendByte('\n');
        return 0;
    }
    if (mode == "out-lines") {  // standard output is a terminal
        termios t;
        tcgetattr(STDOUT_FILENO, &t);
        t.c_oflag &= ~OPOST;  // the terminal passes the stream's CR LF as it is
        tcsetattr(STDOUT_FILENO, TCSANOW, &t);
        // Parent and child both build the table from line_cases(), so an index is enough to name
        // the text.
        std::string s = line_cases().at(std::stoul(args.at(1))).text;
        // The length must fit an unsigned short: the longest text is 28894 bytes, so raising the
        // line count much would cut it short.
        io.BufferBytes(reinterpret_cast<unsigned char*>(s.data()),
                       static_cast<unsigned short>(s.size()));
        // Keeps the process alive while the parent checks for 100 ms that the unfinished line is
        // held back.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    }
    if (mode == "out-send") {
        io.SendByte(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    }
    io.BufferBytes(text, 3);  // out-buffered: written only when the process exits
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

namespace {

TEST(ConsoleKeys, KeysTypedOnARealTerminalArriveAsBytesAndPairs) {
    TerminalChild c("console-keys", {"18"});
    ASSERT_GT(c.pid, 0);
    Screen s(c.master);
    ASSERT_TRUE(c.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the child waits in ReadByte
    // The input gives 16 of the 18 bytes. ESC [A and ESC [1;5A both become 0, 0x48, and ESC [Z
    // becomes a plain 9. The interrupt key arrives as 3 because the child is inside a read.
    put(c.master, std::string("a\x1b[A\x1bOP\x1b[1;5A\r\x03\x1bOM\x1b[Z\x1b[E\x1bOE"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    put(c.master, "\x1b");  // a lone Esc, taken after the inter-byte time
    // Without this pause the 'z' could follow the Esc closely enough to be taken with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    put(c.master, "z");
    bytes got = read_for(c.report, 18);
    EXPECT_EQ(
        got, (bytes{'a', 0, 0x48, 0, 0x3B, 0, 0x48, 13, 3, 0, 0x1C, 9, 0, 0x4C, 0, 0x4C, 27, 'z'}));
    EXPECT_EQ(wait_child(c.pid), 0);
    c.pid = -1;
}

TEST(ConsoleKeys, TheTerminalIsRestoredWhenTheProcessExits) {
    TerminalChild c("console-keys", {"1"});
    ASSERT_GT(c.pid, 0);
    Screen s(c.master);
    ASSERT_TRUE(c.ready());
    termios during{};
    tcgetattr(c.master, &during);
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON));
    put(c.master, "q");
    EXPECT_EQ(read_for(c.report, 1), bytes{'q'});
    ASSERT_EQ(wait_child(c.pid), 0);
    c.pid = -1;
    // The master is still open, so the settings can be read after the child has gone.
    termios after{};
    ASSERT_EQ(tcgetattr(c.master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_TRUE(after.c_lflag & ICANON);
}

TEST(ConsoleKeys, TheInterruptKeyKeepsItsSignalOutsideARead) {
    TerminalChild c("console-idle");
    ASSERT_GT(c.pid, 0);
    Screen s(c.master);
    ASSERT_TRUE(c.ready());
    put(c.master, "\x03");
    EXPECT_EQ(wait_child(c.pid), 128 + SIGINT);
    c.pid = -1;
}

TEST(ConsoleKeys, TwoThreadsEachTakeADifferentKey) {
    TerminalChild c("console-threads");
    ASSERT_GT(c.pid, 0);
    Screen s(c.master);
    ASSERT_TRUE(c.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    put(c.master, "xy");
    bytes got = read_for(c.report, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE((got == bytes{'x', 'y'}) || (got == bytes{'y', 'x'}));
    EXPECT_EQ(wait_child(c.pid), 0);
    c.pid = -1;
}

TEST(ConsoleOutput, IntoAPipeBytesWaitUntilExitAndLfBecomesCrLf) {
    for (const char* mode : {"out-buffered", "out-send"}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = start_child(mode, {}, {fds[0]}, fds[1]);
        close(fds[1]);
        // 150 ms is shorter than the child's 300 ms sleep, so bytes held until exit can't show up
        // here.
        bytes early = read_for(fds[0], 1, 150);
        bytes all = early;
        // Asks for more than can come, so it runs to end of stream and any surplus byte would fail
        // the comparison.
        bytes rest = read_for(fds[0], 64, 3000);
        all.insert(all.end(), rest.begin(), rest.end());
        if (std::string(mode) == "out-buffered") {
            EXPECT_TRUE(early.empty()) << mode;
            EXPECT_EQ(all, (bytes{'a', 13, 10, 'b'}));
        } else {
            EXPECT_EQ(early, bytes{13});  // flushed at once
            EXPECT_EQ(all, (bytes{13, 10}));
        }
        EXPECT_EQ(wait_child(pid), 0);
        close(fds[0]);
    }
}

TEST(ConsoleOutput, OnATerminalEachWriteGoesOutUpToItsLastLfAndTheRestWaits) {
    auto cases = line_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const line_case& c = cases[i];
        TerminalChild child("out-lines", {std::to_string(i)});
        ASSERT_GT(child.pid, 0);
        bytes at_once = read_for(child.master, c.at_once.size(), 3000);
        EXPECT_EQ(std::string(at_once.begin(), at_once.end()), c.at_once) << i;
        EXPECT_TRUE(read_for(child.master, 1, 100).empty()) << i;  // the child still sleeps
        // For "x\ny\nz" the last newline is at 3, so the rest is "z". With no newline, npos + 1
        // wraps to 0 and the rest is the whole text.
        std::string rest = c.text.substr(c.text.rfind('\n') + 1);
        bytes late = read_for(child.master, rest.size(), 3000);
        EXPECT_EQ(std::string(late.begin(), late.end()), rest) << i;  // written at exit
        EXPECT_EQ(wait_child(child.pid), 0) << i;
        child.pid = -1;
    }
}

TEST(ConsoleOutput, OnATerminalEachNewlineIsOneCrLfWhateverItsOutputProcessing) {
    for (std::size_t i = 0; i < sizeof kOutputModes / sizeof kOutputModes[0]; ++i) {
        TerminalChild child("out-newline", {std::to_string(i)});
        ASSERT_GT(child.pid, 0);
        const std::string want = "abc\r\nd\r\n\r\ne\r\n";
        // One byte more than wanted, so a doubled CR or other extra output is caught.
        bytes got = read_for(child.master, want.size() + 1, 1000);
        EXPECT_EQ(std::string(got.begin(), got.end()), want) << "output modes " << i;
        EXPECT_EQ(wait_child(child.pid), 0) << i;
        child.pid = -1;
    }
}

TEST(ConsoleOutput, IntoAFileTheStreamIsFlushedAtExit) {
    char path[] = "/tmp/comlink-out-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    pid_t pid = start_child("out-buffered", {}, {}, fd);
    ASSERT_EQ(wait_child(pid), 0);
    bytes got(16);
    // The child's standard output shares this descriptor's file offset, which now stands at the
    // end; pread at 0 reads from the start regardless.
    ssize_t n = pread(fd, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, (bytes{'a', 13, 10, 'b'}));
    close(fd);
    unlink(path);
}

}  // namespace
