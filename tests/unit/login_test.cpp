// Logins: the users file, the dialog a telnet or raw client goes through,
// and the delay after failures.
#include "proto/login.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tool::login;

namespace {

// Feeds users files to the parser, then drives the throttle and the dialog by hand. Nothing here
// sleeps: times are plain millisecond numbers passed in, so a delay is tested by passing a later
// one. A dialog takes bytes until a password line is complete and then stays in checking; the
// caller gets a turn, takes the password, tells the throttle the result and hands the delay it
// returns to the dialog. Dialogs built on one throttle share its record of an address, so one
// connection's failure holds up another.
const char kHash[] = "$y$j9T$abcdefghijklmnop$0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

// The check a login's caller runs (elsewhere, later: here at once): the
// dialog's turn asked, the password compared with "right", the throttle told
// and the dialog answered. Counts the passwords judged.
struct fake_check {
    int calls = 0;
    // Does nothing unless the dialog is checking and take_turn grants the turn, so a call at the
    // wrong moment judges no password.
    void run(dialog& d, throttle& t, const std::string& addr, bytes& out, long long now) {
        bool first = false;
        if (d.current() != dialog::state::checking || !d.take_turn(now, first)) return;
        ++calls;
        std::string pw = d.take_password();
        bool ok = d.name() == "alice" && pw == "right";
        // done gives the address's turn back and returns the delay the failure earned, 0 ms for
        // the first and 1000 for the second; checked needs it to prompt again or wait.
        d.checked(ok, t.done(addr, ok, now), out, now);
    }
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(Users, ParsesNamesAndHashesAndRefusesTheRest) {
    // The exact comparison with kHash below shows that the CR of a CRLF line end is not kept in
    // the hash.
    std::string good = std::string("# comment\n\nalice:") + kHash + "\r\nbob.b@x-1:" + kHash + "\n";
    users u;
    std::string why;
    ASSERT_TRUE(parse_users(good.data(), good.size(), u, why)) << why;
    EXPECT_EQ(u.hash.size(), 2u);
    EXPECT_EQ(u.hash["alice"], kHash);
    struct {
        std::string file, said;
    } bad[] = {
        {"alice\n", "line 1: wants name:hash"},
        {std::string("\nal ice:") + kHash, "line 2: a name is"},
        {std::string(":") + kHash, "a name is"},
        {"alice:hunter2\n", "not one that 'comlink passwd' makes"},
        {"alice:$y$\n", "not one that"},
        {std::string("a:") + kHash + "\na:" + kHash, "line 2: a is there twice"},
        {std::string("a:") + kHash + " x", "not one that"},
        // Only the two that 'comlink passwd' makes, whole, and affordable.
        {"a:$1$abcdefgh$IQtUouv7y7Q9dRWkQEPCc.\n", "line 1: the hash of a is not one that"},
        {"#\na:$5$saltsalt$" + repeat('a', 43) + "\n", "line 2: the hash of a is not one that"},
        {"a:$2b$10$" + repeat('a', 53) + "\n", "is not one that"},
        {"a:$6$rounds=99999999$saltsalt$x\n", "line 1: the hash of a asks for 99999999 rounds"},
        {"a:$6$rounds=200001$saltsalt$" + repeat('a', 86), "asks for 200001 rounds"},
        {"a:$6$rounds=999$saltsalt$" + repeat('a', 86), "not a whole SHA-512"},
        {"a:$6$rounds=05000$saltsalt$" + repeat('a', 86), "not a whole SHA-512"},
        {"a:$6$saltsalt$x", "not a whole SHA-512"},
        {"a:$6$saltsaltsaltsaltX$" + repeat('a', 86), "not a whole SHA-512"},
        {"a:$6$saltsalt$" + repeat('a', 86) + "$", "not a whole SHA-512"},
        {"a:$y$jBT$abcdefghijklmnop$" + repeat('a', 43), "asks for more yescrypt work"},
        {"a:$y$jA.$abcdefghijklmnop$" + repeat('a', 43) + "\nb:$y$jzT$abcdefghijklmnop$" +
             repeat('a', 43),
         "line 2: the hash of b asks for more yescrypt work"},
        {"a:$y$j9T$abcdefghijklmnop$" + repeat('a', 42), "not a whole yescrypt"},
        {"a:$y$j9T$$" + repeat('a', 43), "not a whole yescrypt"},
        {"a:$y$j9Tx$abcdefghijklmnop$" + repeat('a', 43), "not a whole yescrypt"},
        {"a:$y$k9T$abcdefghijklmnop$" + repeat('a', 43), "not a whole yescrypt"},
    };
    for (auto& c : bad) {
        users v;
        std::string w;
        EXPECT_FALSE(parse_users(c.file.data(), c.file.size(), v, w)) << c.file;
        EXPECT_NE(w.find(c.said), std::string::npos) << w;
        // The row alice:hunter2 has a plain password where the hash belongs, and the message must
        // not repeat it.
        EXPECT_EQ(w.find("hunter2"), std::string::npos) << "a password shown: " << w;
    }
}

TEST(Users, TakesYescryptAndSha512UpToTheCap) {
    const std::string good[] = {
        kHash,
        "$y$jAT$abcdefghijklmnop$" + repeat('a', 43),  // the most work taken
        "$y$jC5$abcdefghijklmnop$" + repeat('a', 43),  // as much: a larger N, a smaller r
        "$y$j75$0LA3YIYwvdNp5Q8BaRiNq/$" + repeat('a', 43),
        "$6$saltsalt$" + repeat('b', 86),
        "$6$rounds=200000$" + repeat('s', 16) + "$" + repeat('b', 86),
        "$6$rounds=1000$s$" + repeat('b', 86),
    };
    for (const std::string& h : good) {
        std::string file = "alice:" + h + "\n";
        users u;
        std::string why;
        EXPECT_TRUE(parse_users(file.data(), file.size(), u, why)) << h << ": " << why;
    }
}

TEST(Throttle, NoneAfterTheFirstFailureThenDoublingToALimit) {
    throttle t;
    long long now = 1000000;
    EXPECT_EQ(t.failed("a", now), 0);
    EXPECT_EQ(t.failed("a", now), 1000);
    EXPECT_EQ(t.next_at("a", now), now + 1000);
    EXPECT_EQ(t.next_at("b", now), 0);  // per address
    EXPECT_EQ(t.failed("a", now), 2000);
    long long d = 0;
    // Only the last delay is kept. Doubling 2000 twenty times would give 2097152000 ms, so d shows
    // that the growth stops at kMostMs.
    for (int i = 0; i < 20; ++i) d = t.failed("a", now);
    EXPECT_EQ(d, throttle::kMostMs);
    EXPECT_EQ(t.next_at("a", now + throttle::kForgetMs), 0);  // forgotten after a quiet while
    t.failed("c", now);
    t.succeeded("c");
    EXPECT_EQ(t.failed("c", now), 0);
}

TEST(Throttle, OneAttemptInFlightPerAddressAndTheDelayAfterIt) {
    throttle t;
    long long again = 0;
    bool first = false;
    EXPECT_TRUE(t.begin("a", 0, again, first));
    EXPECT_FALSE(t.begin("a", 0, again, first));  // another connection, same address
    EXPECT_TRUE(first);
    EXPECT_EQ(again, throttle::kBusyMs);
    EXPECT_FALSE(t.begin("a", 10, again, first));
    EXPECT_FALSE(first);  // said once per address
    EXPECT_TRUE(t.begin("b", 10, again, first));
    EXPECT_EQ(t.done("a", false, 50), 0);  // none after the first failure
    EXPECT_TRUE(t.begin("a", 50, again, first));
    EXPECT_EQ(t.done("a", false, 60), 1000);
    EXPECT_FALSE(t.begin("a", 500, again, first));
    // The second failure came at 60 and earned 1000 ms, so 1060. The attempt at 500 is refused,
    // the one at exactly 1060 let in.
    EXPECT_EQ(again, 1060);
    EXPECT_TRUE(t.begin("a", 1060, again, first));
    EXPECT_EQ(t.done("a", true, 1070), 0);
    EXPECT_EQ(t.next_at("a", 1070), 0);  // a success forgets the address
}

TEST(Verify, AnUnknownNameIsCheckedAllTheSame) {
    users u;
    u.hash["alice"] = kHash;
    int calls = 0;
    // Accepts "right" whatever the hash, so the refusal of nobody can only come from verify
    // itself. Had verify skipped the checker for a name not in the file, calls would stop at 1.
    checker c = [&calls](const std::string& pw, const std::string&) {
        ++calls;
        return pw == "right";
    };
    EXPECT_TRUE(verify(u, c, "alice", "right"));
    EXPECT_FALSE(verify(u, c, "nobody", "right"));
    EXPECT_EQ(calls, 2);
}

// Many connections from one address, each with a password typed at once,
// get no more passwords judged than one connection would: one at a time,
// with the delays between them. (A check takes 20 ms here.)
TEST(Dialog, ManyConnectionsFromOneAddressShareItsTurnAndDelays) {
    throttle t;
    std::vector<std::unique_ptr<dialog>> all;
    bytes out;
    for (int i = 0; i < 200; ++i) {
        all.push_back(std::make_unique<dialog>(t, "10.0.0.9", false));
        all.back()->start(out, 0);
        std::string s = "alice\nguess" + std::to_string(i) + "\n";
        all.back()->input(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out, 0);
        EXPECT_EQ(all.back()->current(), dialog::state::checking);
    }
    dialog* judging = nullptr;
    long long answer_at = 0;
    int judged = 0, told = 0;
    // A simulated clock in steps of 10 ms. At the earliest, passwords are taken at 0, 20, 1040 and
    // 3060 and answered 20 ms later; the fourth failure, at 3080, brings a delay that outlasts the
    // loop. A refused dialog asks again only when due, so a turn can start later, hence the range
    // of 3 to 4 below.
    for (long long now = 0; now <= 4400; now += 10) {
        if (judging && now >= answer_at) {
            judging->checked(false, t.done("10.0.0.9", false, now), out, now);
            judging = nullptr;
            ++judged;
        }
        for (auto& d : all) {
            d->tick(out, now);
            bool first = false;
            // A dialog stays in checking while its password is judged, so in_flight keeps it from
            // asking for a second turn.
            if (d->current() == dialog::state::checking && !d->in_flight() &&
                (d->due() == 0 || now >= d->due()) && d->take_turn(now, first)) {
                ASSERT_EQ(judging, nullptr) << "two attempts in flight for one address";
                judging = d.get();
                answer_at = now + 20;
            }
            told += first;
        }
    }
    // 0 ms, 20 ms (no delay after the first), then 1 s and 2 s later.
    EXPECT_LE(judged, 4);
    EXPECT_GE(judged, 3);
    EXPECT_EQ(told, 1);
}

TEST(Dialog, LeavesWhatFollowsAPasswordToTheCaller) {
    throttle t;
    dialog d(t, "x", false);
    bytes out;
    d.start(out, 0);
    // The name ends with a bare CR, the password with CR LF. input stops after that LF, 13 bytes
    // in, and "ls -l" is left for what comes after the login.
    std::string s = "alice\rright\r\nls -l\n";
    EXPECT_EQ(d.input(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out, 0),
              s.find("ls"));
    EXPECT_EQ(d.current(), dialog::state::checking);
    EXPECT_EQ(d.input(reinterpret_cast<const unsigned char*>("ls"), 2, out, 0), 0u);
    EXPECT_EQ(d.name(), "alice");
}

TEST(Dialog, AsksEchoesTheNameNeverThePasswordAndLetsIn) {
    throttle t;
    fake_check fc;
    dialog d(t, "10.0.0.1", true);
    bytes out;
    d.start(out, 0);
    EXPECT_EQ(text(out), "login: ");
    out.clear();
    // Split in two because \x7fe would be read as one hex escape. DEL rubs out the x, and CR NUL
    // counts as one line end, so the password starts at "right".
    const char raw[] =
        "alicx\x7f"
        "e\r\0right\r\n";
    // Built with a length, since a plain C string conversion would stop at the NUL inside; the 1
    // taken off is the literal's own terminator.
    std::string typed(raw, sizeof raw - 1);  // with its NUL
    EXPECT_EQ(d.input(reinterpret_cast<const unsigned char*>(typed.data()), typed.size(), out, 0),
              typed.size());
    EXPECT_EQ(d.current(), dialog::state::checking);
    fc.run(d, t, "10.0.0.1", out, 0);
    EXPECT_EQ(d.current(), dialog::state::done);
    EXPECT_EQ(d.user(), "alice");
    EXPECT_EQ(text(out), "alicx\b \be\r\npassword: \r\n");
    EXPECT_EQ(text(out).find("right"), std::string::npos);
}

TEST(Dialog, FailuresWaitLongerAndTheThirdEndsIt) {
    throttle t;
    fake_check fc;
    dialog d(t, "10.0.0.1", false);
    bytes out;
    d.start(out, 0);
    auto type = [&](const std::string& s, long long now) {
        out.clear();
        std::size_t at = 0;
        while (at < s.size()) {  // each password checked before the next line
            at += d.input(reinterpret_cast<const unsigned char*>(s.data()) + at, s.size() - at, out,
                          now);
            // Anything but checking means no password is ready; a waiting dialog takes no bytes,
            // and without this break the loop would not end.
            if (d.current() != dialog::state::checking) break;
            fc.run(d, t, "10.0.0.1", out, now);
        }
    };
    type("alice\nwrong\n", 0);
    EXPECT_NE(text(out).find("login incorrect\r\nlogin: "), std::string::npos);  // at once
    EXPECT_EQ(d.take_note(), "failed login as 'alice'");
    type("nobody\nright\n", 10);  // an unknown name is checked all the same
    EXPECT_EQ(fc.calls, 2);
    EXPECT_EQ(d.current(), dialog::state::waiting);
    EXPECT_EQ(d.due(), 1010);
    type("alice\nright\n", 500);  // typed while waiting: not taken
    EXPECT_EQ(d.current(), dialog::state::waiting);
    out.clear();
    d.tick(out, 1010);
    EXPECT_EQ(text(out), "login: ");
    // The third failure, at 1100, sets 2000 ms, so until 3100. The new connection at 1200 has 1900
    // ms left, which its message gives as 2 s.
    type("alice\nwrong\n", 1100);
    EXPECT_EQ(d.current(), dialog::state::refused);
    // The address waits on the next connection too.
    dialog next(t, "10.0.0.1", false);
    out.clear();
    next.start(out, 1200);
    EXPECT_EQ(next.current(), dialog::state::waiting);
    EXPECT_NE(text(out).find("wait 2 s"), std::string::npos);
}

TEST(Dialog, CtrlCEndsItAndALongLineIsCut) {
    throttle t;
    dialog d(t, "x", true);
    bytes out;
    d.start(out, 0);
    std::string longname(1000, 'n');
    d.input(reinterpret_cast<const unsigned char*>(longname.data()), longname.size(), out, 0);
    // out still holds the prompt, "login: ", 7 bytes; the 16 leaves room for it beyond the echoed
    // name.
    EXPECT_LE(out.size(), dialog::kMaxLine + 16);
    const unsigned char ctrl_c = 3;
    d.input(&ctrl_c, 1, out, 0);
    EXPECT_EQ(d.current(), dialog::state::refused);
}
