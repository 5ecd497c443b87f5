// The scripts of `comlink expect`: how they read, and how they run against
// a device fed by hand.
#include "proto/script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tool::script;

namespace {

// Runs a script against a device that answers each sent line from a table
// (the first whose key the sent text ends with); returns the status, with
// all that was sent and printed.
struct outcome {
    int status;
    std::string sent, printed, why;
    long long took_ms;
};

outcome run(const std::string& text, const std::vector<std::pair<std::string, std::string>>& device,
            const std::string& greeting = "") {
    std::vector<instr> prog;
    std::string error;
    EXPECT_TRUE(parse(text, prog, error)) << error;
    runner r(prog);
    r.input(reinterpret_cast<const unsigned char*>(greeting.data()), greeting.size());
    outcome o{};
    long long now = 1000;
    for (int i = 0; i < 10000; ++i) {
        std::string send, print;
        bool going = r.step(now, send, print);
        o.sent += send;
        o.printed += print;
        if (!send.empty())
            for (const auto& [key, answer] : device)
                if (send.size() >= key.size() &&
                    send.compare(send.size() - key.size(), key.size(), key) == 0) {
                    r.input(reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
                    break;
                }
        if (!going) break;
        if (send.empty()) now = r.wake_at() > now ? r.wake_at() : now + 1;  // time passes
    }
    o.status = r.status();
    o.why = r.why();
    o.took_ms = now - 1000;
    return o;
}

}  // namespace

TEST(Script, ALoginAndACommandWithACapture) {
    outcome o =
        run("# log in, then ask\n"
            "expect \"login: \"\n"
            "send root\\r\n"
            "expect Password:; send \"secret\\r\"\n"
            "expect \"# \"\n"
            "send \"uname -r\\r\"\n"
            "match \"Linux ([0-9]+)\\.([0-9]+)\"\n"
            "print \"major $1 minor $2, cost $$5\\n\"\n"
            "send \"echo $1\\r\"\n",
            {{"root\r", "Password: "}, {"secret\r", "\r\n# "}, {"uname -r\r", "Linux 6.1.0\r\n# "}},
            "Debian\r\nlogin: ");
    EXPECT_EQ(o.status, 0) << o.why;
    EXPECT_EQ(o.sent, "root\rsecret\runame -r\recho 6\r");
    EXPECT_EQ(o.printed, "major 6 minor 1, cost $5\n");
}

TEST(Script, AWaitThatTimesOutEndsOrBranches) {
    // No else: status 1 and the line said, after the timeout set.
    outcome o = run("timeout 0.5\nexpect never\nexit 9", {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.why, "line 2: timed out waiting for \"never\"");
    EXPECT_EQ(o.took_ms, 500);
    EXPECT_EQ(run("timeout 1; expect \"nope\" else exit 7", {}).status, 7);
    EXPECT_EQ(run("timeout 1; match n.pe else exit 3", {}).status, 3);
    // else goto: on to the label.
    outcome branch = run(
        "timeout 0.2; send a; expect b else goto m; exit 1; m:; print went; exit 4", {{"a", "c"}});
    EXPECT_EQ(branch.status, 4);
    EXPECT_EQ(branch.printed, "went");
    EXPECT_EQ(branch.sent, "a");
}

TEST(Script, ARetryGoesBackNTimesThenGivesUpOrDoesItsElse) {
    // A device that never answers: three tries, then the end, said.
    outcome o = run("timeout 0.1; try:; send \"at\\r\"; expect OK else goto again; exit 0\n"
                    "again:; retry 2 try",
                    {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.sent, "at\rat\rat\r");
    EXPECT_EQ(o.why, "line 2: gave up after 2 retries");
    EXPECT_EQ(run("t:; retry 4 t else exit 6", {}).status, 6);
    outcome other = run("t:; retry 1 t else goto out; exit 9; out:; print out", {});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.printed, "out");
    // One that answers the second time goes on.
    outcome ok = run("timeout 0.1; n:; send x; expect OK else goto r; exit 0; r:; send y; retry 5 n",
                     {{"yx", "OK"}});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.sent, "xyx");
}

TEST(Script, WhatAWaitTookIsNotFoundAgain) {
    std::vector<instr> prog;
    std::string error;
    const char* text = "expect x; expect x else exit 5; match \"\\\\d\\.\" else exit 6";
    ASSERT_TRUE(parse(text, prog, error)) << error;
    runner r(prog);
    std::string in = "ax\\d.x";  // the second x comes after what the match wants
    r.input(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    std::string s, p;
    EXPECT_TRUE(r.step(0, s, p));  // both x taken, and all before the second
    EXPECT_FALSE(r.step(20000, s, p));
    EXPECT_EQ(r.status(), 6);
    // \\d\. as a regular expression: a backslash, d, a dot.
    ASSERT_TRUE(parse("match \"\\\\d\\.\" else exit 6", prog, error)) << error;
    runner re(prog);
    in = "\\d.";
    re.input(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    EXPECT_FALSE(re.step(0, s, p));
    EXPECT_EQ(re.status(), 0);
    // A line that ends ends a wait at once.
    ASSERT_TRUE(parse("expect y", prog, error));
    runner ended(prog);
    ended.line_ended();
    EXPECT_FALSE(ended.step(0, s, p));
    EXPECT_NE(ended.why().find("the line ended"), std::string::npos);
}

TEST(Script, BadScriptsAreRefusedWithTheirLine) {
    struct {
        const char* text;
        const char* said;
    } bad[] = {
        {"frob x", "line 1: no verb frob"},
        {"\n\nsend", "line 3: send: wants a STRING"},
        {"send \"open", "line 1: send: a quote that is not closed"},
        {"send \"a\" b", "line 1: send: unexpected b"},
        {"expect \"a\" else jump x", "only 'else exit N' or 'else goto LABEL'"},
        {"goto nowhere", "line 1: no label nowhere"},
        {"a:\na:", "line 2: label a given twice"},
        {"exit 256", "exit wants a status 0 to 255"},
        {"timeout -1", "timeout wants SECONDS"},
        {"sleep x", "sleep wants SECONDS"},
        {"match \"(\"", "line 1: match: "},
        {"expect a else exit", "only 'else exit N'"},
        {"a:; retry a", "line 1: retry wants N (1 to 100000) and a LABEL"},
        {"a:; retry 0 a", "retry wants N (1 to 100000)"},
        {"a:; retry 3 a else jump b", "retry: after the LABEL, only 'else exit N'"},
        {"retry 3 nowhere", "line 1: no label nowhere"},
    };
    for (auto& b : bad) {
        std::vector<instr> prog;
        std::string error;
        EXPECT_FALSE(parse(b.text, prog, error)) << b.text;
        EXPECT_NE(error.find(b.said), std::string::npos) << b.text << " -> " << error;
    }
}

TEST(Script, EscapesAndALoopThatNeverWaitsIsGivenBack) {
    EXPECT_EQ(expand("a\\r\\n\\t\\e\\\\\\\"\\x41\\x4g$1$$", {"all", "one"}),
              std::string("a\r\n\t\x1b\\\"A\\x4gone$"));
    std::vector<instr> prog;
    std::string error;
    ASSERT_TRUE(parse("top:; goto top", prog, error));
    runner r(prog);
    std::string s, p;
    EXPECT_TRUE(r.step(5, s, p));
    EXPECT_EQ(r.wake_at(), 5);
}
