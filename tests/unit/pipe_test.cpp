/*
 * Drives TPipe against a scripted pair of pipe ends, so that short, empty, failed and broken
 * writes happen on demand. The fake is one shared object: a test resets it, queues results in
 * reads, writes and peeks, works the pipe, and then checks what the fake logged. Sends repeat
 * until all bytes are written or Abort is raised, and buffered bytes pass through a queue of 128
 * that a flush empties. The reset has to come before a pipe is opened, because the handle numbers
 * and the logs start over there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "../fakes/ends_fake.h"
#include "comlink.h"

namespace {

using bytes = std::vector<unsigned char>;
using fake::h;
namespace ends = comlink::ends;

fake::pipe_ends& io() { return fake::pipe_ends::get(); }
// Abort can be set by another thread while a send is running, hence the atomic store. Relaxed
// order is enough, as no other data is handed over with it.
void store_abort(TCom& c, unsigned short v) { __atomic_store_n(&c.Abort, v, __ATOMIC_RELAXED); }

// The values count up from 0 and start over after 255, so a lost, repeated or swapped byte shows
// up in a comparison.
bytes iota_bytes(std::size_t n) {
    bytes v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(PipeNew, IsClosedAndDestroyingItClosesNothing) {
    io().reset();
    {
        TPipe p;
        unsigned char b[4];
        EXPECT_EQ(p.ReadHandle, ends::kNone);
        EXPECT_EQ(p.PeerWriteHandle, ends::kNone);
        // With a read end, BytesReady() rewrites Abort from the outcome of its peek. Without one
        // it must return before that step and leave the flag alone.
        store_abort(p, 1);
        EXPECT_EQ(p.BytesReady(), 0);
        EXPECT_EQ(p.Abort, 1);  // untouched without a read end
        store_abort(p, 0);
        EXPECT_EQ(p.ReadByte(), 0);
        EXPECT_EQ(p.ReadBytes(b, 4), 0);
        EXPECT_EQ(p.Carrier(), 1);
        // With no write end a send has to return at once; retrying as it does on an open pipe
        // would never end.
        p.SendBytes(b, 4);
        p.SendByte(1);
    }
    EXPECT_TRUE(io().write_sizes.empty());
    EXPECT_TRUE(io().closed.empty());
}

TEST(PipeInitialize, CreatesBothPipesKeepingOneEndOfEach) {
    io().reset();
    TPipe p;
    ASSERT_EQ(p.Initialize(), 1);
    // The fake numbers handles from 10 in the order they are created, read end before write end.
    // So 10 and 11 are the first pipe and 12 and 13 the second; this side uses 10 and 13 and the
    // peer gets 11 and 12.
    EXPECT_EQ(p.ReadHandle, h(10));
    EXPECT_EQ(p.PeerWriteHandle, h(11));
    EXPECT_EQ(p.PeerReadHandle, h(12));
    EXPECT_EQ(p.WriteHandle, h(13));
    EXPECT_EQ(io().created, (std::vector<ends::mine>{ends::mine::read_end, ends::mine::write_end}));
}

TEST(PipeInitialize, AFailedCreationLeavesTheDocumentedHalves) {
    io().reset();
    // The number of creations that succeed before the fake refuses one.
    io().creates_ok = 0;
    {
        TPipe p;
        EXPECT_EQ(p.Initialize(), 0);
        EXPECT_EQ(io().created.size(), 1u);  // the second is not attempted
        EXPECT_EQ(p.ReadHandle, ends::kNone);
    }
    io().reset();
    // Now the second creation fails. The first pipe stays open after the 0 result, and with no
    // write end a send does nothing.
    io().creates_ok = 1;
    TPipe p;
    EXPECT_EQ(p.Initialize(), 0);
    EXPECT_EQ(p.ReadHandle, h(10));
    EXPECT_EQ(p.PeerWriteHandle, h(11));
    EXPECT_EQ(p.WriteHandle, ends::kNone);
    p.SendByte(1);
    EXPECT_TRUE(io().write_sizes.empty());
}

TEST(PipeDestructor, ClosesEveryOpenHandleInOrder) {
    io().reset();
    {
        TPipe p;
        ASSERT_EQ(p.Initialize(), 1);
        // Leaves a byte in the queue, so that the empty write log below shows that destruction
        // does not flush.
        p.BufferByte(1);
    }
    // This side's read and write ends go first, then the peer's read and write ends.
    EXPECT_EQ(io().closed, (std::vector<std::intptr_t>{10, 13, 12, 11}));
    EXPECT_TRUE(io().write_sizes.empty());
    io().reset();
    {
        TPipe p;
        EXPECT_EQ(p.ConnectServer(h(0), ends::kNone), 1);
    }
    EXPECT_EQ(io().closed, std::vector<std::intptr_t>{0});  // 0 is a handle like any other
}

class Pipe : public ::testing::Test {
protected:
    void SetUp() override {
        io().reset();
        ASSERT_EQ(p.ConnectServer(h(3), h(4)), 1);
    }
    TPipe p;
};

TEST_F(Pipe, BytesReadyPeeksAndRewritesAbort) {
    // One entry per BytesReady(): 5 gives 1 and clears the Abort set by hand, 0 gives 0, -1 fails
    // and raises Abort, and 2 clears it again.
    io().peeks = {5, 0, -1, 2};
    store_abort(p, 1);
    EXPECT_EQ(p.BytesReady(), 1);
    EXPECT_EQ(p.Abort, 0);
    EXPECT_EQ(p.BytesReady(), 0);
    EXPECT_EQ(p.Abort, 0);
    EXPECT_EQ(p.BytesReady(), 0);  // the peek failed
    EXPECT_EQ(p.Abort, 1);
    // While Abort is up, neither the direct sends nor the buffered one may write or queue a byte.
    unsigned char b[1] = {9};
    p.SendBytes(b, 1);
    p.BufferBytes(b, 1);
    p.SendByte(1);
    EXPECT_TRUE(io().write_sizes.empty());
    EXPECT_EQ(p.OutboundCount, 0);
    io().reads = {{'r'}};
    EXPECT_EQ(p.ReadByte(), 'r');  // reads go on while aborted
    EXPECT_EQ(p.BytesReady(), 1);
    EXPECT_EQ(p.Abort, 0);
}

TEST_F(Pipe, ReadsDeliverWhatOneReadBringsAndZeroOnFailure) {
    // One entry is what one read brings: ten bytes are asked for, three come, and no second read
    // fills up the rest. When the entries run out the result is 0, which from ReadByte() looks the
    // same as a zero byte.
    io().reads = {{1, 2, 3}, {4}};
    unsigned char b[10];
    EXPECT_EQ(p.ReadBytes(b, 10), 3);
    EXPECT_EQ(p.ReadByte(), 4);
    EXPECT_EQ(p.ReadByte(), 0);
    EXPECT_EQ(p.ReadBytes(b, 10), 0);
}

TEST_F(Pipe, SendsRetryShortAndFailedWritesUntilAllIsWritten) {
    bytes data = iota_bytes(10);
    // The first write takes 3 of 10, two take nothing, the fourth takes 4 of 7, and the last 3 go
    // in full once the script is empty. Each of the four writes that fell short is followed by one
    // wait.
    io().writes = {3, 0, 0, 4};
    p.SendBytes(data.data(), 10);
    EXPECT_EQ(io().written, data);
    EXPECT_EQ(io().write_sizes, (std::vector<std::size_t>{10, 7, 7, 7, 3}));
    EXPECT_EQ(io().waits, 4);
    io().writes = {0};
    p.SendByte(0xAB);
    EXPECT_EQ(io().written.back(), 0xAB);
}

// A descriptor whose writes fail reads as writable all along: a wait for
// room would return at once, so the retry pauses instead of waiting.
TEST_F(Pipe, AFailedWriteIsTriedAgainAfterAPauseNotAWaitForRoom) {
    bytes data = iota_bytes(10);
    // After 3 of 10 the two failures and the 0 leave 7 to send, and the 2 leaves 5. Abort stays 0,
    // since a plain failure does not count as a broken pipe.
    io().writes = {3, ends::kFailed, ends::kFailed, 0, 2};
    p.SendBytes(data.data(), 10);
    EXPECT_EQ(io().written, data);
    EXPECT_EQ(io().write_sizes, (std::vector<std::size_t>{10, 7, 7, 7, 7, 5}));
    EXPECT_EQ(io().waits, 3);  // after the short and the empty writes only
    EXPECT_EQ(p.Abort, 0);
}

TEST_F(Pipe, SendBytesOfZeroMakesOneEmptyWrite) {
    unsigned char b = 0;
    // A direct send of nothing still reaches the end as one write of size 0, while a flush looks
    // at the count first and skips an empty queue.
    p.SendBytes(&b, 0);
    EXPECT_EQ(io().write_sizes, std::vector<std::size_t>{0});
    p.UnbufferBytes();
    EXPECT_EQ(io().write_sizes.size(), 1u);  // nothing queued: no write
}

TEST_F(Pipe, BufferBytesFlushesEvery128Bytes) {
    bytes data = iota_bytes(300);
    p.BufferBytes(data.data(), 300);
    // 300 bytes fill the queue twice, and the 44 left over stay until the explicit flush.
    EXPECT_EQ(io().write_sizes, (std::vector<std::size_t>{128, 128}));
    EXPECT_EQ(p.OutboundCount, 44);
    p.UnbufferBytes();
    EXPECT_EQ(io().written, data);
}

TEST_F(Pipe, AFlushEndedByAbortKeepsExactlyTheUnsentBytes) {
    bytes data = iota_bytes(100);
    p.BufferBytes(data.data(), 100);
    io().writes = {25};
    // Abort goes up during the write that takes 25, so the flush ends there. The other 75 must
    // move to the front of the buffer, for the byte added later to land right behind them.
    io().on_write = [&] { store_abort(p, 1); };
    p.UnbufferBytes();
    ASSERT_EQ(p.OutboundCount, 75);
    EXPECT_TRUE(std::equal(data.begin() + 25, data.end(), p.OutboundBuffer));
    io().on_write = nullptr;
    store_abort(p, 0);
    p.BufferByte(0xEE);
    p.UnbufferBytes();
    data.push_back(0xEE);
    EXPECT_EQ(io().written, data);
}

TEST_F(Pipe, ABrokenPipeEndsTheSendsAndRaisesAbort) {
    bytes data = iota_bytes(100);
    p.BufferBytes(data.data(), 100);
    // Unlike a failed write, a broken one is not tried again: the pipe raises Abort itself and
    // keeps the 60 bytes that were not taken.
    io().writes = {40, ends::kBroken};
    p.UnbufferBytes();
    EXPECT_EQ(p.Abort, 1);
    ASSERT_EQ(p.OutboundCount, 60);
    EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), p.OutboundBuffer));

    for (int direct = 0; direct < 2; ++direct) {
        // Abort must be cleared for each round, or the send would return without writing and the
        // check below would hold for the wrong reason.
        store_abort(p, 0);
        io().writes = {ends::kBroken};
        if (direct)
            p.SendByte(1);
        else
            p.SendBytes(data.data(), 10);
        EXPECT_EQ(p.Abort, 1);
    }
}

TEST_F(Pipe, ClearOutboundDropsTheQueueWithoutWriting) {
    p.BufferByte(1);
    p.ClearOutbound();
    p.ClearInbound();
    EXPECT_EQ(p.OutboundCount, 0);
    EXPECT_TRUE(io().write_sizes.empty());
}

TEST(PipeNotOpen, TheQueueNeverHoldsMoreThan128) {
    io().reset();
    TPipe p;
    bytes data = iota_bytes(200);
    // With no write end nothing can drain the queue, so BufferBytes() waits at the 129th byte
    // until this thread raises Abort. The other 72 bytes are never stored.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        store_abort(p, 1);
    });
    p.BufferBytes(data.data(), 200);
    t.join();
    EXPECT_EQ(p.OutboundCount, 128);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 128, p.OutboundBuffer));
}

}  // namespace
