// The serial channel on a pty whose carrier reads as off, as on a 3-wire
// cable or a USB adapter without DCD. A pty has no modem lines, so this
// binary interposes ioctl: TIOCMGET on the channel's descriptor answers with
// DTR, RTS, CTS and DSR on and DCD off; every other call goes to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "data.h"
#include "comlink.h"
#include "pty_pair.h"

namespace {
std::atomic<int> dcd_off_fd{-1};
}

// Visible, so that the library binds to it (the build hides symbols by default).
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == TIOCMGET && fd == dcd_off_fd.load()) {
        *static_cast<int*>(arg) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR;
        return 0;
    }
    using real_t = int (*)(int, unsigned long, ...);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

namespace {

using data::bytes;
using clk = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class SerialNoCarrier : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pty.open()) GTEST_SKIP() << "no pty available";
        std::snprintf(ch.PortName, sizeof ch.PortName, "%s", pty.slave.c_str());
        ASSERT_EQ(ch.Initialize(), 1);
        dcd_off_fd = static_cast<int>(reinterpret_cast<std::intptr_t>(ch.PortHandle));
        ASSERT_EQ(ch.Carrier(), 0);
    }
    void TearDown() override { dcd_off_fd = -1; }
    Pty pty;
    TSerial ch;
};

TEST_F(SerialNoCarrier, ALargeSendToALateReaderArrivesWhole) {
    struct Case {
        const char* how;
        std::size_t size;
    };
    const Case cases[] = {{"SendBytes", 60000}, {"BufferBytes+UnbufferBytes", 20000}};
    for (const Case& c : cases) {
        bytes out = data::pattern(c.size, static_cast<unsigned>(c.size));
        bytes got;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            got = pty.read_n(out.size());
        });
        if (c.size == 60000) {
            ch.SendBytes(out.data(), static_cast<unsigned short>(out.size()));
        } else {
            ch.BufferBytes(out.data(), static_cast<unsigned short>(out.size()));
            ch.UnbufferBytes();
        }
        reader.join();
        EXPECT_EQ(got.size(), out.size()) << c.how;
        EXPECT_TRUE(got == out) << c.how;
    }
}

TEST_F(SerialNoCarrier, AbortEndsASendThatNobodyReadsWithoutSpinning) {
    bytes out(60000, 'a');
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        __atomic_store_n(&ch.Abort, 1, __ATOMIC_RELAXED);
    });
    double cpu_at = cpu_seconds();
    auto start = clk::now();
    ch.SendBytes(out.data(), static_cast<unsigned short>(out.size()));
    auto took = clk::now() - start;
    double cpu = cpu_seconds() - cpu_at;
    t.join();
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(2));
    // A wait that spun would burn about the whole 300 ms.
    EXPECT_LT(cpu, 0.15);
}

}  // namespace
