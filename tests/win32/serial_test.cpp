// The serial channel on two COM ports that the test script maps to the two
// ends of a pty pair.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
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

// Wine reports the carrier of a pty as off, the case of a line without DCD:
// a large send still arrives whole at a reader that starts late.
TEST(WinSerial, ALargeSendArrivesWholeWhateverTheCarrierSays) {
    TSerial a, b;
    if (!name_port(a, "COMLINK_TEST_COM_A") || !name_port(b, "COMLINK_TEST_COM_B"))
        GTEST_SKIP() << "no COM ports mapped";
    ASSERT_EQ(a.Initialize(), 1);
    ASSERT_EQ(b.Initialize(), 1);
    bytes out(60000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(i * 7 + i / 251);
    bytes got;
    std::thread reader([&] {
        Sleep(100);  // the sender finds the line full first
        unsigned char buf[4096];
        for (DWORD start = GetTickCount();
             got.size() < out.size() && GetTickCount() - start < 20000;) {
            unsigned short k = b.BytesReady() ? b.ReadBytes(buf, sizeof buf) : 0;
            if (k == 0) Sleep(1);
            got.insert(got.end(), buf, buf + k);
        }
    });
    a.SendBytes(out.data(), static_cast<unsigned short>(out.size()));
    reader.join();
    EXPECT_EQ(got.size(), out.size());
    EXPECT_TRUE(got == out);
}

// Initialize always sets output flow control by CTS; SetParameters
// keeps the flow control the port has by then, so that a new rate does not
// turn back on what was turned off.
TEST(WinSerial, SetParametersKeepsTheFlowControlThePortHas) {
    TSerial a;
    if (!name_port(a, "COMLINK_TEST_COM_A")) GTEST_SKIP() << "no COM ports mapped";
    ASSERT_EQ(a.Initialize(), 1);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(a.PortHandle, &dcb));
    EXPECT_TRUE(dcb.fOutxCtsFlow);
    dcb.fOutxCtsFlow = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(SetCommState(a.PortHandle, &dcb));
    for (unsigned baud : {9600u, 57600u}) {
        a.SetParameters(baud, 8, 'N', 1);
        DCB got{};
        got.DCBlength = sizeof got;
        ASSERT_TRUE(GetCommState(a.PortHandle, &got));
        EXPECT_FALSE(got.fOutxCtsFlow) << baud;
        EXPECT_EQ(got.BaudRate, baud);
    }
}

TEST(WinSerial, AFileOrNulIsNoPortAndIsLeftUntouched) {
    char path[MAX_PATH];
    std::snprintf(path, sizeof path, "comlink-serial-%lu.txt", GetCurrentProcessId());
    FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("header\n", f);
    std::fclose(f);
    for (const char* name : {static_cast<const char*>(path), "NUL"}) {
        TSerial s;
        std::snprintf(s.PortName, sizeof s.PortName, "%s", name);
        EXPECT_EQ(s.Initialize(), 0) << name;
        EXPECT_EQ(s.PortHandle, INVALID_HANDLE_VALUE) << name;
        unsigned char b[3] = {1, 2, 3};
        s.SendBytes(b, 3);
    }
    // Nothing holds the file open (share mode 0 would refuse this open) and
    // nothing was written to it.
    HANDLE h = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(h, nullptr), 7u);
    CloseHandle(h);
    DeleteFileA(path);
}

TEST(WinSerial, ANameThatIsNoPortFails) {
    TSerial s;
    std::snprintf(s.PortName, sizeof s.PortName, "COM77");
    EXPECT_EQ(s.Initialize(), 0);
    EXPECT_EQ(s.PortHandle, INVALID_HANDLE_VALUE);
}

}  // namespace
