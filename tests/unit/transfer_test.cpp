// The file transfer engines against each other, over a line that may drop
// and corrupt bytes, with time passing as the test says.
#include "proto/transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tool::transfer;

namespace {

struct file {
    std::string name, data;
};

class memory_source : public source {
public:
    explicit memory_source(std::vector<file> f) : files(std::move(f)) {}
    std::size_t count() const override { return files.size(); }
    std::string name(std::size_t i) const override { return files[i].name; }
    unsigned long long size(std::size_t i) const override { return files[i].data.size(); }
    long read(std::size_t i, unsigned long long off, unsigned char* p, std::size_t n,
              std::string&) override {
        std::size_t k = files[i].data.size() - off < n ? files[i].data.size() - off : n;
        std::memcpy(p, files[i].data.data() + off, k);
        return static_cast<long>(k);
    }
    std::vector<file> files;
};

class memory_sink : public sink {
public:
    bool begin(const std::string& name, long long size, std::string& why) override {
        if (name == "refused") {
            why = "not that one";
            return false;
        }
        files.push_back({name, {}});
        sizes.push_back(size);
        return true;
    }
    bool write(const unsigned char* p, std::size_t n, std::string&) override {
        files.back().data.append(reinterpret_cast<const char*>(p), n);
        return true;
    }
    bool end(bool whole, std::string&) override {
        if (!whole) files.pop_back();
        return true;
    }
    std::vector<file> files;
    std::vector<long long> sizes;
};

// Runs both ends until both are over; noise is the chance per byte of it
// being dropped or changed. A receiver with flush_ms empties its input that
// long after each answer it sends, as lrzsz's rx and rb do right after:
// what reaches it meanwhile is lost. Returns the simulated time taken.
long long run(engine& tx, engine& rx, double noise = 0, unsigned seed = 1, long long flush_ms = 0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    auto line = [&](const std::string& in) {
        std::string out;
        for (char c : in) {
            double r = u(rng);
            if (r < noise / 2) continue;  // dropped
            if (r < noise) c = static_cast<char>(c ^ (1 << (rng() % 8)));
            out += c;
        }
        return out;
    };
    long long now = 0, answered = -flush_ms;
    bool tx_on = true, rx_on = true;
    for (int i = 0; i < 200000 && (tx_on || rx_on); ++i) {
        std::string a, b;
        if (tx_on) tx_on = tx.step(now, a);
        if (rx_on) rx_on = rx.step(now, b);
        if (!b.empty()) answered = now;
        std::string to_rx = line(a), to_tx = line(b);
        if (now - answered < flush_ms) to_rx.clear();
        if (!to_rx.empty())
            rx.input(reinterpret_cast<const unsigned char*>(to_rx.data()), to_rx.size());
        if (!to_tx.empty())
            tx.input(reinterpret_cast<const unsigned char*>(to_tx.data()), to_tx.size());
        now += a.empty() && b.empty() ? 50 : 1;  // time passes while nothing moves
    }
    return now;
}

// The numbers of the XMODEM blocks of 128 bytes in s, from its start.
std::vector<int> blocks(const std::string& s) {
    std::vector<int> b;
    for (std::size_t i = 0; i + 132 < s.size() + 1 && s[i] == '\x01'; i += 133)
        b.push_back(static_cast<unsigned char>(s[i + 1]));
    return b;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

TEST(Transfer, EachProtocolMovesFilesWholeOnACleanLine) {
    for (protocol p : {protocol::xmodem, protocol::xmodem1k, protocol::ymodem, protocol::zmodem}) {
        // Sizes around the block sizes, and none at all.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{128},
                                 std::size_t{1025}, std::size_t{70000}}) {
            bool named = p == protocol::ymodem || p == protocol::zmodem;
            if (size == 0 && !named) continue;  // XMODEM has no empty file
            memory_source src({{"a.bin", pattern(size, 7)}});
            memory_sink dst;
            auto tx = make_sender(p, src);
            auto rx = make_receiver(p, dst);
            run(*tx, *rx);
            ASSERT_TRUE(tx->ok()) << name_of(p) << " " << size << ": " << tx->why();
            ASSERT_TRUE(rx->ok()) << name_of(p) << " " << size << ": " << rx->why();
            ASSERT_EQ(dst.files.size(), 1u);
            std::string want = src.files[0].data;
            std::string got = dst.files[0].data;
            if (!named) {  // padded to its block with SUB
                ASSERT_GE(got.size(), want.size());
                EXPECT_EQ(got.find_first_not_of('\x1a', want.size()), std::string::npos);
                got.resize(want.size());
            } else {
                EXPECT_EQ(dst.files[0].name, "a.bin");
                EXPECT_EQ(dst.sizes[0], static_cast<long long>(size));
            }
            EXPECT_EQ(got, want) << name_of(p) << " " << size;
            EXPECT_EQ(tx->state().retries, 0u);
        }
    }
}

TEST(Transfer, ANoisyLineCostsRetriesNotBytes) {
    for (protocol p : {protocol::xmodem, protocol::xmodem1k, protocol::ymodem, protocol::zmodem}) {
        for (unsigned seed = 1; seed <= 30; ++seed) {
            memory_source src({{"one", pattern(20000, seed)}, {"two", pattern(3000, seed + 9)}});
            if (p != protocol::ymodem && p != protocol::zmodem) src.files.pop_back();
            memory_sink dst;
            auto tx = make_sender(p, src);
            auto rx = make_receiver(p, dst);
            run(*tx, *rx, 0.0005, seed);
            // The receiver's last ACK may be lost after it left: the sender
            // cannot tell then, and says so.
            bool last_ack_lost = tx->why().find("(EOT)") != std::string::npos;
            ASSERT_TRUE((tx->ok() || last_ack_lost) && rx->ok())
                << name_of(p) << " seed " << seed << ": " << tx->why() << " / " << rx->why();
            ASSERT_EQ(dst.files.size(), src.files.size());
            for (std::size_t i = 0; i < src.files.size(); ++i)
                EXPECT_EQ(dst.files[i].data.substr(0, src.files[i].data.size()), src.files[i].data);
            EXPECT_GT(tx->state().retries + rx->state().retries, 0u) << name_of(p);
        }
    }
}

TEST(Transfer, EndsWithAReasonWhenTheOtherEndCancelsOrNeverComes) {
    memory_source src({{"refused", "data"}, {"b", "more"}});
    memory_sink dst;
    auto tx = make_sender(protocol::ymodem, src);
    auto rx = make_receiver(protocol::ymodem, dst);
    run(*tx, *rx);
    EXPECT_FALSE(rx->ok());
    EXPECT_EQ(rx->why(), "not that one");
    EXPECT_FALSE(tx->ok());
    EXPECT_EQ(tx->why(), "the receiver cancelled");

    // Nobody at the other end: each gives up at its time, not before.
    memory_source lone(std::vector<file>{{"x", "y"}});
    auto alone = make_sender(protocol::xmodem, lone);
    std::string out;
    EXPECT_TRUE(alone->step(0, out));
    EXPECT_TRUE(alone->step(engine::kStartMs - 1, out));
    EXPECT_FALSE(alone->step(engine::kStartMs, out));
    EXPECT_NE(alone->why().find("asked for nothing"), std::string::npos) << alone->why();
    memory_sink nowhere;
    auto waiting = make_receiver(protocol::xmodem, nowhere);
    out.clear();
    for (long long t = 0; t <= engine::kStartMs; t += 1000) waiting->step(t, out);
    EXPECT_FALSE(waiting->ok());
    // It called with C three times, then turned to NAK (checksums), then
    // gave up with CANs.
    EXPECT_EQ(out.substr(0, 4), "CCC\x15");
    EXPECT_NE(out.find("\x18\x18\x18"), std::string::npos);
}

TEST(Transfer, ASecondCallForBlockOneBringsNoSecondBlockTwo) {
    // A receiver calls, the sender sends block 1; the receiver calls again
    // before it read block 1 (a boot ROM, a loaded lrzsz): block 1 goes
    // again, and both copies are acknowledged. The second ACK is not block
    // 2's: block 2 goes once, after the line settled, and block 3 only
    // after block 2's own ACK.
    memory_source src({{"f", pattern(3 * 128, 4)}});
    auto tx = make_sender(protocol::xmodem, src);
    std::string out;
    auto give = [&](char c) { tx->input(reinterpret_cast<const unsigned char*>(&c), 1); };
    tx->step(0, out);
    give('C');
    tx->step(0, out);
    EXPECT_TRUE(out.empty());  // a moment after the call, for a receiver that empties its input
    tx->step(100, out);
    EXPECT_EQ(blocks(out), std::vector<int>{1});
    out.clear();
    give('C');
    tx->step(110, out);  // a call at once crossed block 1: no answer
    EXPECT_TRUE(out.empty());
    give('C');
    tx->step(1500, out);  // a call later is a call: block 1 again
    EXPECT_EQ(blocks(out), std::vector<int>{1});
    out.clear();
    give('\x06');
    tx->step(1510, out);
    give('\x06');
    tx->step(1520, out);
    EXPECT_TRUE(out.empty());  // settling: both ACKs were block 1's
    tx->step(2100, out);
    EXPECT_EQ(blocks(out), std::vector<int>{2});
    out.clear();
    give('\x06');
    tx->step(2110, out);
    // No block was lost after its ACK: the next goes at once.
    EXPECT_EQ(blocks(out), std::vector<int>{3});
}

TEST(Transfer, AReceiverThatEmptiesItsInputAfterEachAnswerLosesOneBlockAtMost) {
    for (protocol p : {protocol::xmodem, protocol::xmodem1k, protocol::ymodem}) {
        memory_source src({{"f", pattern(70000, 3)}});
        memory_sink dst;
        auto tx = make_sender(p, src);
        auto rx = make_receiver(p, dst);
        run(*tx, *rx, 0, 1, 3);
        ASSERT_TRUE(tx->ok() && rx->ok()) << name_of(p) << ": " << tx->why() << rx->why();
        ASSERT_EQ(dst.files.size(), 1u);
        EXPECT_EQ(dst.files[0].data.substr(0, 70000), src.files[0].data) << name_of(p);
        // The first block after an ACK was lost, and asked for again after
        // the receiver's time-out; from then on each waited after its ACK.
        EXPECT_EQ(tx->state().retries, 1u) << name_of(p);

        // A receiver that keeps its input gets each block at once after
        // its ACK: the whole file in less time than a wait after each.
        memory_source again({{"f", pattern(70000, 3)}});
        memory_sink to;
        auto fast = make_sender(p, again);
        auto keeps = make_receiver(p, to);
        long long took = run(*fast, *keeps);
        ASSERT_TRUE(fast->ok() && keeps->ok()) << name_of(p);
        std::size_t blocks = 70000 / (p == protocol::xmodem ? 128 : 1024);
        EXPECT_LT(took, static_cast<long long>(blocks) * 10) << name_of(p);
    }
}

TEST(Transfer, AnEotWithoutAnswerGoesAgainSoonAndTheSenderSaysSo) {
    // Every block acknowledged, then no answer to the EOT (the receiver
    // left and its last ACK with it): the EOT goes again every 2 s, and the
    // sender ends within half a minute, saying it cannot tell.
    memory_source src({{"f", pattern(2 * 128, 5)}});
    auto tx = make_sender(protocol::xmodem, src);
    std::string out;
    auto give = [&](char c) { tx->input(reinterpret_cast<const unsigned char*>(&c), 1); };
    long long now = 0;
    tx->step(now, out);
    give('C');
    tx->step(now, out);
    for (int i = 0; i < 3; ++i) {
        tx->step(now += 100, out);
        if (i < 2) give('\x06');
    }
    ASSERT_EQ(blocks(out), (std::vector<int>{1, 2}));
    ASSERT_EQ(out.substr(out.size() - 1), "\x04");
    out.clear();
    bool going = true;
    while (going && now < 200000) going = tx->step(now += 100, out);
    EXPECT_FALSE(tx->ok());
    EXPECT_NE(tx->why().find("(EOT)"), std::string::npos) << tx->why();
    EXPECT_LE(now, 30000);
    EXPECT_EQ(out.substr(0, 10), std::string(10, '\x04'));
}

// A sender whose header names another size than the file has: the size
// is claimed until the first read, and true from then on.
class lying_source : public memory_source {
public:
    lying_source(std::vector<file> f, unsigned long long claimed)
        : memory_source(std::move(f)), claimed(claimed) {}
    unsigned long long size(std::size_t i) const override {
        return read_any ? memory_source::size(i) : claimed;
    }
    long read(std::size_t i, unsigned long long off, unsigned char* p, std::size_t n,
              std::string& why) override {
        read_any = true;
        return memory_source::read(i, off, p, n, why);
    }
    unsigned long long claimed;
    bool read_any = false;
};

TEST(Transfer, AFileIsWholeOnlyAtTheSizeItsHeaderNamed) {
    struct {
        protocol p;
        unsigned long long claimed;
        bool whole;
        const char* why;
    } cases[] = {
        {protocol::ymodem, 1000000000000ull, false,
         "f came short: 40064 of the 1000000000000 bytes its header named"},
        {protocol::zmodem, 1000000000000ull, false,
         "f came short: 40000 of the 1000000000000 bytes its header named"},
        {protocol::zmodem, 1000, false, "f came long: 40000 bytes where its header named 1000"},
        {protocol::ymodem, 1000, true, ""},  // cut to its size, as YMODEM pads
    };
    for (auto& c : cases) {
        lying_source src({{"f", pattern(40000, 2)}}, c.claimed);
        memory_sink dst;
        auto tx = make_sender(c.p, src);
        auto rx = make_receiver(c.p, dst);
        run(*tx, *rx);
        EXPECT_EQ(rx->ok(), c.whole) << name_of(c.p) << " " << c.claimed << ": " << rx->why();
        EXPECT_EQ(rx->why(), c.why) << name_of(c.p) << " " << c.claimed;
        if (c.whole) {
            ASSERT_EQ(dst.files.size(), 1u);
            EXPECT_EQ(dst.files[0].data, src.files[0].data.substr(0, c.claimed));
        } else {
            EXPECT_TRUE(dst.files.empty()) << name_of(c.p);  // ended as not whole
            EXPECT_FALSE(tx->ok()) << name_of(c.p);          // and the sender was told
        }
    }
}

TEST(Transfer, NamesFromTheOtherEndStayInTheDirectory) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"plain.txt", "plain.txt"},
                 {"../../etc/passwd", "passwd"},
                 {"/abs/path/f", "f"},
                 {"dir\\win.txt", "win.txt"},
                 {"..", ""},
                 {"a/..", ""},
                 {"bad\nname", ""},
                 {"", ""}};
    for (auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
    EXPECT_EQ(crc16(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x31C3);
}
