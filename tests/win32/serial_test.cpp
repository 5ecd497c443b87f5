// The serial channel on two COM ports that the test script maps to the two
// ends of a pty pair.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "comlink.h"

namespace {

using bytes = std::vector<unsigned char>;

bool name_port(TSerial& s, const char* env) {
    const char* name = std::getenv(env);
    if (!name) return false;
    std::snprintf(s.PortName, sizeof s.PortName, "%s", name);
    return true;
}

bytes read_n(TSerial& s, std::size_t n) {
    bytes out;
    unsigned char buf[256];
    for (int tries = 0; out.size() < n && tries < 2000; ++tries) {
        if (!s.BytesReady()) {
            Sleep(1);
            continue;
        }
        unsigned short k = s.ReadBytes(buf, sizeof buf);
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

TEST(WinSerial, BytesCrossBetweenTwoPortsInBothDirections) {
    TSerial a, b;
    if (!name_port(a, "COMLINK_TEST_COM_A") || !name_port(b, "COMLINK_TEST_COM_B"))
        GTEST_SKIP() << "no COM ports mapped";
    ASSERT_EQ(a.Initialize(), 1);
    ASSERT_EQ(b.Initialize(), 1);
    EXPECT_EQ(a.BytesReady(), 0);  // reads return at once
    unsigned char hello[] = {'h', 'e', 'l', 'l', 'o', 0, 0xFF, 10, 13};
    a.SendBytes(hello, sizeof hello);
    EXPECT_EQ(read_n(b, sizeof hello), bytes(hello, hello + sizeof hello));
    for (int i = 0; i < 128; ++i) b.BufferByte(static_cast<unsigned char>(i));
    EXPECT_EQ(b.OutboundCount, 0);
    bytes got = read_n(a, 128);
    ASSERT_EQ(got.size(), 128u);
    EXPECT_EQ(got[127], 127);
}

// Wine answers the modem calls on a pty with ERROR_NOT_SUPPORTED, so the
// carrier reads as off there; real ports report DCD.
TEST(WinSerial, CarrierIsAsThePlatformReportsIt) {
    TSerial a;
    if (!name_port(a, "COMLINK_TEST_COM_A")) GTEST_SKIP() << "no COM ports mapped";
    ASSERT_EQ(a.Initialize(), 1);
    DWORD status = 0;
    BOOL asked = GetCommModemStatus(a.PortHandle, &status);
    EXPECT_EQ(a.Carrier(), asked && (status & MS_RLSD_ON) ? 1 : 0);
}

TEST(WinSerial, ANameThatIsNoPortFails) {
    TSerial s;
    std::snprintf(s.PortName, sizeof s.PortName, "COM77");
    EXPECT_EQ(s.Initialize(), 0);
    EXPECT_EQ(s.PortHandle, INVALID_HANDLE_VALUE);
}

}  // namespace
