// The serial channel on a real pty.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>

#include "comlink.h"
#include "pty_pair.h"

namespace {

using bytes = std::vector<unsigned char>;
using clk = std::chrono::steady_clock;
constexpr speed_t kBother = 0010000;  // termios2 custom rate, as tcgetattr shows it

// struct termios2, which <asm/termbits.h> would give but cannot be included
// beside <termios.h>: the driver's input and output speeds in bits per second.
struct termios2_k {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    // The kernel's structure has 19 control characters here, where the C library's termios has 32,
    // so this array cannot take its size from NCCS.
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
// _IOR packs sizeof(termios2_k) into the request number: 16 bytes of flags, 1 + 19 for the line
// and control characters and 8 for the speeds make 44. A field of another size would yield a
// request the driver does not know.
constexpr unsigned long kTCGETS2 = _IOR('T', 0x2A, termios2_k);

// Each test gets a fresh pty and a channel that only has its port name. The tests call Initialize
// themselves, so they can change Baud or StopBits first.
class SerialPty : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pty.open()) GTEST_SKIP() << "no pty available";
        std::snprintf(ch.PortName, sizeof ch.PortName, "%s", pty.slave.c_str());
    }
    // On Linux the master's descriptor answers with the slave's settings, so this shows what
    // reached the driver without going through the channel's own handle. If the call fails, the
    // result is all zeros.
    termios applied() const {
        termios t{};
        tcgetattr(pty.master, &t);
        return t;
    }
    Pty pty;
    // Declared after pty and therefore destroyed before it, while the master is still open.
    TSerial ch;
};

TEST_F(SerialPty, InitializeAppliesRawLineSettingsWithCtsFlowControl) {
    ch.Baud = 57600;
    ch.StopBits = 2;
    ASSERT_EQ(ch.Initialize(), 1);
    termios t = applied();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    // The mask is tested as a whole: one flag left on is enough to fail it.
    EXPECT_FALSE(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP));

    ch.SetParameters(250000, 8, 'N', 1);  // not a standard rate: termios2
    t = applied();
    EXPECT_EQ(cfgetospeed(&t), kBother);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    // The stop value 3 leaves CSTOPB as the call before set it, which is off, and not as
    // Initialize set it from StopBits = 2.
    ch.SetParameters(9600, 8, 'M', 3);  // mark parity is stored; other stop values keep
    t = applied();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_TRUE(t.c_cflag & CMSPAR);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    // SetParameters changes the port but not the field: after 250000 and 9600, Baud still holds
    // what the test stored for Initialize.
    EXPECT_EQ(ch.Baud, 57600u);
}

// Initialize always sets output flow control by CTS; a SetParameters after the flow control was
// changed on the port (off, or XON/XOFF) keeps that change, at a standard rate and at a custom one.
TEST_F(SerialPty, SetParametersKeepsTheFlowControlThePortHas) {
    struct Case {
        tcflag_t crtscts, soft;  // what is set on the port after Initialize
        unsigned baud;
    };
    const Case cases[] = {{0, 0, 9600},
                          {0, 0, 250000},
                          {0, IXON | IXOFF, 115200},
                          {0, IXOFF, 31250},
                          {CRTSCTS, 0, 57600}};
    for (const Case& c : cases) {
        // Initializing again on the same channel brings back CTS flow control, so what one case
        // sets on the port does not carry over into the next.
        ASSERT_EQ(ch.Initialize(), 1);
        termios t = applied();
        EXPECT_TRUE(t.c_cflag & CRTSCTS);
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
        int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(ch.PortHandle));
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Both fields are cleared before the case's bits go in. For {0, IXOFF, 31250} the port
        // ends with CRTSCTS off and only IXOFF on.
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CRTSCTS)) | c.crtscts;
        t.c_iflag = (t.c_iflag & ~static_cast<tcflag_t>(IXON | IXOFF)) | c.soft;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        ch.SetParameters(c.baud, 8, 'E', 2);
        t = applied();
        EXPECT_EQ(t.c_cflag & CRTSCTS, c.crtscts) << c.baud;
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.soft) << c.baud;
        // Two stop bits were asked for, so this shows that the call did reach the port and did not
        // keep the flow control by doing nothing.
        EXPECT_TRUE(t.c_cflag & CSTOPB) << c.baud;
        EXPECT_FALSE(t.c_iflag & IXANY) << c.baud;
    }
}

TEST_F(SerialPty, InputAndOutputSpeedsFollowEveryChangeOfRate) {
    // Each step is a SetParameters, or an Initialize at that rate; the
    // driver's two speeds are read on the master after each.
    struct Step {
        unsigned baud;
        bool initialize;
    };
    // The order matters, since a speed left over from the step before would show in the next.
    // Custom rates are left for standard ones both ways, 250000 to 9600 by SetParameters and again
    // by Initialize, and 31250 is applied twice running.
    const Step steps[] = {{19200, true},   {250000, false}, {9600, false}, {250000, false},
                          {9600, true},    {250000, true},  {19200, true}, {1000000, false},
                          {115200, false}, {31250, false},  {31250, true}, {57600, false}};
    for (const Step& s : steps) {
        if (s.initialize) {
            ch.Baud = s.baud;
            ASSERT_EQ(ch.Initialize(), 1);
        } else {
            ch.SetParameters(s.baud, 8, 'N', 1);
        }
        termios2_k t{};
        ASSERT_EQ(ioctl(pty.master, kTCGETS2, &t), 0);
        EXPECT_EQ(t.c_ospeed, s.baud)
            << (s.initialize ? "Initialize " : "SetParameters ") << s.baud;
        EXPECT_EQ(t.c_ispeed, s.baud)
            << (s.initialize ? "Initialize " : "SetParameters ") << s.baud;
    }
}

TEST_F(SerialPty, AReadWithNothingReceivedReturnsAtOnce) {
    ASSERT_EQ(ch.Initialize(), 1);
    auto start = clk::now();
    // BytesReady has to answer without waiting, unlike ReadByte, which on an idle line waits for
    // data or Abort.
    EXPECT_EQ(ch.BytesReady(), 0);
    EXPECT_LT(clk::now() - start, std::chrono::milliseconds(500));
}

TEST_F(SerialPty, BytesFlowBothWaysUnchanged) {
    ASSERT_EQ(ch.Initialize(), 1);
    // These are bytes a terminal that is not raw would translate or act on: carriage return and
    // newline, 3 as the interrupt character, 0x11 and 0x13 as XON and XOFF.
    bytes in{'a', '\r', '\n', 0, 0xFF, 3, 0x11, 0x13};
    ASSERT_EQ(write(pty.master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    bytes got;
    unsigned char buf[64];
    while (got.size() < in.size()) {
        unsigned short n = ch.ReadBytes(buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, in);

    bytes out(64 * 1024);
    std::iota(out.begin(), out.end(), 0);
    bytes echoed;
    // The reader has to run beside the sends, because a pty holds less than these 64 KiB and a
    // send waits for room. Its result is looked at only after the join.
    std::thread reader([&] { echoed = pty.read_n(out.size()); });
    for (std::size_t off = 0; off < out.size(); off += 4096) ch.SendBytes(out.data() + off, 4096);
    reader.join();
    EXPECT_EQ(echoed, out);
}

// The channel's sends wait until the driver took every byte: more than a
// pty holds goes out whole once its reader starts, and not before.
TEST_F(SerialPty, ASendWaitsForRoomUntilTheLineTookEveryByte) {
    ASSERT_EQ(ch.Initialize(), 1);
    bytes out(4 * 65535);
    // The i / 251 term keeps the sequence from repeating every 256 bytes: byte 0 is 0, but byte
    // 256 is 1792 + 1, which is 1 after the cast. A lost block of 256 would therefore show.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::atomic<bool> reading{false};
    bytes got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reading = true;
        got = pty.read_n(out.size());
    });
    for (std::size_t off = 0; off < out.size(); off += 65535) ch.SendBytes(out.data() + off, 65535);
    // Taken before the join, as soon as the last send returns. It is true only if the sends were
    // still going on when the reader woke after 200 ms.
    bool waited = reading;
    reader.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(got.size(), out.size());
    EXPECT_TRUE(got == out);
}

TEST_F(SerialPty, TheQueueGoesOutWhenFullAndADirectSendOvertakesIt) {
    ASSERT_EQ(ch.Initialize(), 1);
    // One byte short of the 128 that send the queue, so nothing may reach the master yet.
    for (int i = 0; i < 127; ++i) ch.BufferByte('q');
    EXPECT_TRUE(pty.idle(50));
    ch.SendByte('!');
    EXPECT_EQ(pty.read_n(1), bytes{'!'});
    // The 128th queued byte sends the whole queue. The '!' went straight to the line and took no
    // place in it.
    ch.BufferByte('q');
    EXPECT_EQ(pty.read_n(128), bytes(128, 'q'));
    EXPECT_EQ(ch.OutboundCount, 0);
}

TEST_F(SerialPty, APortIsHeldExclusively) {
    ASSERT_EQ(ch.Initialize(), 1);
    TSerial second;
    std::memcpy(second.PortName, ch.PortName, sizeof ch.PortName);
    EXPECT_EQ(second.Initialize(), 0);
    EXPECT_EQ(second.PortHandle, reinterpret_cast<void*>(-1));
}

TEST_F(SerialPty, ANameThatIsNoDeviceFailsAndAValidOneStillOpens) {
    std::strcpy(ch.PortName, "/nonexistent/tty");
    EXPECT_EQ(ch.Initialize(), 0);
    std::snprintf(ch.PortName, sizeof ch.PortName, "%s", pty.slave.c_str());
    EXPECT_EQ(ch.Initialize(), 1);
}

// The lowest descriptor number free now: a descriptor left open shows here.
int lowest_free_fd() {
    // dup takes the lowest free number, so equal results before and after a call mean that it left
    // no descriptor open there.
    int fd = dup(0);
    close(fd);
    return fd;
}

TEST(SerialNotATerminal, InitializeRefusesItAndNeitherReadsNorWritesIt) {
    char file[] = "/tmp/comlink-serial-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    const char text[] = "root:x:0:0\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Opening this path gives a new descriptor on the same pipe, which lets a pipe be named like a
    // port.
    std::string pipe_path = "/proc/self/fd/" + std::to_string(fds[0]);
    for (const std::string& name : {std::string(file), std::string("/dev/null"), pipe_path}) {
        int free_before = lowest_free_fd();
        TSerial s;
        std::snprintf(s.PortName, sizeof s.PortName, "%s", name.c_str());
        EXPECT_EQ(s.Initialize(), 0) << name;
        EXPECT_EQ(s.PortHandle, reinterpret_cast<void*>(-1)) << name;
        EXPECT_EQ(lowest_free_fd(), free_before) << name;
        unsigned char b[4] = {1, 2, 3, 4};
        // After the refusal the channel is still used: the send must leave the file alone, which
        // the comparison after the loop checks, and the read must return 0.
        s.SendBytes(b, 4);
        EXPECT_EQ(s.ReadBytes(b, 4), 0) << name;
    }
    // Zeroed and larger than the 11 bytes of text, so the contents end in a null for the string
    // comparison and appended bytes would raise the count read.
    char back[64] = {};
    fd = open(file, O_RDONLY);
    EXPECT_EQ(read(fd, back, sizeof back), static_cast<ssize_t>(sizeof text - 1));
    EXPECT_STREQ(back, text);
    close(fd);
    unlink(file);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SerialPty, CarrierDropsWhenTheOtherSideHangsUp) {
    ASSERT_EQ(ch.Initialize(), 1);
    EXPECT_EQ(ch.Carrier(), 1);
    // Closing the only master descriptor hangs up the slave, which the channel reports as a lost
    // carrier.
    pty.close_master();
    EXPECT_EQ(ch.Carrier(), 0);
    // Sends stop instead of retrying into a dead line.
    bytes data(100, 'x');
    auto start = clk::now();
    ch.SendBytes(data.data(), 100);
    EXPECT_LT(clk::now() - start, std::chrono::seconds(2));
}

TEST_F(SerialPty, AbortEndsAnIdleReadAndDataEndsItAtOnce) {
    ASSERT_EQ(ch.Initialize(), 1);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        __atomic_store_n(&ch.Abort, 1, __ATOMIC_RELAXED);
    });
    auto start = clk::now();
    EXPECT_EQ(ch.ReadByte(), 0);
    auto took = clk::now() - start;
    t.join();
    // The clock starts after the thread does, so the read may measure a little less than the 50
    // ms; hence the bound of 40.
    EXPECT_GE(took, std::chrono::milliseconds(40));
    EXPECT_LT(took, std::chrono::seconds(2));

    // Cleared after the join, when no other thread writes it, so that the second read can end only
    // by the byte that arrives.
    ch.Abort = 0;
    std::thread w([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unsigned char b = 'k';
        (void)!write(pty.master, &b, 1);
    });
    EXPECT_EQ(ch.ReadByte(), 'k');
    w.join();
}

}  // namespace
