// Logins: the users file, the dialog a telnet or raw client goes through,
// and the delay after failures.
#include "proto/login.h"

#include <gtest/gtest.h>

#include <string>

using namespace tool::login;

namespace {

// It only has to pass parse_users() as a hash. The fake check ignores the hash it is given, so the
// logins below turn on the password alone.
const char kHash[] = "$y$j9T$abcdefghijklmnop$0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

// A check that knows one password, and counts its calls.
struct fake_check {
    int calls = 0;
    // The function returned holds a pointer to this object, so the fake must outlive each dialog
    // that may still call it.
    checker fn() {
        return [this](const std::string& pw, const std::string&) {
            ++calls;
            return pw == "right";
        };
    }
};

}  // namespace

TEST(Users, ParsesNamesAndHashesAndRefusesTheRest) {
    // Besides the two users this has a comment, an empty line, one CRLF ending and a name with a
    // dot, an at sign and a dash. Comparing alice's hash shows that the CR is not kept as part of
    // it.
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
    };
    for (auto& c : bad) {
        users v;
        std::string w;
        EXPECT_FALSE(parse_users(c.file.data(), c.file.size(), v, w)) << c.file;
        EXPECT_NE(w.find(c.said), std::string::npos) << w;
        // A file may hold a clear password where the hash belongs, so the message must not quote
        // that field.
        EXPECT_EQ(w.find("hunter2"), std::string::npos) << "a password shown: " << w;
    }
}

// failed() returns the delay it imposes and next_at() the moment that delay ends, both in
// milliseconds. The time is passed in, so nothing here sleeps.
TEST(Throttle, NoneAfterTheFirstFailureThenDoublingToALimit) {
    throttle t;
    long long now = 1000000;
    EXPECT_EQ(t.failed("a", now), 0);
    EXPECT_EQ(t.failed("a", now), 1000);
    EXPECT_EQ(t.next_at("a", now), now + 1000);
    EXPECT_EQ(t.next_at("b", now), 0);  // per address
    EXPECT_EQ(t.failed("a", now), 2000);
    long long d = 0;
    for (int i = 0; i < 20; ++i) d = t.failed("a", now);
    EXPECT_EQ(d, throttle::kMostMs);
    EXPECT_EQ(t.next_at("a", now + throttle::kForgetMs), 0);  // forgotten after a quiet while
    // A success wipes the count: the next failure from c is again a first one and costs 0, where a
    // second in a row would cost 1000.
    t.failed("c", now);
    t.succeeded("c");
    EXPECT_EQ(t.failed("c", now), 0);
}

TEST(Dialog, AsksEchoesTheNameNeverThePasswordAndLetsIn) {
    users u;
    u.hash["alice"] = kHash;
    throttle t;
    fake_check fc;
    dialog d(u, fc.fn(), t, "10.0.0.1", true);
    bytes out;
    d.start(out, 0);
    EXPECT_EQ(text(out), "login: ");
    out.clear();
    // The literal is split after \x7f because the e is a hex digit and would be read into the
    // escape. The name ends with CR NUL and the password with CR LF, and each pair must count as
    // one line end.
    const char raw[] =
        "alicx\x7f"
        "e\r\0right\r\n";
    // The length is given so that the string does not stop at the inner NUL; minus one drops the
    // literal's own terminator.
    std::string typed(raw, sizeof raw - 1);  // with its NUL
    d.input(reinterpret_cast<const unsigned char*>(typed.data()), typed.size(), out, 0);
    EXPECT_EQ(d.current(), dialog::state::done);
    EXPECT_EQ(d.user(), "alice");
    // The delete is echoed as backspace, space, backspace, which wipes the x on screen. Of the
    // password only the line end shows.
    EXPECT_EQ(text(out), "alicx\b \be\r\npassword: \r\n");
    EXPECT_EQ(text(out).find("right"), std::string::npos);
}

TEST(Dialog, FailuresWaitLongerAndTheThirdEndsIt) {
    users u;
    u.hash["alice"] = kHash;
    throttle t;
    fake_check fc;
    dialog d(u, fc.fn(), t, "10.0.0.1", false);
    bytes out;
    d.start(out, 0);
    auto type = [&](const std::string& s, long long now) {
        out.clear();
        d.input(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out, now);
    };
    type("alice\nwrong\n", 0);
    EXPECT_NE(text(out).find("login incorrect\r\nlogin: "), std::string::npos);  // at once
    EXPECT_EQ(d.take_note(), "failed login as 'alice'");
    type("nobody\nright\n", 10);  // an unknown name is checked all the same
    // Two tries, two calls: the check runs for an unknown name as well, so skipping it cannot give
    // away which names exist. The login still fails, though the fake accepts that password.
    EXPECT_EQ(fc.calls, 2);
    EXPECT_EQ(d.current(), dialog::state::waiting);
    // The second failure came at 10 and costs 1000 ms, hence 1010.
    EXPECT_EQ(d.due(), 1010);
    type("alice\nright\n", 500);  // typed while waiting: not taken
    EXPECT_EQ(d.current(), dialog::state::waiting);
    out.clear();
    d.tick(out, 1010);
    // The prompt stands alone: the line typed at 500 was dropped, not kept until the wait ended.
    EXPECT_EQ(text(out), "login: ");
    type("alice\nwrong\n", 1100);
    EXPECT_EQ(d.current(), dialog::state::refused);
    // The address waits on the next connection too.
    dialog next(u, fc.fn(), t, "10.0.0.1", false);
    out.clear();
    // The third failure, at 1100, costs 2000 ms and so holds until 3100. At 1200 there are 1900 ms
    // left, which the message rounds up to 2 s.
    next.start(out, 1200);
    EXPECT_EQ(next.current(), dialog::state::waiting);
    EXPECT_NE(text(out).find("wait 2 s"), std::string::npos);
}

TEST(Dialog, CtrlCEndsItAndALongLineIsCut) {
    users u;
    u.hash["a"] = kHash;
    throttle t;
    fake_check fc;
    dialog d(u, fc.fn(), t, "x", true);
    bytes out;
    d.start(out, 0);
    std::string longname(1000, 'n');
    d.input(reinterpret_cast<const unsigned char*>(longname.data()), longname.size(), out, 0);
    // out still holds the 7 bytes of the first prompt, so the bound is the longest line plus a
    // little room for it.
    EXPECT_LE(out.size(), dialog::kMaxLine + 16);
    const unsigned char ctrl_c = 3;
    d.input(&ctrl_c, 1, out, 0);
    EXPECT_EQ(d.current(), dialog::state::refused);
}
