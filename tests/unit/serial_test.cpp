/*
 * Drives TSerial against a fake port, so no hardware is needed. A test first scripts the fake
 * (what reads give, how much writes take, whether the carrier is up), then calls the channel, then
 * compares the calls, waits and bytes that the fake recorded. The fake is one shared object whose
 * state outlasts a test, so it is reset before Initialize, whose own open and line settings are
 * recorded too. Plain tests make their own TSerial to watch it before or across opening, while the
 * fixture hands over one that is already open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../../src/internal/comlink_internal.h"
#include "../fakes/serial_fake.h"
#include "comlink.h"

namespace {

using comlink::port::flow;
using comlink::port::parity;
using comlink::port::stop;
using bytes = std::vector<unsigned char>;

// The store is atomic because one test sets the flag from a second thread while ReadByte waits on
// it. Relaxed order is enough, as no other data is handed over with the flag.
void store_abort(TCom& c, unsigned short v) { __atomic_store_n(&c.Abort, v, __ATOMIC_RELAXED); }

fake::serial_port& port() { return fake::serial_port::get(); }

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        port().reset();
        // This leaves one entry in port().lines, which a test that counts line settings must clear
        // or allow for.
        ASSERT_EQ(ch.Initialize(), 1);
    }
    TSerial ch;
};

TEST(SerialNew, HasTheDefaultSettingsAndAnswersZeroWithoutPlatformCalls) {
    port().reset();
    TSerial s;
    EXPECT_STREQ(s.PortName, "COM2");
    EXPECT_EQ(s.Baud, 19200u);
    EXPECT_EQ(s.DataBits, 8);
    EXPECT_EQ(s.StopBits, 1);
    EXPECT_EQ(s.Parity, 'N');
    EXPECT_EQ(s.PortHandle, comlink::port::kNoPort);
    unsigned char buf[4];
    EXPECT_EQ(s.BytesReady(), 0);
    EXPECT_EQ(s.Carrier(), 0);
    EXPECT_EQ(s.ReadByte(), 0);
    EXPECT_EQ(s.ReadBytes(buf, 4), 0);
    s.SendBytes(buf, 4);
    s.SetDTR(1);
    s.SetParameters(9600, 7, 'E', 2);
    s.ClearInbound();
    s.ClearOutbound();
    // One sum covers four counters: a single call of any of these kinds would make it nonzero.
    EXPECT_EQ(port().read_calls + port().carrier_calls + port().purged_in + port().purged_out, 0);
    EXPECT_TRUE(port().write_sizes.empty());
    EXPECT_TRUE(port().dtr.empty());
    EXPECT_TRUE(port().lines.empty());
}

TEST(SerialInitialize, AppliesImmediateReadsThenTheMembersSettings) {
    port().reset();
    TSerial s;
    std::strcpy(s.PortName, "/dev/ttyUSB3");
    s.Baud = 57600;
    s.DataBits = 7;
    s.Parity = 'E';
    s.StopBits = 2;
    ASSERT_EQ(s.Initialize(), 1);
    ASSERT_EQ(port().opened.size(), 1u);
    EXPECT_STREQ(port().opened[0], "/dev/ttyUSB3");
    EXPECT_EQ(port().immediate, 1);
    ASSERT_EQ(port().lines.size(), 1u);
    EXPECT_EQ(port().lines[0].baud, 57600u);
    EXPECT_EQ(port().lines[0].data_bits, 7);
    EXPECT_EQ(port().lines[0].par, parity::even);
    EXPECT_EQ(port().lines[0].stop_bits, stop::two);
}

// A failed open applies no line settings and leaves the handle at kNoPort, so the same object can
// simply be initialized again.
TEST(SerialInitialize, FailsOnAnUnopenablePortAndCanSucceedLater) {
    port().reset();
    port().open_ok = false;
    TSerial s;
    EXPECT_EQ(s.Initialize(), 0);
    EXPECT_EQ(s.PortHandle, comlink::port::kNoPort);
    EXPECT_TRUE(port().lines.empty());
    port().open_ok = true;
    EXPECT_EQ(s.Initialize(), 1);
}

TEST(SerialInitialize, RefusesANameWithoutTerminatorAndNeverReadsPastIt) {
    port().reset();
    TSerial s;
    // Fills the whole array, so no terminating zero is left. Initialize has to notice that within
    // the array's bounds and return 0 before any open reaches the port.
    std::memset(s.PortName, 'A', sizeof s.PortName);
    EXPECT_EQ(s.Initialize(), 0);
    EXPECT_TRUE(port().opened.empty());
}

TEST(SerialInitialize, OpeningAgainReleasesThePortHeldSoFar) {
    port().reset();
    TSerial s;
    ASSERT_EQ(s.Initialize(), 1);
    ASSERT_EQ(s.Initialize(), 1);
    // Counted while s is still alive, so the one close comes from the second Initialize and not
    // from the destructor.
    EXPECT_EQ(port().closes, 1);
    EXPECT_EQ(port().opened.size(), 2u);
}

TEST_F(Serial, SetParametersMapsTheArgumentsAndLeavesTheMembers) {
    struct Case {
        unsigned char letter;
        unsigned short stop_bits;
        unsigned short data_bits;
        parity par;
        stop st;
        unsigned char size;
    };
    // Only the capitals N, E, O and M choose a parity here; 'S' and the small letters keep the one
    // in force. Stop bits other than 1 and 2 are kept in the same way. Of the data bits just the
    // low byte counts: 0x108 arrives as 8.
    const Case cases[] = {
        {'N', 1, 8, parity::none, stop::one, 8},     {'E', 2, 7, parity::even, stop::two, 7},
        {'O', 0, 6, parity::odd, stop::keep, 6},     {'M', 3, 5, parity::mark, stop::keep, 5},
        {'e', 1, 8, parity::keep, stop::one, 8},     {'S', 1, 8, parity::keep, stop::one, 8},
        {'n', 1, 0x108, parity::keep, stop::one, 8},
    };
    for (const Case& c : cases) {
        // Drops the entry made by Initialize or by the case before, so that lines[0] belongs to
        // this call.
        port().lines.clear();
        ch.SetParameters(1234567, c.data_bits, c.letter, c.stop_bits);
        ASSERT_EQ(port().lines.size(), 1u) << c.letter;
        EXPECT_EQ(port().lines[0].baud, 1234567u);
        EXPECT_EQ(port().lines[0].par, c.par) << c.letter;
        EXPECT_EQ(port().lines[0].stop_bits, c.st) << c.stop_bits;
        EXPECT_EQ(port().lines[0].data_bits, c.size) << c.data_bits;
    }
    // The port was given 1234567, yet the members still hold what Initialize used.
    EXPECT_EQ(ch.Baud, 19200u);
    EXPECT_EQ(ch.Parity, 'N');
}

// Opening always sets output flow control by CTS; SetParameters keeps whatever flow control the
// port has by then, so that a new rate never turns on again what was turned off.
TEST(SerialFlow, InitializeSetsCtsFlowAndSetParametersKeepsTheFlowAsItIs) {
    port().reset();
    TSerial s;
    ASSERT_EQ(s.Initialize(), 1);
    s.SetParameters(9600, 8, 'N', 1);
    // Entry 0 comes from Initialize, entry 1 from SetParameters.
    ASSERT_EQ(port().lines.size(), 2u);
    EXPECT_EQ(port().lines[0].out, flow::rtscts);
    EXPECT_EQ(port().lines[0].in, flow::none);
    EXPECT_EQ(port().lines[1].out, flow::keep);
    EXPECT_EQ(port().lines[1].in, flow::keep);
    // Both raise DTR and RTS.
    EXPECT_EQ(port().raised, (std::vector<bool>{true, true}));
}

// A change through the internal header applies what it names, leaves DTR
// and RTS alone, and keeps the rate in force (here a driver's rounding of
// it) in Baud, where SetParameters leaves the member as it was.
TEST(SerialLineChange, KeepsTheRateInForceInBaudAndLeavesTheModemOutputs) {
    namespace sl = comlink::serial_line;
    struct Case {
        std::uint32_t asked, taken, in_force;
    };
    // A taken of 0 has the fake use the rate as asked. In the second case the driver turns 250001
    // into 250000, and Baud must follow the driver. In the third a rate of 0 asks for no change,
    // so the default 19200 stays.
    const Case cases[] = {{115200, 0, 115200}, {250001, 250000, 250000}, {0, 0, 19200}};
    for (const Case& c : cases) {
        port().reset();
        port().rate_taken = c.taken;
        TSerial s;
        ASSERT_EQ(s.Initialize(), 1);
        sl::settings want{c.asked, 7, parity::even, stop::two, flow::none, flow::none};
        sl::settings now{};
        ASSERT_TRUE(sl::change(s, want, now)) << c.asked;
        EXPECT_EQ(now.baud, c.in_force) << c.asked;
        EXPECT_EQ(s.Baud, c.in_force) << c.asked;
        EXPECT_EQ(now.data_bits, 7);
        EXPECT_EQ(now.out, flow::none);
        // The first entry is from Initialize, which raises DTR and RTS; the second is from the
        // change, which must not.
        ASSERT_EQ(port().raised.size(), 2u);
        EXPECT_FALSE(port().raised[1]) << c.asked;
        sl::settings read{};
        ASSERT_TRUE(sl::current(s, read));
        EXPECT_EQ(read.baud, c.in_force);
    }
}

TEST(SerialLineChange, ChangesNothingOnAPortNotOpenOrNotReadable) {
    namespace sl = comlink::serial_line;
    port().reset();
    TSerial s;
    sl::settings want{57600, 8, parity::none, stop::one, flow::none, flow::none};
    sl::settings now{};
    EXPECT_FALSE(sl::change(s, want, now));
    EXPECT_FALSE(sl::current(s, now));
    EXPECT_TRUE(port().lines.empty());
    ASSERT_EQ(s.Initialize(), 1);
    // The port is open by now, so this failure comes from the unreadable line alone. Baud must
    // stay at 19200 rather than take the 57600 asked for.
    port().line_readable = false;
    EXPECT_FALSE(sl::change(s, want, now));
    EXPECT_EQ(s.Baud, 19200u);
}

TEST_F(Serial, OnlyLevelOneRaisesDtrAndRts) {
    // The level is compared with 1, not tested for nonzero: 2 and 0xFFFF lower the outputs just as
    // 0 does.
    for (unsigned short level : {1, 0, 2, 0xFFFF}) {
        ch.SetDTR(level);
        ch.SetRTS(level);
    }
    EXPECT_EQ(port().dtr, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(port().rts, port().dtr);
}

TEST_F(Serial, BytesReadyReadsOnlyWhenNothingIsBuffered) {
    // Each inner list is the result of one read, and an empty one is a read that found nothing.
    // BytesReady answers 1 or 0, not a count: with three bytes buffered it still says 1.
    port().reads = {{}, {1, 2, 3}};
    EXPECT_EQ(ch.BytesReady(), 0);
    EXPECT_EQ(port().read_calls, 1);
    EXPECT_EQ(ch.BytesReady(), 1);
    EXPECT_EQ(port().read_calls, 2);
    EXPECT_EQ(ch.BytesReady(), 1);
    EXPECT_EQ(ch.ReadByte(), 1);
    EXPECT_EQ(port().read_calls, 2);
    EXPECT_EQ(ch.InboundCount, 2);
}

TEST_F(Serial, ReadBytesDeliversAtMostOneBatch) {
    // The first call asks for 10 but stops at the batch of 4. The second reads the batch of 5,
    // hands out 2 and keeps 3. The last asks for 10 and gets those 3 from the buffer without
    // another read, so two reads serve all four calls.
    port().reads = {{1, 2, 3, 4}, {5, 6, 7, 8, 9}};
    unsigned char buf[10];
    EXPECT_EQ(ch.ReadBytes(buf, 10), 4);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{1, 2, 3, 4}));
    EXPECT_EQ(ch.ReadBytes(buf, 2), 2);
    EXPECT_EQ(bytes(buf, buf + 2), (bytes{5, 6}));
    EXPECT_EQ(ch.InboundCount, 3);
    EXPECT_EQ(ch.ReadBytes(buf, 0), 0);
    EXPECT_EQ(ch.ReadBytes(buf, 10), 3);
    EXPECT_EQ(port().read_calls, 2);
}

TEST_F(Serial, ReadByteWaitsBetweenEmptyReads) {
    port().reads = {{}, {}, {}, {42}};
    EXPECT_EQ(ch.ReadByte(), 42);
    EXPECT_EQ(port().read_calls, 4);
    // One wait follows each of the three empty reads; the read that brings 42 needs none.
    EXPECT_EQ(port().waits, 3);
}

TEST_F(Serial, AbortFromAnotherThreadEndsTheReceiveWait) {
    std::thread t([&] {
        // The delay lets ReadByte get into its wait first. Should the store win the race, the
        // result is the same, since no input is scripted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        store_abort(ch, 1);
    });
    EXPECT_EQ(ch.ReadByte(), 0);
    // Joined before the port is scripted again; Abort stays 1 for the second half.
    t.join();
    EXPECT_EQ(ch.InboundCount, 0);
    // With Abort already set a wait still makes its one read.
    port().reads = {{9}};
    unsigned char b;
    EXPECT_EQ(ch.ReadBytes(&b, 1), 1);
    EXPECT_EQ(b, 9);
}

TEST_F(Serial, AbortStopsSendsAndCarrierButNotBytesReady) {
    store_abort(ch, 1);
    unsigned char b[2] = {1, 2};
    ch.SendByte(1);
    ch.SendBytes(b, 2);
    ch.BufferByte(3);
    ch.UnbufferBytes();
    EXPECT_TRUE(port().write_sizes.empty());
    EXPECT_EQ(ch.Carrier(), 0);
    // With Abort set, Carrier answers 0 without asking the port.
    EXPECT_EQ(port().carrier_calls, 0);
    port().reads = {{5}};
    EXPECT_EQ(ch.BytesReady(), 1);
}

TEST_F(Serial, ShortWritesAreRetriedWhileTheCarrierIsUp) {
    bytes data{1, 2, 3, 4, 5, 6};
    // Each limit is what one write takes; once the list runs out, a write takes everything. So 6
    // bytes are offered and 2 taken, 4 offered and none taken, 4 offered and 3 taken, then the
    // last 1 goes: three short writes, three waits.
    port().write_limits = {2, 0, 3};
    ch.SendBytes(data.data(), 6);
    EXPECT_EQ(port().written, data);
    EXPECT_EQ(port().write_sizes, (std::vector<std::size_t>{6, 4, 4, 1}));
    EXPECT_EQ(port().waits, 3);

    port().write_limits = {0, 0};
    ch.SendByte(7);
    EXPECT_EQ(port().written.back(), 7);
}

TEST_F(Serial, AFullDriverIsWaitedOnWhateverTheCarrierSays) {
    // Short and empty writes only mean that the driver has no room yet: every
    // byte goes out, with a wait for room after each, carrier or not.
    port().carrier = false;
    bytes data{1, 2, 3, 4, 5};
    // Of five bytes the writes take 1, 0, 0 and 2, then the remaining 2. The four short writes
    // make four waits.
    port().write_limits = {1, 0, 0, 2};
    ch.SendBytes(data.data(), 5);
    EXPECT_EQ(port().written, data);
    EXPECT_EQ(port().waits, 4);
    port().write_limits = {0, 0};
    ch.SendByte(9);
    EXPECT_EQ(port().written.back(), 9);
    EXPECT_EQ(port().carrier_calls, 0);
}

TEST_F(Serial, OnlyAFailedWriteMeetsTheCarrierRule) {
    struct Case {
        bool carrier;
        bool direct_byte;
        bytes sent;  // of {1, 2, 3, 4} after writes of 1, then a failure, then all
    };
    // After a failure the carrier decides: if it is up, the unsent rest is tried again; if it is
    // down, the send ends and the rest is dropped. SendByte follows the same rule for its single
    // byte.
    const Case cases[] = {
        {false, false, {1}},
        {true, false, {1, 2, 3, 4}},
        {false, true, {}},
        {true, true, {1}},
    };
    for (const Case& c : cases) {
        // This resets only the fake; ch keeps its open handle and goes on writing through it.
        port().reset();
        port().carrier = c.carrier;
        bytes data{1, 2, 3, 4};
        if (c.direct_byte) {
            port().write_limits = {comlink::kBroken};
            ch.SendByte(1);
        } else {
            port().write_limits = {1, comlink::kBroken};
            ch.SendBytes(data.data(), 4);
        }
        EXPECT_EQ(port().written, c.sent) << c.carrier << c.direct_byte;
        // One failure leads to one question about the carrier; the short write before it asks
        // nothing.
        EXPECT_EQ(port().carrier_calls, 1) << c.carrier << c.direct_byte;
    }
}

TEST_F(Serial, AbortEndsASendOrAFlushThatNeverFindsRoom) {
    bytes data(10, 7);
    for (int flush = 0; flush < 2; ++flush) {
        port().reset();
        // The round before ended by setting Abort, which would stop this one before its first
        // write.
        store_abort(ch, 0);
        port().write_limits = {0};  // the driver never has room
        // Every write adds another limit of 0, so the list never runs out and the driver stays
        // full until the fifth wait sets Abort.
        port().on_write = [] { port().write_limits.push_back(0); };
        port().on_wait = [&] {
            if (port().waits == 5) store_abort(ch, 1);
        };
        if (flush) {
            ch.BufferBytes(data.data(), 10);
            ch.UnbufferBytes();
            // An aborted flush keeps its unsent bytes in the buffer.
            EXPECT_EQ(ch.OutboundCount, 10);
        } else {
            ch.SendBytes(data.data(), 10);
        }
        EXPECT_EQ(port().waits, 5);
        EXPECT_TRUE(port().written.empty());
        ch.ClearOutbound();
    }
    store_abort(ch, 0);
}

TEST_F(Serial, TheFlushGoesOnWhateverTheCarrierSays) {
    port().carrier = false;
    bytes data{1, 2, 3, 4, 5};
    ch.BufferBytes(data.data(), 5);
    port().write_limits = {1, 0, 2};
    ch.UnbufferBytes();
    EXPECT_EQ(port().written, data);
    EXPECT_EQ(ch.OutboundCount, 0);
    // Unlike SendBytes, the flush does ask for the carrier after short writes, but goes on when it
    // is down.
    EXPECT_GE(port().carrier_calls, 3);
}

TEST_F(Serial, SendBytesOfZeroMakesOneEmptyWrite) {
    unsigned char b = 0;
    ch.SendBytes(&b, 0);
    // A length of zero is not skipped: it reaches the port as one write, and nothing is left over
    // to retry.
    EXPECT_EQ(port().write_sizes, std::vector<std::size_t>{0});
}

TEST_F(Serial, ClearsDiscardAndPurge) {
    port().reads = {{1, 2, 3}};
    // Moves the three bytes into the channel's own buffer, so that ClearInbound has a count to
    // bring to zero as well as a driver queue to purge.
    ASSERT_EQ(ch.BytesReady(), 1);
    ch.BufferByte(1);
    ch.ClearInbound();
    ch.ClearOutbound();
    EXPECT_EQ(ch.InboundCount, 0);
    EXPECT_EQ(ch.OutboundCount, 0);
    EXPECT_EQ(port().purged_in, 1);
    EXPECT_EQ(port().purged_out, 1);
}

TEST(SerialNotOpen, ClearsLeaveTheCounts) {
    TSerial s;
    s.InboundCount = 0;
    s.BufferByte(1);
    // Without an open port this returns before touching the buffer, so the byte stays counted.
    s.ClearOutbound();
    EXPECT_EQ(s.OutboundCount, 1);
}

}  // namespace
