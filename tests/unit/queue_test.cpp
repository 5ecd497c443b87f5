// The outbound queue that the queueing transports share, exercised through a
// serial channel whose port takes every write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <type_traits>
#include <vector>

#include "../fakes/serial_fake.h"
#include "comlink.h"

namespace {

// Stops the build if TCom loses its last pure virtual method and could be created on its own.
static_assert(std::is_abstract_v<TCom>, "TCom cannot be instantiated");

// Counts up from first and starts over after 255, so that order and completeness show in one
// comparison.
std::vector<unsigned char> iota_bytes(std::size_t n, unsigned char first = 0) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

void store_abort(TCom& c, unsigned short v) { __atomic_store_n(&c.Abort, v, __ATOMIC_RELAXED); }

class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake port is shared by the tests, so its logs and limits are cleared before the
        // channel opens it.
        port().reset();
        ASSERT_EQ(ch.Initialize(), 1);
    }
    static fake::serial_port& port() { return fake::serial_port::get(); }
    TSerial ch;
};

TEST_F(Queue, The128thByteFlushesAllInOneWrite) {
    auto data = iota_bytes(128);
    // Stops one byte short of a full queue. The flush then has to come from inside the call that
    // stores byte 128, not from the one after it.
    for (int i = 0; i < 127; ++i) ch.BufferByte(data[i]);
    EXPECT_TRUE(port().write_sizes.empty());
    EXPECT_EQ(ch.OutboundCount, 127);
    ch.BufferByte(data[127]);
    EXPECT_EQ(port().write_sizes, std::vector<std::size_t>{128});
    EXPECT_EQ(port().written, data);
    EXPECT_EQ(ch.OutboundCount, 0);
}

TEST_F(Queue, BufferBytesFlushesEachFullQueueAndKeepsTheRest) {
    auto data = iota_bytes(300);
    ch.BufferBytes(data.data(), 300);
    EXPECT_EQ(port().write_sizes, (std::vector<std::size_t>{128, 128}));
    EXPECT_EQ(ch.OutboundCount, 44);
    ch.UnbufferBytes();
    EXPECT_EQ(port().write_sizes.back(), 44u);
    EXPECT_EQ(port().written, data);
    EXPECT_EQ(ch.OutboundCount, 0);
}

TEST_F(Queue, DirectSendOvertakesQueuedBytes) {
    ch.BufferByte('a');
    ch.BufferByte('b');
    // A direct send neither flushes nor joins the queue. Code that mixes the two must call
    // UnbufferBytes() first if the order matters.
    ch.SendByte('z');
    EXPECT_EQ(port().written, std::vector<unsigned char>{'z'});
    EXPECT_EQ(ch.OutboundCount, 2);
    ch.UnbufferBytes();
    EXPECT_EQ(port().written, (std::vector<unsigned char>{'z', 'a', 'b'}));
}

TEST_F(Queue, FlushStoppedByAbortKeepsExactlyTheUnsentBytesInOrder) {
    auto data = iota_bytes(100);
    ch.BufferBytes(data.data(), 100);
    port().write_limits = {30};
    // Abort is raised inside the write that takes 30 bytes. Those 30 must still be counted as
    // sent, or they would go out twice once Abort is cleared.
    port().on_write = [&] { store_abort(ch, 1); };
    ch.UnbufferBytes();
    ASSERT_EQ(ch.OutboundCount, 70);
    EXPECT_TRUE(std::equal(data.begin() + 30, data.end(), ch.OutboundBuffer));

    port().on_write = nullptr;
    store_abort(ch, 0);
    ch.BufferByte(0xEE);
    ch.UnbufferBytes();
    data.push_back(0xEE);
    EXPECT_EQ(port().written, data);
    EXPECT_EQ(ch.OutboundCount, 0);
}

TEST_F(Queue, ADerivedFlushTakesPartThroughVirtualDispatch) {
    // Both buffering calls have to reach the flush through the virtual method, or an override
    // would be passed over. 256 bytes in one call make two flushes, and 128 single bytes make the
    // third.
    struct Counting : TSerial {
        int flushes = 0;
        void UnbufferBytes() override {
            ++flushes;
            TSerial::UnbufferBytes();
        }
    } c;
    ASSERT_EQ(c.Initialize(), 1);
    auto data = iota_bytes(256);
    c.BufferBytes(data.data(), 256);
    EXPECT_EQ(c.flushes, 2);
    for (int i = 0; i < 128; ++i) c.BufferByte(1);
    EXPECT_EQ(c.flushes, 3);
}

TEST(QueueNotOpen, FillsTo128AndAbortEndsTheWaitForRoom) {
    fake::serial_port::get().reset();
    TSerial ch;
    // The port was never opened, so the flush at byte 128 has nowhere to write and the queue stays
    // full.
    for (int i = 0; i < 128; ++i) ch.BufferByte(static_cast<unsigned char>(i));
    EXPECT_EQ(ch.OutboundCount, 128);

    store_abort(ch, 1);
    ch.BufferByte(0xFF);  // returns at once without storing
    auto data = iota_bytes(10);
    ch.BufferBytes(data.data(), 10);
    EXPECT_EQ(ch.OutboundCount, 128);
    // Byte 127 is still in the last slot, so the refused 0xFF did not overwrite it.
    EXPECT_EQ(ch.OutboundBuffer[127], 127);

    // Without Abort the byte waits for room until another thread sets it.
    store_abort(ch, 0);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        store_abort(ch, 1);
    });
    // The clock starts after the thread, which may already be asleep by then; asking for 25 ms
    // instead of 30 allows for that.
    auto start = std::chrono::steady_clock::now();
    ch.BufferByte(0xFF);
    t.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_EQ(ch.OutboundCount, 128);
    EXPECT_TRUE(fake::serial_port::get().write_sizes.empty());
}

TEST(QueueNotOpen, AbortSetBeforeBufferBytesQueuesNothing) {
    // Here the queue is empty and has room, unlike the full one above, so it is Abort alone that
    // keeps the bytes out.
    TSerial ch;
    store_abort(ch, 1);
    unsigned char b[3] = {1, 2, 3};
    ch.BufferBytes(b, 3);
    EXPECT_EQ(ch.OutboundCount, 0);
}

TEST(Lifetime, DestroyingThroughTComClosesThePortAndSendsNothingQueued) {
    fake::serial_port::get().reset();
    TCom* c = new TSerial;
    ASSERT_EQ(static_cast<TSerial*>(c)->Initialize(), 1);
    c->BufferByte('x');
    // Deleting through the base pointer needs TCom's destructor to be virtual; the one close shows
    // that the derived part ran. The queued x is dropped, not flushed.
    delete c;
    EXPECT_EQ(fake::serial_port::get().closes, 1);
    EXPECT_TRUE(fake::serial_port::get().written.empty());
}

}  // namespace
