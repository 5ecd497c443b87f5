// The session core over scripted sides (no descriptors: the test plays the
// loop, stepping it and telling it what a wait showed), and the loop over
// pipes: how ends travel, what a lost side leaves behind, and that a wake-up
// steps only the sessions it concerns.
#include "session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/kinds.h"
#include "session/loop.h"

namespace {

using tool::input;
using tool::outcome;
using tool::session;

// A side whose input is a script and whose output is recorded.
class scripted : public tool::side, public tool::half_close, public tool::keyboard {
public:
    tool::abilities can() override {
        tool::abilities a;
        a.ends = this;
        a.keys = this;
        return a;
    }

    std::string to_read;  // what its input gives, a read at a time
    std::size_t per_read = SIZE_MAX;
    bool input_ends = false;  // once to_read is read
    bool can_end = true;      // end_output() can tell it
    std::size_t room_now = SIZE_MAX;
    bool lose_on_send = false;
    std::size_t quit_after = SIZE_MAX;  // bytes read before the user asks to quit

    std::string got;
    int ended = 0;  // end_output() calls
    std::size_t given = 0;

    std::size_t read(unsigned char* p, std::size_t n) override {
        std::size_t k = to_read.size() - given;
        if (k > n) k = n;
        if (k > per_read) k = per_read;
        to_read.copy(reinterpret_cast<char*>(p), k, given);
        given += k;
        return k;
    }
    input check_input(short) override {
        return input_ends && given == to_read.size() ? input::ended : input::open;
    }
    std::size_t room(bool) override { return room_now; }
    std::size_t send(const unsigned char* p, std::size_t n) override {
        got.append(reinterpret_cast<const char*>(p), n);
        if (lose_on_send) lost_ = true;
        return n;
    }
    bool output_lost() override { return lost_; }
    std::size_t held() override { return to_read.size() - given < 4 ? to_read.size() - given : 4; }
    bool end_output() override {
        if (!can_end) return false;
        ++ended;
        return true;
    }
    bool quit() override { return given >= quit_after; }
    int reread_ms() override { return 0; }

private:
    bool lost_ = false;
};

// Steps until the session ends or stands still; the time given is now + ms.
outcome run(session& s, long long start, long long ms = 0, int passes = 1000) {
    for (int i = 0; i < passes && s.state() == outcome::running; ++i) {
        s.ready(0, POLLIN);
        s.ready(2, POLLIN);
        s.ready(1, POLLOUT);
        s.ready(3, POLLOUT);
        s.step(start + ms);
    }
    return s.state();
}

TEST(Session, AnEndTravelsAfterEverythingBeforeItAndTheOtherWayGoesOn) {
    tool::buffers pool;
    scripted a, b;
    a.to_read = "hello, world";
    a.input_ends = true;
    b.room_now = 5;  // b takes a little at a time
    session s(a, b, pool);
    // a is read and ends; b gets all of it first, then the end, once.
    for (int i = 0; i < 50; ++i) {
        s.ready(0, POLLIN);
        s.ready(3, POLLOUT);
        s.step(1);
    }
    EXPECT_EQ(b.got, "hello, world");
    EXPECT_EQ(b.ended, 1);
    EXPECT_EQ(s.state(), outcome::running);  // b's input is still open
    EXPECT_TRUE(s.input_ended(0));
    b.to_read = "reply";
    b.input_ends = true;
    EXPECT_EQ(run(s, 2), outcome::finished);
    EXPECT_EQ(a.got, "reply");
    EXPECT_EQ(a.ended, 1);
    EXPECT_EQ(s.carried(0), 12u);
    EXPECT_EQ(s.carried(1), 5u);
}

TEST(Session, EveryByteCrossesInOrderWhateverPiecesEachSideTakes) {
    std::string data(256 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 977);
    struct {
        std::size_t per_read, room;
    } const cases[] = {{SIZE_MAX, 16384}, {4096, 16385}, {131072, 12345}, {1000, 999}, {7, 100000}};
    for (auto c : cases) {
        tool::buffers pool;
        scripted a, b;
        a.to_read = data;
        a.per_read = c.per_read;
        a.input_ends = true;
        b.room_now = c.room;
        b.input_ends = true;
        session s(a, b, pool);
        EXPECT_EQ(run(s, 1, 0, 200000), outcome::finished) << c.per_read << " " << c.room;
        EXPECT_TRUE(b.got == data) << c.per_read << " " << c.room;
        EXPECT_EQ(s.carried(0), data.size());
    }
}

TEST(Session, ASideThatCannotBeToldOfTheEndGetsTheLingerTimeForReplies) {
    tool::buffers pool;
    scripted a, line;
    a.to_read = "AT\r";
    a.input_ends = true;
    line.can_end = false;  // a serial line, the console
    session s(a, line, pool, 500);
    EXPECT_EQ(run(s, 1000, 0, 20), outcome::running);
    EXPECT_EQ(line.got, "AT\r");
    line.to_read = "OK\r\n";  // the reply comes within the time
    EXPECT_EQ(run(s, 1000, 100, 20), outcome::running);
    EXPECT_EQ(a.got, "OK\r\n");
    EXPECT_EQ(s.due(), 1500);
    EXPECT_EQ(run(s, 1000, 500, 1), outcome::finished);
}

TEST(Session, ASideThatTakesNoMoreGivesOnlyWhatItHeldThen) {
    tool::buffers pool;
    scripted a, child;
    a.to_read = "x";
    child.lose_on_send = true;  // its input closed: the send found no reader
    child.to_read = "last words and more that never came";
    child.per_read = 2;
    session s(a, child, pool);
    EXPECT_EQ(run(s, 1), outcome::finished);
    // What its input held when it went (held() gives 4) goes on, no more.
    EXPECT_EQ(a.got, "last");
    EXPECT_TRUE(s.result().output_gone[1]);
    EXPECT_FALSE(s.result().output_gone[0]);
}

TEST(Session, QuitEndsAtOnceAfterWhatCameBeforeIt) {
    tool::buffers pool;
    scripted console, b;
    console.to_read = "ls\r";
    console.quit_after = 3;
    b.to_read = "never read";
    session s(console, b, pool);
    s.step(1);
    EXPECT_EQ(s.state(), outcome::quit);
    EXPECT_EQ(b.got, "ls\r");
}

TEST(Session, AStopReadsNothingMoreAndPassesOnWhatWasRead) {
    tool::buffers pool;
    scripted a, b;
    a.to_read = std::string(300000, 'a');
    b.room_now = 0;  // b takes nothing for now
    session s(a, b, pool);
    s.step(1);
    EXPECT_TRUE(s.holds_bytes());
    s.stop_reading();
    b.room_now = SIZE_MAX;
    s.ready(3, POLLOUT);
    s.step(2);
    EXPECT_FALSE(s.holds_bytes());
    EXPECT_EQ(b.got.size(), tool::buffers::kSize);  // one buffer's worth, no more
    EXPECT_EQ(a.given, tool::buffers::kSize);
}

// The loop over real pipes: each side reads one pipe and writes another.
struct piped {
    int to_side[2], from_side[2];
    tool::pipe_side side;
    piped() {
        if (pipe2(to_side, O_CLOEXEC) != 0 || pipe2(from_side, O_CLOEXEC) != 0) std::abort();
        fcntl(from_side[1], F_SETFL, O_NONBLOCK);
        side.adopt(to_side[0], from_side[1]);
    }
    ~piped() {
        if (to_side[1] >= 0) close(to_side[1]);
        close(from_side[0]);
    }
};

std::string read_for(int fd, std::size_t n, int ms = 5000) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

TEST(Loop, AWakeUpStepsOnlyTheSessionItConcerns) {
    tool::loop lp;
    std::string error;
    ASSERT_TRUE(lp.open(error)) << error;
    constexpr int kIdle = 200;  // four descriptors each, under the usual limit of 1024
    std::vector<std::unique_ptr<piped>> ends;
    std::vector<std::unique_ptr<session>> sessions;
    for (int i = 0; i < kIdle + 1; ++i) {
        ends.push_back(std::make_unique<piped>());
        ends.push_back(std::make_unique<piped>());
        sessions.push_back(
            std::make_unique<session>(ends[ends.size() - 2]->side, ends.back()->side, lp.pool()));
        lp.add(*sessions.back());
    }
    std::vector<void*> own;
    std::vector<session*> stepped;
    // The first pass reads every session once; then all of them wait.
    ASSERT_TRUE(lp.run_once(1000, own, stepped));
    EXPECT_EQ(stepped.size(), sessions.size());
    ASSERT_TRUE(lp.run_once(0, own, stepped));
    EXPECT_EQ(stepped.size(), 0u);
    // One caller speaks: its session alone is stepped, and the bytes cross.
    piped& a = *ends[2 * kIdle];
    piped& b = *ends[2 * kIdle + 1];
    ASSERT_EQ(write(a.to_side[1], "ping", 4), 4);
    std::size_t steps = 0;
    for (int pass = 0; pass < 10 && steps < 1; ++pass) {
        ASSERT_TRUE(lp.run_once(5000, own, stepped));
        for (session* s : stepped) EXPECT_EQ(s, sessions.back().get());
        steps += stepped.size();
    }
    EXPECT_EQ(read_for(b.from_side[0], 4), "ping");
    for (auto& s : sessions) lp.remove(*s);
}

// A session ends by closing its sides' outputs (the ends passed on) in its
// last step, before its owner removes it; by then another descriptor may have
// the number. Here the owner's next caller gets it: removing the ended
// session leaves that caller's registration alone, and its bytes cross.
TEST(Loop, ANumberThatAnEndedSessionClosedIsNotTakenFromItsNextOwner) {
    tool::loop lp;
    std::string error;
    ASSERT_TRUE(lp.open(error)) << error;
    piped a1, a2;
    session first(a1.side, a2.side, lp.pool());
    lp.add(first);
    std::vector<void*> own;
    std::vector<session*> stepped;
    ASSERT_TRUE(lp.run_once(0, own, stepped));  // read once, then waited on
    const int number = a2.from_side[1];         // closed when a1's end reaches a2
    close(a1.to_side[1]);
    close(a2.to_side[1]);
    a1.to_side[1] = a2.to_side[1] = -1;
    for (int pass = 0; pass < 100 && first.state() == tool::outcome::running; ++pass)
        ASSERT_TRUE(lp.run_once(1000, own, stepped));
    ASSERT_NE(first.state(), tool::outcome::running);
    ASSERT_EQ(fcntl(number, F_GETFD), -1);  // closed
    // The next caller: its input is a pipe put at that very number.
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    if (in[0] != number) {
        ASSERT_EQ(dup3(in[0], number, O_CLOEXEC), number);
        close(in[0]);
    }
    piped b2;
    tool::pipe_side b1;
    b1.adopt(number, open("/dev/null", O_WRONLY | O_CLOEXEC));
    session next(b1, b2.side, lp.pool());
    lp.add(next);
    ASSERT_TRUE(lp.run_once(1000, own, stepped));  // its first step, which registers it
    lp.remove(first);
    ASSERT_EQ(write(in[1], "ping", 4), 4);
    std::string got;
    for (int pass = 0; pass < 20 && got.size() < 4; ++pass) {
        ASSERT_TRUE(lp.run_once(100, own, stepped));
        got += read_for(b2.from_side[0], 4 - got.size(), 0);
    }
    EXPECT_EQ(got, "ping");
    lp.remove(next);
    close(in[1]);
}

// A side with descriptors of its own (as a shared listener's clients): two
// pipes it reads as they are ready, the first of which, once heard, has the
// side give up the second.
struct own_fds : tool::pipe_side, tool::many_descriptors {
    int pipes[2][2];
    tool::poll_set* set = nullptr;
    std::vector<int> heard;
    int sets_given = 0, sets_taken = 0;
    own_fds() {
        for (auto& p : pipes)
            if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    }
    ~own_fds() override {
        for (auto& p : pipes)
            for (int fd : p)
                if (fd >= 0) close(fd);
    }
    tool::abilities can() override {
        tool::abilities a = pipe_side::can();
        a.fds = this;
        return a;
    }
    void poll_with(tool::poll_set* s) override {
        set = s;
        (s ? sets_given : sets_taken)++;
        if (!s) return;
        for (int i = 0; i < 2; ++i) s->watch(pipes[i][0], POLLIN, &pipes[i]);
    }
    void ready(void* tag, short revents) override {
        int i = tag == &pipes[0] ? 0 : 1;
        EXPECT_TRUE(revents & POLLIN);
        heard.push_back(i);
        char c;
        while (::read(pipes[i][0], &c, 1) == 1) {
        }
        if (i == 0 && pipes[1][0] >= 0) {
            set->unwatch(pipes[1][0]);
            close(pipes[1][0]);
            pipes[1][0] = -1;
        }
    }
};

TEST(Loop, ASidesOwnDescriptorsAreWaitedOnInTheOneSet) {
    tool::loop lp;
    std::string error;
    ASSERT_TRUE(lp.open(error)) << error;
    piped other;
    own_fds mine;
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    mine.adopt(in[0], out[1]);
    session s(mine, other.side, lp.pool());
    lp.add(s);
    EXPECT_EQ(mine.sets_given, 1);
    std::vector<void*> own;
    std::vector<session*> stepped;
    ASSERT_TRUE(lp.run_once(0, own, stepped));
    // Both ready in one wait: the first is served, and the second, given up
    // while the wait's events still name it, is not.
    ASSERT_EQ(write(mine.pipes[0][1], "a", 1), 1);
    ASSERT_EQ(write(mine.pipes[1][1], "b", 1), 1);
    for (int pass = 0; pass < 20 && mine.heard.empty(); ++pass)
        ASSERT_TRUE(lp.run_once(1000, own, stepped));
    ASSERT_FALSE(mine.heard.empty());
    if (mine.heard[0] == 0) {
        EXPECT_EQ(mine.heard, std::vector<int>{0});
    } else {  // the second came first: both were served
        EXPECT_EQ(mine.heard, (std::vector<int>{1, 0}));
    }
    // Served again as they become ready; the session is stepped too.
    mine.heard.clear();
    ASSERT_EQ(write(mine.pipes[0][1], "a", 1), 1);
    stepped.clear();
    for (int pass = 0; pass < 20 && mine.heard.empty(); ++pass)
        ASSERT_TRUE(lp.run_once(1000, own, stepped));
    EXPECT_EQ(mine.heard, std::vector<int>{0});
    EXPECT_EQ(stepped, std::vector<session*>{&s});
    lp.remove(s);
    EXPECT_EQ(mine.sets_taken, 1);
    // Out of the set once the session is gone.
    mine.heard.clear();
    ASSERT_EQ(write(mine.pipes[0][1], "a", 1), 1);
    ASSERT_TRUE(lp.run_once(50, own, stepped));
    EXPECT_TRUE(mine.heard.empty());
    close(in[1]);
    close(out[0]);
}

TEST(Loop, AFileIsReadToItsEndThoughTheSystemCannotWaitOnIt) {
    char path[] = "/tmp/comlink_session_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::string data(200000, 'f');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    lseek(fd, 0, SEEK_SET);
    tool::loop lp;
    std::string error;
    ASSERT_TRUE(lp.open(error)) << error;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    tool::pipe_side file, sink;
    file.adopt(fd, open("/dev/null", O_WRONLY | O_CLOEXEC));
    int back[2];
    ASSERT_EQ(pipe2(back, O_CLOEXEC), 0);
    sink.adopt(back[0], out[1]);
    session s(file, sink, lp.pool());
    lp.add(s);
    std::string got;
    std::vector<void*> own;
    std::vector<session*> stepped;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (int pass = 0; pass < 2000 && got.size() < data.size(); ++pass) {
        ASSERT_TRUE(lp.run_once(1000, own, stepped));
        for (ssize_t r; (r = read(out[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(s.input_ended(0));
    lp.remove(s);
    close(back[1]);
    close(out[0]);
}

}  // namespace
