// The COM-PORT option's server: each command's effect on the port and its
// reply, refusals of malformed values, modem and line state notifications;
// and its client, against that server and against garbage.
#include "proto/rfc2217.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/telnet.h"

namespace {

using namespace tool::rfc2217;
using B = std::basic_string<unsigned char>;

// Runs the COM-PORT server against a port kept in memory, first with bodies handed to it directly,
// then with the client behind a pair of telnet filters. A command goes in through on_sub, the
// server calls the port, and the reply is appended to out as framed bytes, which the tests compare
// whole. The fake port records the calls and lets a test pick the top baud rate and the modem
// bits. Modem and line notices come out when poll_modem or line_events is called, through the
// masks the client has set.
struct fake_port : port {
    line applied;
    int applies = 0;
    bool dtr = true, rts = true, brk = false, rx = false, tx = false;
    bool has_modem = true;
    unsigned char bits = MS_CD | MS_DSR | MS_CTS;
    std::uint32_t max_baud = 4000000;  // the driver's fastest rate

    // Returns what the port really runs, which can differ from the request: 0x10000000 baud comes
    // back as 4000000. The server must answer with this result, not with what it asked for.
    line apply(const line& want) override {
        ++applies;
        applied = want;
        if (applied.baud > max_baud) applied.baud = max_baud;
        return applied;
    }
    void set_dtr(bool on) override { dtr = on; }
    void set_rts(bool on) override { rts = on; }
    void set_break(bool on) override { brk = on; }
    void purge(bool r, bool t) override {
        rx = r;
        tx = t;
    }
    // Fills b even when it returns false, so a server that ignored the return value would report
    // CD, DSR and CTS on a port with no modem lines.
    bool modem(unsigned char& b) override {
        b = bits;
        return has_modem;
    }
};

// A subnegotiation from the server as it goes on the wire.
B frame(const B& body) {
    bytes out;
    // Adds the telnet framing and doubles any 255, so the expected answers can be written as plain
    // bodies.
    tool::telnet::filter::sub(tool::telnet::OPT_COM_PORT, body.data(), body.size(), out);
    return B(out.begin(), out.end());
}

B send(server& s, const B& body) {
    bytes out;
    s.on_sub(body.data(), body.size(), out);
    return B(out.begin(), out.end());
}

struct Case {
    const char* name;
    B body;   // from the client
    B reply;  // the body of the server's answer; empty: no answer
    line want;
};

TEST(Rfc2217, EachSettingIsAppliedAndAnsweredWithWhatThePortTook) {
    line base;
    base.baud = 9600;
    // Changes one field of a copy of base, so a command that touched any other field would fail
    // the comparison too.
    auto with = [&](auto f) {
        line l = base;
        f(l);
        return l;
    };
    // A body is a command number and its value, and the answer's number is 100 higher. Baud is
    // four bytes, high one first: 0, 1, 0xC2, 0 is 115200; all zeros ask for the current rate,
    // here 0x2580 or 9600. For command 5 the values 0 to 3 are about outbound flow and 13 to 16
    // about inbound; a refused 17 is answered with the outbound 1, a refused 18 with the inbound
    // 14. A baud with a fifth byte is refused, not cut to four.
    const Case cases[] = {
        {"baud 115200", {1, 0, 1, 0xC2, 0x00}, {101, 0, 1, 0xC2, 0x00}, with([](line& l) {
             l.baud = 115200;
         })},
        {"a baud with 255 in it is escaped in the reply",
         {1, 0, 0, 0xFF, 0xFF},
         {101, 0, 0, 0xFF, 0xFF},
         with([](line& l) { l.baud = 0xFFFF; })},
        {"a rate above the driver's gets the driver's",
         {1, 0x10, 0, 0, 0},
         {101, 0, 0x3D, 0x09, 0},
         with([](line& l) { l.baud = 4000000; })},
        {"baud query", {1, 0, 0, 0, 0}, {101, 0, 0, 0x25, 0x80}, base},
        {"seven data bits", {2, 7}, {102, 7}, with([](line& l) { l.data_bits = 7; })},
        {"five data bits", {2, 5}, {102, 5}, with([](line& l) { l.data_bits = 5; })},
        {"data size query", {2, 0}, {102, 8}, base},
        {"parity odd", {3, 2}, {103, 2}, with([](line& l) { l.parity = parity::odd; })},
        {"parity even", {3, 3}, {103, 3}, with([](line& l) { l.parity = parity::even; })},
        {"parity mark", {3, 4}, {103, 4}, with([](line& l) { l.parity = parity::mark; })},
        {"parity space", {3, 5}, {103, 5}, with([](line& l) { l.parity = parity::space; })},
        {"two stop bits", {4, 2}, {104, 2}, with([](line& l) { l.stop = stop::two; })},
        {"one and a half stop bits", {4, 3}, {104, 3}, with([](line& l) {
             l.stop = stop::one_and_half;
         })},
        {"hardware flow out", {5, 3}, {105, 3}, with([](line& l) { l.out = flow::rtscts; })},
        {"xon/xoff flow out", {5, 2}, {105, 2}, with([](line& l) { l.out = flow::xonxoff; })},
        {"xon/xoff flow in", {5, 15}, {105, 15}, with([](line& l) { l.in = flow::xonxoff; })},
        {"hardware flow in", {5, 16}, {105, 16}, with([](line& l) { l.in = flow::rtscts; })},
        {"flow query", {5, 0}, {105, 1}, base},
        {"inbound flow query", {5, 13}, {105, 14}, base},
        // Refusals: nothing changes and the answer is the current setting.
        {"data size 9 refused", {2, 9}, {102, 8}, base},
        {"data size 4 refused", {2, 4}, {102, 8}, base},
        {"parity 6 refused", {3, 6}, {103, 1}, base},
        {"stop size 4 refused", {4, 4}, {104, 1}, base},
        {"short baud refused", {1, 0, 1}, {101, 0, 0, 0x25, 0x80}, base},
        {"long baud refused", {1, 0, 0, 0x4B, 0, 9}, {101, 0, 0, 0x25, 0x80}, base},
        {"data size without a value refused", {2}, {102, 8}, base},
        {"parity with two values refused", {3, 2, 2}, {103, 1}, base},
        {"DCD flow control refused", {5, 17}, {105, 1}, base},
        {"DTR flow control refused", {5, 18}, {105, 14}, base},
        {"control value 99 refused", {5, 99}, {105, 1}, base},
        {"unknown command ignored", {42, 1, 2}, {}, base},
        {"a server's own command ignored", {101, 0, 0, 0, 1}, {}, base},
    };
    for (const Case& c : cases) {
        fake_port p;
        server s(p, base, "comlink test");
        B got = send(s, c.body);
        EXPECT_EQ(got, c.reply.empty() ? B() : frame(c.reply)) << c.name;
        EXPECT_TRUE(s.current() == c.want) << c.name << ": " << describe(s.current());
        if (p.applies) {
            EXPECT_TRUE(p.applied == c.want) << c.name;
        }
        EXPECT_EQ(s.line_changed(), !(c.want == base)) << c.name;
    }
}

TEST(Rfc2217, ModemOutputsBreakAndPurgeReachThePort) {
    struct Step {
        B body, reply;
        bool dtr, rts, brk, rx, tx;
    };
    const Step steps[] = {
        {{5, 9}, {105, 9}, false, true, false, false, false},     // DTR off
        {{5, 7}, {105, 9}, false, true, false, false, false},     // DTR query
        {{5, 12}, {105, 12}, false, false, false, false, false},  // RTS off
        {{5, 10}, {105, 12}, false, false, false, false, false},  // RTS query
        {{5, 5}, {105, 5}, false, false, true, false, false},     // break on
        {{5, 4}, {105, 5}, false, false, true, false, false},     // break query
        {{5, 6}, {105, 6}, false, false, false, false, false},    // break off
        {{5, 8}, {105, 8}, true, false, false, false, false},     // DTR on
        {{5, 11}, {105, 11}, true, true, false, false, false},    // RTS on
        {{12, 1}, {112, 1}, true, true, false, true, false},      // purge receive
        {{12, 2}, {112, 2}, true, true, false, false, true},      // purge transmit
        {{12, 3}, {112, 3}, true, true, false, true, true},       // purge both
    };
    // One port and server serve all the steps: a row expects what the rows before it left plus its
    // own command's effect, so the order matters. The RTS query, for example, expects 12 because
    // the row above it turned RTS off.
    fake_port p;
    server s(p, line{}, "x");
    for (const Step& st : steps) {
        // fake_port changes these only when purge is called, so a flag left from the last row
        // would look like a purge by this one.
        p.rx = p.tx = false;
        EXPECT_EQ(send(s, st.body), frame(st.reply)) << int(st.body[1]);
        EXPECT_EQ(p.dtr, st.dtr) << int(st.body[1]);
        EXPECT_EQ(p.rts, st.rts) << int(st.body[1]);
        EXPECT_EQ(p.brk, st.brk) << int(st.body[1]);
        EXPECT_EQ(p.rx, st.rx) << int(st.body[1]);
        EXPECT_EQ(p.tx, st.tx) << int(st.body[1]);
    }
    p.rx = p.tx = false;
    // Value 0, value 4, no value and two values: each is answered with 0 and nothing is purged.
    for (const B& bad : {B{12, 0}, B{12, 4}, B{12}, B{12, 1, 1}}) {
        EXPECT_EQ(send(s, bad), frame({112, 0}));
        EXPECT_FALSE(p.rx || p.tx);
    }
}

TEST(Rfc2217, SignatureIsGivenWhenAskedAndAClientsOwnIsOnlyTaken) {
    fake_port p;
    server s(p, line{}, "comlink 1.0");
    // The braces make a string of one zero byte, not one built from a null pointer. Alone that
    // byte asks for the signature; with text behind it, it brings the client's own and gets no
    // answer.
    EXPECT_EQ(send(s, {0}),
              frame(B{100} + B(reinterpret_cast<const unsigned char*>("comlink 1.0"))));
    EXPECT_EQ(send(s, B{0} + B(reinterpret_cast<const unsigned char*>("pyserial"))), B());
}

TEST(Rfc2217, ModemChangesInTheMaskAreNotifiedWithTheirDeltas) {
    fake_port p;
    server s(p, line{}, "x");
    bytes out;
    s.poll_modem(out, true);
    EXPECT_EQ(B(out.begin(), out.end()), frame({107, MS_CD | MS_DSR | MS_CTS}));
    out.clear();
    s.poll_modem(out);
    EXPECT_TRUE(out.empty()) << "no change, no notice";
    p.bits = MS_DSR | MS_CTS;  // carrier lost
    s.poll_modem(out);
    EXPECT_EQ(B(out.begin(), out.end()), frame({107, MS_DSR | MS_CTS | MS_DELTA_CD}));
    // The client masks out CTS: a CTS change alone is not told.
    EXPECT_EQ(send(s, {11, static_cast<unsigned char>(0xFF & ~(MS_CTS | MS_DELTA_CTS))}),
              frame({111, static_cast<unsigned char>(0xFF & ~(MS_CTS | MS_DELTA_CTS))}));
    out.clear();
    p.bits = MS_DSR;
    s.poll_modem(out);
    EXPECT_TRUE(out.empty());
    // Ring is marked on its way down only: the rise sends RI without a delta, the fall sends the
    // trailing bit. out is not cleared between the two polls, so it holds both notices.
    p.bits = MS_DSR | MS_RI;
    s.poll_modem(out);
    p.bits = MS_DSR;
    s.poll_modem(out);
    EXPECT_EQ(B(out.begin(), out.end()),
              frame({107, MS_DSR | MS_RI}) + frame({107, MS_DSR | MS_RI_TRAILING}));
    // A client asking gets the state at once.
    EXPECT_EQ(send(s, {7}), frame({107, MS_DSR}));
}

TEST(Rfc2217, APortWithoutModemLinesTellsThemOffAtTheStartAndWhenRealOnesCome) {
    fake_port p;
    p.has_modem = false;
    server s(p, line{}, "x");
    bytes out;
    s.poll_modem(out, true);
    EXPECT_EQ(B(out.begin(), out.end()), frame({107, 0}));
    out.clear();
    s.poll_modem(out);
    EXPECT_TRUE(out.empty()) << "still none: no change";
    EXPECT_EQ(send(s, {7}), frame({107, 0}));
    // A device with lines came (,wait): its state, with the deltas.
    p.has_modem = true;
    // Compared with the 0 told before, CD and CTS are new and get their delta bits; DSR stays off
    // and gets none.
    p.bits = MS_CD | MS_CTS;
    s.poll_modem(out);
    EXPECT_EQ(B(out.begin(), out.end()), frame({107, MS_CD | MS_CTS | MS_DELTA_CD | MS_DELTA_CTS}));
    // And its going is a change too.
    out.clear();
    p.has_modem = false;
    s.poll_modem(out);
    EXPECT_EQ(B(out.begin(), out.end()), frame({107, MS_DELTA_CD | MS_DELTA_CTS}));
}

TEST(Rfc2217, LineEventsAreToldOnlyForBitsInTheMask) {
    fake_port p;
    server s(p, line{}, "x");
    bytes out;
    s.line_events(LS_BREAK | LS_FRAMING, out);
    EXPECT_TRUE(out.empty()) << "the line state mask starts empty";
    EXPECT_EQ(send(s, {10, LS_BREAK | LS_PARITY}), frame({110, LS_BREAK | LS_PARITY}));
    // Framing is not in the mask and parity did not happen, so LS_BREAK alone is sent.
    s.line_events(LS_BREAK | LS_FRAMING, out);
    EXPECT_EQ(B(out.begin(), out.end()), frame({106, LS_BREAK}));
}

TEST(Rfc2217, FlowControlSuspendAndResumeAreTaken) {
    fake_port p;
    server s(p, line{}, "x");
    EXPECT_EQ(send(s, {8}), B());
    EXPECT_TRUE(s.suspended());
    EXPECT_EQ(send(s, {9}), B());
    EXPECT_FALSE(s.suspended());
}

TEST(Rfc2217, ALineReadsAsItIsWritten) {
    line l;
    l.baud = 115200;
    EXPECT_EQ(describe(l), "115200 8N1, flow none");
    l.data_bits = 7;
    l.parity = parity::space;
    l.stop = stop::one_and_half;
    // Equal flow in both directions is written once; when they differ, each is named with its
    // direction.
    l.out = l.in = flow::rtscts;
    EXPECT_EQ(describe(l), "115200 7S1.5, flow rtscts");
    l.in = flow::xonxoff;
    EXPECT_EQ(describe(l), "115200 7S1.5, flow rtscts out, xonxoff in");
}

}  // namespace

// The client against this server, through a telnet filter on each side, as
// on the wire.
struct wire {
    fake_port p;
    // s is built on p, and members are built in the order they are declared, so p has to come
    // first.
    server s{p, line{}, "x"};
    client c;
    tool::telnet::filter at_server, at_client{tool::telnet::filter::role::client};
    wire() {
        // Both handlers capture this, so a wire must stay where it was built: a copy's filters
        // would still call the first one's server and client.
        at_server.on_sub(tool::telnet::OPT_COM_PORT, [this](const unsigned char* b, std::size_t n,
                                                            bytes& out) { s.on_sub(b, n, out); });
        at_client.on_sub(tool::telnet::OPT_COM_PORT,
                         [this](const unsigned char* b, std::size_t n, bytes&) { c.on_sub(b, n); });
    }
    // Bytes from the client to the server and its answers back.
    void carry(const bytes& from_client) {
        // data and data2 would hold ordinary bytes found between the negotiations; one from either
        // side is a failure. The whole round trip is done when carry returns, so a test can look
        // at the client's answers at once.
        bytes data, answers, data2, none;
        at_server.from_peer(from_client.data(), from_client.size(), data, answers);
        EXPECT_TRUE(data.empty());
        at_client.from_peer(answers.data(), answers.size(), data2, none);
        EXPECT_TRUE(data2.empty());
    }
};

TEST(Rfc2217Client, TheLineAskedForIsTheLineThePortGets) {
    wire w;
    line l;
    l.baud = 250000;  // 0x0003D090: no byte of it needs escaping; 255 below does
    l.data_bits = 7;
    l.parity = parity::even;
    l.stop = stop::two;
    l.out = l.in = flow::rtscts;
    bytes out;
    w.c.ask(l, out);
    w.carry(out);
    EXPECT_EQ(w.p.applied, l);
    EXPECT_EQ(w.c.answered(), l);
    line asked;
    EXPECT_FALSE(w.c.refused(asked));
    // A rate with 255 in it crosses escaped.
    l.baud = 0x0001FFFF;
    // 0x0001FFFF has two 255 bytes. Each is doubled on the way out and must be single again at the
    // server, or the body would be too long for a baud.
    out.clear();
    w.c.ask(l, out);
    w.carry(out);
    EXPECT_EQ(w.p.applied.baud, 0x0001FFFFu);
}

TEST(Rfc2217Client, APortThatRunsAnotherLineIsReportedOnceEveryPartIsAnswered) {
    wire w;
    w.p.max_baud = 115200;
    line l;
    l.baud = 921600;
    bytes out;
    w.c.ask(l, out);
    w.carry(out);
    line asked;
    // asked gets the line the client requested, 921600, while answered holds what the port runs,
    // 115200. Reading the refusal also clears it.
    ASSERT_TRUE(w.c.refused(asked));
    EXPECT_EQ(asked.baud, 921600u);
    EXPECT_EQ(w.c.answered().baud, 115200u);
    EXPECT_FALSE(w.c.refused(asked)) << "said once";
}

TEST(Rfc2217Client, ModemAndLineStateSuspendAndGarbageFromTheServer) {
    client c;
    unsigned char bits;
    EXPECT_FALSE(c.modem(bits));
    // A modem state with a delta, a break and a suspend, all in the server's numbers, 100 above
    // the client's. The delta bit is not part of what modem gives back.
    const B notices[] = {{107, MS_CD | MS_CTS | MS_DELTA_CD}, {106, LS_BREAK}, {108}};
    for (const B& b : notices) c.on_sub(b.data(), b.size());
    ASSERT_TRUE(c.modem(bits));
    EXPECT_EQ(bits, MS_CD | MS_CTS);
    EXPECT_EQ(c.take_line_events(), LS_BREAK);
    EXPECT_EQ(c.take_line_events(), 0);
    EXPECT_TRUE(c.suspended());
    const B resume = {109};
    c.on_sub(resume.data(), resume.size());
    EXPECT_FALSE(c.suspended());
    // Values out of range, short bodies, client numbers: nothing changes.
    const B garbage[] = {{},    {101, 1, 2}, {102, 9}, {103, 0}, {104, 7},
                         {105}, {2, 7},      {107},    {255}};
    // Taken before the garbage. Among it is a 107 without a value, which must leave the modem bits
    // from the earlier notice as they were.
    line before = c.answered();
    for (const B& b : garbage) c.on_sub(b.data(), b.size());
    EXPECT_EQ(c.answered(), before);
    EXPECT_TRUE(c.modem(bits));
    EXPECT_EQ(bits, MS_CD | MS_CTS);
}
