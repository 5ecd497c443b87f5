// The telnet filter: negotiation, commands kept from the program, 255
// escaped, line ends.
#include "proto/telnet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tool::telnet;

std::string str(const bytes& b) { return std::string(b.begin(), b.end()); }

// What one call to the filter produced: data for the program, and replies to be sent back to the
// peer.
struct Out {
    std::string program, peer;
};

// The two outputs are new for each call, but the filter keeps its state, so feeding one filter
// twice continues the same stream.
Out feed(filter& f, const std::string& in) {
    bytes prog, peer;
    f.from_peer(reinterpret_cast<const unsigned char*>(in.data()), in.size(), prog, peer);
    return {str(prog), str(peer)};
}

// Telnet bytes spelled out: I is IAC.
const std::string I = "\xff";
// A three-byte negotiation command. For example, cmd(WILL, OPT_SGA) is ff fb 03.
std::string cmd(unsigned char verb, unsigned char opt) {
    return I + std::string(1, static_cast<char>(verb)) + std::string(1, static_cast<char>(opt));
}

struct Case {
    const char* name;
    std::string in, program, peer;
};

TEST(Telnet, ServerFilterSeparatesDataFromCommandsAndAnswersEveryOption) {
    // Built by count, because a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    // An LF or NUL right after a CR is dropped, so "\r\r\n" gives two CRs, and a command in
    // between does not change that. An option request is answered only when it changes something:
    // the second WILL for an accepted option gets no reply, which keeps two peers from answering
    // each other forever.
    const Case cases[] = {
        {"plain data", "abc", "abc", ""},
        {"doubled 255 is one data byte", "a" + I + I + "b",
         "a\xff"
         "b",
         ""},
        {"CR LF is CR", "a\r\nb", "a\rb", ""},
        {"CR NUL is CR", "a\r" + nul + "b", "a\rb", ""},
        {"CR then other data stays", "\rx\r\r\n", "\rx\r\r", ""},
        {"NUL alone stays", nul, nul, ""},
        {"LF alone stays", "\n", "\n", ""},
        {"commands never reach the program",
         "a" + I + "\xf1" + I + "\xf9" + I + "\xf6" + I + "\xf4" + I + "\xf2" + I + "\xf0" + "b",
         "ab", ""},
        {"CR, a command, LF: still one line end", "\r" + I + "\xf1\n", "\r", ""},
        {"unknown remote option refused", cmd(WILL, OPT_TTYPE) + cmd(WILL, OPT_NAWS), "",
         cmd(DONT, OPT_TTYPE) + cmd(DONT, OPT_NAWS)},
        {"unknown local option refused", cmd(DO, OPT_LINEMODE) + cmd(DO, 200), "",
         cmd(WONT, OPT_LINEMODE) + cmd(WONT, 200)},
        {"remote OPT_ECHO refused: the client must not echo", cmd(WILL, OPT_ECHO), "",
         cmd(DONT, OPT_ECHO)},
        {"offers we take are agreed to once",
         cmd(WILL, OPT_SGA) + cmd(WILL, OPT_SGA) + cmd(DO, OPT_BINARY), "",
         cmd(DO, OPT_SGA) + cmd(WILL, OPT_BINARY)},
        {"disabling what is off needs no answer", cmd(WONT, 5) + cmd(DONT, 6), "", ""},
        {"subnegotiation is not data",
         "x" + I +
             "\xfa\x18\x00"
             "vt100" +
             I + I + I + "\xf0y",
         "xy", ""},
        {"subnegotiation without SE ends at the next command",
         I + "\xfa\x18q" + cmd(DO, OPT_TTYPE) + "z", "z", cmd(WONT, OPT_TTYPE)},
        {"a lone IAC at the end waits", "ab" + I, "ab", ""},
    };
    for (const Case& c : cases) {
        // Options agreed in one row would change the answers in the next, so each row gets a new
        // filter.
        filter f;
        Out o = feed(f, c.in);
        EXPECT_EQ(o.program, c.program) << c.name;
        EXPECT_EQ(o.peer, c.peer) << c.name;
    }
}

TEST(Telnet, ServerOffersCharacterModeAndSettlesOnTheClientsAnswers) {
    filter f;
    bytes out;
    f.start(out);
    EXPECT_EQ(str(out), cmd(WILL, OPT_ECHO) + cmd(WILL, OPT_SGA));
    // The offer is out but unanswered. In this state the client's DO or DONT counts as the answer
    // and gets no reply.
    EXPECT_EQ(f.local(OPT_ECHO), state::want_yes);
    Out o = feed(f, cmd(DO, OPT_ECHO) + cmd(DO, OPT_SGA));
    EXPECT_EQ(o.peer, "");  // answers are not answered
    EXPECT_TRUE(f.local_on(OPT_ECHO));
    EXPECT_TRUE(f.local_on(OPT_SGA));
    // The option is on by now, so this DONT is a request of its own and has to be confirmed with
    // WONT.
    o = feed(f, cmd(DONT, OPT_ECHO));
    EXPECT_EQ(o.peer, cmd(WONT, OPT_ECHO));
    EXPECT_FALSE(f.local_on(OPT_ECHO));

    filter g;  // a client that refuses the offers
    out.clear();
    g.start(out);
    // Here DONT answers the open offers, so the filter settles on no and stays silent.
    o = feed(g, cmd(DONT, OPT_ECHO) + cmd(DONT, OPT_SGA));
    EXPECT_EQ(o.peer, "");
    EXPECT_EQ(g.local(OPT_ECHO), state::no);
}

TEST(Telnet, AnyStreamSplitAnywhereGivesTheSameResult) {
    // The stream holds doubled 255s, both line end forms, negotiations and a subnegotiation, so
    // some cut falls inside each of them.
    const std::string stream = "he" + I + I + "llo\r\n" + cmd(WILL, OPT_TTYPE) + I +
                               "\xfa\x2c\x01" + I + I + "\x02" + I + "\xf0" + "\r" +
                               std::string(1, '\0') + cmd(DO, OPT_ECHO) + "end" + I + "\xf1";
    filter whole;
    Out want = feed(whole, stream);
    // The cuts include 0 and the full length, where one of the two calls gets no bytes at all.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        filter f;
        Out a = feed(f, stream.substr(0, cut));
        Out b = feed(f, stream.substr(cut));
        EXPECT_EQ(a.program + b.program, want.program) << cut;
        EXPECT_EQ(a.peer + b.peer, want.peer) << cut;
    }
}

TEST(Telnet, SubnegotiationsReachTheirOptionsHandlerUndoubled) {
    filter f;
    std::string seen;
    int calls = 0;
    f.on_sub(OPT_COM_PORT, [&](const unsigned char* body, std::size_t n, bytes& out) {
        seen.assign(reinterpret_cast<const char*>(body), n);
        ++calls;
        const unsigned char reply[] = {101, 0xff};
        // sub adds the framing and doubles the 0xff, so the body 65 ff goes out as ff fa 2c 65 ff
        // ff ff f0. The third ff in that run belongs to the end marker.
        filter::sub(OPT_COM_PORT, reply, sizeof reply, out);
    });
    Out o = feed(f, I + "\xfa\x2c\x01" + I + I + "\x02" + I + "\xf0" + "after");
    // The body arrives without the option byte and with ff ff folded to one ff: three bytes.
    EXPECT_EQ(seen, "\x01\xff\x02");
    EXPECT_EQ(o.peer, I + "\xfa\x2c\x65" + I + I + I + "\xf0");
    EXPECT_EQ(o.program, "after");

    // Another option's body does not reach it; an oversized one is dropped
    // whole and what follows is data again.
    calls = 0;
    feed(f, I + "\xfa\x18x" + I + "\xf0");
    EXPECT_EQ(calls, 0);
    // One byte over the limit means no call to the handler, yet the end is still recognised, or
    // "ok" would be swallowed too.
    o = feed(f, I + "\xfa\x2c" + std::string(filter::kMaxSub + 1, 'a') + I + "\xf0" + "ok");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(o.program, "ok");
    // Exactly kMaxSub bytes still get through: the limit is inclusive.
    feed(f, I + "\xfa\x2c" + std::string(filter::kMaxSub, 'a') + I + "\xf0");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.size(), filter::kMaxSub);
}

TEST(Telnet, OutputDoublesEvery255) {
    const Case cases[] = {
        {"none", "abc", "", "abc"},
        {"one",
         "a\xff"
         "b",
         "", "a" + I + I + "b"},
        {"run", I + I, "", I + I + I + I},
        {"line ends pass as they are", "\r\n\r", "", "\r\n\r"},
    };
    for (const Case& c : cases) {
        bytes out;
        filter::to_peer(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), out);
        EXPECT_EQ(str(out), c.peer) << c.name;
    }
}

TEST(Telnet, BinaryFromTheClientTakesLineEndsAsTheyAre) {
    filter f;
    feed(f, cmd(WILL, OPT_BINARY));
    EXPECT_TRUE(f.remote_on(OPT_BINARY));
    // Once the client sends binary, the LF and NUL after a CR are data and must stay. The doubling
    // of 255 is not affected, as the next check shows.
    EXPECT_EQ(feed(f, "a\r\nb\r" + std::string(1, '\0')).program,
              "a\r\nb\r" + std::string(1, '\0'));
    EXPECT_EQ(feed(f, I + I).program, "\xff");
}

TEST(Telnet, ClientTakesCharacterModeAndKeepsTheServersLineEnds) {
    filter c(filter::role::client);
    bytes out;
    c.start(out);
    // The client role offers nothing by itself; it waits for the server's offers.
    EXPECT_TRUE(out.empty());
    Out o = feed(c, cmd(WILL, OPT_ECHO) + cmd(WILL, OPT_SGA) + cmd(DO, OPT_TTYPE) + "a\r\nb\r" +
                        std::string(1, '\0') + "c");
    EXPECT_EQ(o.peer, cmd(DO, OPT_ECHO) + cmd(DO, OPT_SGA) + cmd(WONT, OPT_TTYPE));
    // The client keeps CR LF whole where the server filter drops the LF; CR NUL becomes a bare CR
    // in both.
    EXPECT_EQ(o.program, "a\r\nb\rc");
}

// Two filters wired back to back settle after a bounded exchange, whatever
// each asks for.
TEST(Telnet, NegotiationBetweenTwoFiltersEnds) {
    filter s, c(filter::role::client);
    bytes to_c, to_s;
    // Both sides have requests under way before either has heard from the other, so requests cross
    // on the wire.
    s.start(to_c);
    s.request_remote(OPT_SGA, true, to_c);
    c.request_local(OPT_TTYPE, true, to_s);  // the server refuses this one
    c.request_remote(OPT_BINARY, true, to_s);
    int rounds = 0;
    // Each round delivers what both sides had waiting and collects only the replies to it. The
    // limit of 10 turns an endless exchange into a failed check instead of a hang.
    while ((!to_c.empty() || !to_s.empty()) && rounds < 10) {
        bytes prog, a, b;
        c.from_peer(to_c.data(), to_c.size(), prog, a);
        s.from_peer(to_s.data(), to_s.size(), prog, b);
        EXPECT_TRUE(prog.empty());
        to_s = a;
        to_c = b;
        ++rounds;
    }
    EXPECT_LT(rounds, 10);
    EXPECT_TRUE(s.local_on(OPT_ECHO) && c.remote_on(OPT_ECHO));
    EXPECT_TRUE(s.local_on(OPT_SGA) && c.remote_on(OPT_SGA));
    EXPECT_TRUE(s.remote_on(OPT_SGA) && c.local_on(OPT_SGA));
    EXPECT_TRUE(s.local_on(OPT_BINARY) && c.remote_on(OPT_BINARY));
    EXPECT_EQ(c.local(OPT_TTYPE), state::no);
}

}  // namespace
