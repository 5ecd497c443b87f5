// The console channel's key reading and output stream over a fake console.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../fakes/console_fake.h"
#include "comlink.h"

namespace {

using bytes = std::vector<unsigned char>;
using fake::key;
namespace kb = comlink::keyboard;

// Both fixtures work on this one console, so what a test leaves in it meets the next test unless
// SetUp clears it.
fake::console& con() { return fake::console::get(); }

class Stdio : public ::testing::Test {
protected:
    void SetUp() override {
        // This reset must come before the drain: without a console ReadByte gives 255 at once, so
        // a missing console left by an earlier test would keep the loop in drain_pending from ever
        // seeing its 'z'.
        con().reset();
        drain_pending();
        // The drain's own reads are counted and logged by the fake too; this second reset lets
        // tests such as the one expecting reads == 1 count from zero.
        con().reset();
    }
    // The key state is process-wide: finish any pair a test left pending.
    void drain_pending() {
        // The 'z' is an end marker. A scan code or repeats still held from an earlier key come out
        // ahead of it and are thrown away.
        con().events.push_back(key('z', 0x2C));
        while (io.ReadByte() != 'z') {
        }
    }
    std::vector<int> read(int n) {
        std::vector<int> v;
        for (int i = 0; i < n; ++i) v.push_back(io.ReadByte());
        return v;
    }
    TStdio io;
};

TEST_F(Stdio, OrdinaryKeysGiveTheirCharacterAndOthersAPair) {
    // A key with a character gives one byte, unless its fourth argument is true: then it gives 0
    // and the scan code. So these five keys make 1 + 2 + 1 + 2 + 2 = 8 bytes, and the seven reads
    // stop in the middle of the last pair.
    con().events = {key('a', 0x1E), key(0, 0x3B), key(13, 0x1C), key(13, 0x1C, 1, true),
                    key('/', 0x35, 1, true)};
    EXPECT_EQ(read(7), (std::vector<int>{'a', 0, 0x3B, 13, 0, 0x1C, 0}));
    EXPECT_EQ(io.ReadByte(), 0x35);
}

TEST_F(Stdio, RepeatCountsDeliverTheKeyAgainFromOneRead) {
    // Three 'x' come from one console read. For the second key the whole pair repeats, 0 0x48 0
    // 0x48, not just the scan code.
    con().events = {key('x', 0x2D, 3), key(0, 0x48, 2, true)};
    EXPECT_EQ(read(3), (std::vector<int>{'x', 'x', 'x'}));
    EXPECT_EQ(con().reads, 1);
    EXPECT_EQ(read(4), (std::vector<int>{0, 0x48, 0, 0x48}));
    EXPECT_EQ(con().reads, 2);
    con().events = {key('q', 0x10, 0)};  // a repeat count of 0 counts once
    con().events.push_back(key('r', 0x13));
    EXPECT_EQ(read(2), (std::vector<int>{'q', 'r'}));
}

TEST_F(Stdio, ReleasesModifierKeysAndOtherEventsAreSkipped) {
    kb::event mouse{2, true, 1, 0, 0, 0, 0};
    con().events = {key(0, 0x2A, 1, false, 0x10), key(0, 0x2A, 1, false, 0x10, false)};
    // Testing for input also removes the events it skips, which is why the queue is empty after
    // it.
    EXPECT_EQ(io.BytesReady(), 0);
    EXPECT_TRUE(con().events.empty());
    con().events = {key(0, 0x2A, 1, false, 0x10), mouse, key('A', 0x1E),
                    key('A', 0x1E, 1, false, 0x41, false), key(0, 0x1D, 1, false, 0x11)};
    EXPECT_EQ(io.BytesReady(), 1);
    EXPECT_EQ(con().events.size(), 3u);  // the key press stays queued
    EXPECT_EQ(io.ReadByte(), 'A');
    EXPECT_EQ(io.BytesReady(), 0);
}

TEST_F(Stdio, ThePendingScanCodeIsNotSeenByBytesReadyButComesFirst) {
    con().events = {key(0, 0x48, 1, true)};
    // Half of the pair is now out. The 0x48 is held outside the event queue, so BytesReady, which
    // looks at the queue, answers 0.
    EXPECT_EQ(io.ReadByte(), 0);
    EXPECT_EQ(io.BytesReady(), 0);
    EXPECT_EQ(io.ReadByte(), 0x48);

    con().events = {key(0, 0x50, 1, true)};
    unsigned char buf[5];
    // One waiting key yields one byte here, even though it makes a pair. The 0x50 stays behind and
    // goes ahead of 'k' in the next call.
    EXPECT_EQ(io.ReadBytes(buf, 5), 1);
    EXPECT_EQ(buf[0], 0);
    con().events = {key('k', 0x25)};
    EXPECT_EQ(io.ReadBytes(buf, 5), 2);
    EXPECT_EQ(bytes(buf, buf + 2), (bytes{0x50, 'k'}));
}

TEST_F(Stdio, ReadBytesTakesOnlyWaitingKeys) {
    unsigned char buf[5];
    EXPECT_EQ(io.ReadBytes(buf, 5), 0);
    con().events = {key('a', 0), key('b', 0), key('c', 0)};
    EXPECT_EQ(io.ReadBytes(buf, 0), 0);
    EXPECT_EQ(con().events.size(), 3u);
    EXPECT_EQ(io.ReadBytes(buf, 2), 2);
    // ClearInbound leaves waiting keys alone: 'c' is still there afterwards.
    io.ClearInbound();
    EXPECT_EQ(io.BytesReady(), 1);
}

TEST_F(Stdio, TheReadRunsInModeZeroAndRestoresTheMode) {
    // A mode other than 0 shows that the old value is put back, and not just left at 0.
    con().mode = 7;
    con().events = {key(3, 0x2E)};
    EXPECT_EQ(io.ReadByte(), 3);
    EXPECT_EQ(con().modes_set, (std::vector<std::uint32_t>{0, 7}));
}

TEST_F(Stdio, AFailedReadGives255AndKeepsThePendingState) {
    con().failed_reads = 1;
    EXPECT_EQ(io.ReadByte(), 255);
    con().events = {key('a', 0x1E, 2)};
    EXPECT_EQ(read(2), (std::vector<int>{'a', 'a'}));
}

TEST_F(Stdio, WithoutAConsoleEverythingAnswersAtOnce) {
    con().has_console = false;
    unsigned char buf[5];
    EXPECT_EQ(io.BytesReady(), 0);
    EXPECT_EQ(io.ReadBytes(buf, 5), 0);
    EXPECT_EQ(io.ReadByte(), 255);
    EXPECT_EQ(io.Initialize(), 1);
    EXPECT_EQ(io.Carrier(), 1);
}

// A program that holds a TCom* reads Abort and OutboundCount whatever the
// transport: they start at 0 here too, whatever the memory held before.
TEST(StdioMembers, AbortAndOutboundCountStartAtZero) {
    // Memory filled with 0xBE makes a member that the constructor forgets read as nonzero. Fresh
    // memory might hold 0 by chance and hide it.
    alignas(TStdio) unsigned char mem[sizeof(TStdio)];
    std::memset(mem, 0xBE, sizeof mem);
    TStdio* io = new (mem) TStdio;
    EXPECT_EQ(io->Abort, 0);
    EXPECT_EQ(io->OutboundCount, 0);
    EXPECT_EQ(io->InboundCount, 0);
    io->~TStdio();
}

TEST_F(Stdio, TwoObjectsShareTheKeyboard) {
    TStdio other;
    con().events = {key('1', 0), key('2', 0)};
    EXPECT_EQ(other.ReadByte(), '1');
    EXPECT_EQ(io.ReadByte(), '2');
}

// Output. The stream is process-wide; each test ends with a flush.
class StdioOut : public ::testing::Test {
protected:
    void SetUp() override {
        // The flush comes before the clearing, so that leftover bytes land in the fake's output
        // and are wiped with it.
        io.UnbufferBytes();
        con().out.clear();
        con().out_writes.clear();
    }
    void TearDown() override { io.UnbufferBytes(); }
    std::string out() const { return std::string(con().out.begin(), con().out.end()); }
    TStdio io;
};

TEST_F(StdioOut, LfIsWrittenAsCrLfAndNothingElseChanges) {
    // Only LF grows, so six bytes become eight. A lone CR gets no LF added.
    unsigned char data[] = {'a', 10, 13, 0, 0xFF, 10};
    io.SendBytes(data, sizeof data);
    EXPECT_EQ(con().out, (bytes{'a', 13, 10, 13, 0, 0xFF, 13, 10}));
    con().out.clear();
    io.SendByte(10);
    EXPECT_EQ(con().out, (bytes{13, 10}));
}

TEST_F(StdioOut, BufferedBytesWaitForAFlushAndOthersOutputMeetsThemInOrder) {
    TStdio other;
    io.BufferByte('a');
    other.BufferByte('b');
    unsigned char c[] = {'c', 10, 'd'};
    io.BufferBytes(c, 3);  // fully buffered: an LF writes nothing yet
    io.BufferBytes(c, 0);
    EXPECT_TRUE(con().out_writes.empty());
    other.UnbufferBytes();
    EXPECT_EQ(out(), "abc\r\nd");
    EXPECT_EQ(con().out_writes.size(), 1u);
    io.SendBytes(c, 0);  // only flushes
    EXPECT_EQ(con().out_writes.size(), 1u);
}

TEST_F(StdioOut, AFullBufferIsWrittenOnItsOwn) {
    // The lower bound leaves the stream's exact buffer size open; it only asks that most of the
    // bytes go out before the flush.
    std::vector<unsigned char> big(20000, 'x');
    io.BufferBytes(big.data(), 20000);
    EXPECT_GE(con().out.size(), 16000u);
    io.UnbufferBytes();
    EXPECT_EQ(con().out.size(), 20000u);
}

TEST_F(StdioOut, AFlushRepeatsShortWritesAndAFailureDropsOnlyThatFlush) {
    unsigned char d[] = {'1', '2', '3', '4'};
    // The first write takes 1 of 4 bytes and the second 2 of the remaining 3, so the flush offers
    // 4, 3 and 1.
    con().out_results = {1, 2};
    io.SendBytes(d, 4);
    EXPECT_EQ(out(), "1234");
    EXPECT_EQ(con().out_writes, (std::vector<std::size_t>{4, 3, 1}));
    con().out.clear();
    // After the failure the four bytes are gone: the next send delivers "12" alone, with nothing
    // old in front.
    con().out_results = {-1};
    io.SendBytes(d, 4);
    EXPECT_TRUE(con().out.empty());
    io.SendBytes(d, 2);
    EXPECT_EQ(out(), "12");
}

}  // namespace
