// The web terminal's HTTP head parser, WebSocket handshake and frame reader.
#include "proto/web.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace tool::web;

namespace {

// A client's frame: masked with a fixed key, FIN as asked.
bytes client_frame(unsigned char op, const std::string& payload, bool fin = true,
                   std::uint64_t claimed = UINT64_MAX) {
    bytes f;
    // UINT64_MAX stands for "no claim", so the header then carries the payload's real size. Any
    // other value goes into the header as it is while the payload stays as given, which lets a
    // test announce 5000 bytes or 2^40 without building them.
    std::uint64_t n = claimed == UINT64_MAX ? payload.size() : claimed;
    f.push_back(static_cast<unsigned char>((fin ? 0x80 : 0) | op));
    // The shortest length form is chosen here: 125 fits in the second byte, 126 to 65535 take the
    // marker 126 and two bytes, more takes the marker 127 and eight. A frame with a needlessly
    // long form has to be built by hand.
    if (n < 126) {
        f.push_back(static_cast<unsigned char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(0x80 | 126);
        f.push_back(static_cast<unsigned char>(n >> 8));
        f.push_back(static_cast<unsigned char>(n));
    } else {
        f.push_back(0x80 | 127);
        // High byte first, as the protocol orders it: 70000 is 0x11170 and ends in 01 11 70 after
        // five zero bytes.
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<unsigned char>(std::uint64_t{n} >> (8 * i)));
    }
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    f.insert(f.end(), mask, mask + 4);
    // The loop runs over the payload and not over n, which may be a false claim. The key repeats
    // every four bytes, so byte 4 meets mask[0] again.
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<unsigned char>(payload[i]) ^ mask[i & 3]);
    return f;
}

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(WebRequest, ParsesAHeadAndFindsHeadersWithoutCase) {
    // The two spaces before "websocket" and the one after it are there to be trimmed, and the five
    // bytes of "extra" stand for data that follows the head.
    std::string head =
        "GET /ws?view HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade:  websocket \r\n"
        "Connection: keep-alive, Upgrade\r\n\r\nextra";
    request r;
    std::size_t used = 0;
    std::string why;
    ASSERT_EQ(parse_request(head.data(), head.size(), r, used, why), parsed::done) << why;
    // The blank line counts as used but "extra" does not, so a caller can tell where the bytes
    // after the head begin.
    EXPECT_EQ(used, head.size() - 5);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/ws");
    EXPECT_EQ(r.query, "view");
    ASSERT_NE(r.header("host"), nullptr);
    EXPECT_EQ(*r.header("HOST"), "127.0.0.1:8080");
    EXPECT_EQ(*r.header("upgrade"), "websocket");
    // The header's value is the list "keep-alive, Upgrade", so the token must be found inside it
    // and without regard to case.
    EXPECT_TRUE(r.has_token("connection", "upgrade"));
    EXPECT_FALSE(r.has_token("connection", "close"));
    // Every prefix is incomplete, never bad.
    for (std::size_t n = 0; n < head.size() - 9; ++n)
        EXPECT_EQ(parse_request(head.data(), n, r, used, why), parsed::incomplete) << n;
}

TEST(WebRequest, RefusesWhatIsNoRequest) {
    // Each head breaks one rule: the version, a doubled space, a missing version, a character not
    // allowed in a method, a control byte in the path, a header without a colon, a folded line, a
    // control byte in a value.
    const char* bad[] = {
        "GET / HTTP/2.0\r\n\r\n",
        "GET  / HTTP/1.1\r\n\r\n",
        "GET /\r\n\r\n",
        "G(T / HTTP/1.1\r\n\r\n",
        "GET /a\x01 HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
        "GET / HTTP/1.1\r\n folded: x\r\n\r\n",
        "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n",
    };
    for (const char* h : bad) {
        request r;
        std::size_t used;
        std::string why;
        EXPECT_EQ(parse_request(h, std::strlen(h), r, used, why), parsed::bad) << h;
        EXPECT_FALSE(why.empty());
    }
    // No blank line ever comes, so only the size limit can make this bad instead of incomplete.
    // The text before the filler is 19 bytes, which puts the whole that far over kMaxHead.
    std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a');
    request r;
    std::size_t used;
    std::string why;
    EXPECT_EQ(parse_request(huge.data(), huge.size(), r, used, why), parsed::bad);
}

TEST(WebRequest, TellsARequestFromOtherFirstBytes) {
    // "may" means the bytes so far could still grow into a request, "is" that they already show
    // one. "GET " may be one, and the slash settles it. The last row has the right shape but a
    // method of 17 letters, which is too long.
    struct {
        const char* bytes;
        bool may, is;
    } cases[] = {
        {"", true, false},
        {"G", true, false},
        {"GET", true, false},
        {"GET ", true, false},
        {"GET /", true, true},
        {"HEAD /x", true, true},
        {"get /", false, false},
        {"GET x", false, false},
        {"\xff\xfd\x01", false, false},
        {"hello\r\n", false, false},
        {"ABCDEFGHIJKLMNOPQ /", false, false},
    };
    for (auto& c : cases) {
        auto* p = reinterpret_cast<const unsigned char*>(c.bytes);
        EXPECT_EQ(may_be_request(p, std::strlen(c.bytes)), c.may) << c.bytes;
        EXPECT_EQ(is_request(p, std::strlen(c.bytes)), c.is) << c.bytes;
    }
}

TEST(WebRequest, OnlyLoopbackItselfIsALoopbackHost) {
    struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"127.1.2.3:1", true},
        {"127.255.255.255:65535", true},
        {"localhost", true},
        {"LocalHost:8080", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        // Names that only start like loopback, which anyone may point here.
        {"127.0.0.1.attacker.example:8080", false},
        {"127.0.0.1.nip.io", false},
        {"127.attacker.example", false},
        {"localhost.attacker.example", false},
        {"localhost.", false},
        {"[::1].attacker.example", false},
        // Not loopback, or not an address written as a browser writes it.
        {"128.0.0.1", false},
        {"10.0.0.1:8080", false},
        {"127.0.0", false},
        {"127.1", false},
        {"127.0.0.01", false},
        {"127.0.0.256", false},
        {"127.0.0.1.", false},
        {"::1", false},
        {"[::1", false},
        {"[::2]:8080", false},
        {"[::ffff:127.0.0.1]", false},
        // A port is digits, at most 65535.
        {"127.0.0.1:", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:80x", false},
        {"localhost:80:80", false},
        {"[::1]:", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(loopback_host(c.host), c.loopback) << c.host;
}

TEST(WebHandshake, AnswersTheKeyAsTheProtocolSays) {
    // The example handshake of the WebSocket protocol's own text.
    std::string head =
        "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    request r;
    std::size_t used;
    std::string why, accept;
    ASSERT_EQ(parse_request(head.data(), head.size(), r, used, why), parsed::done);
    int status = 0;
    ASSERT_TRUE(upgrade_answer(r, accept, status, why)) << why;
    // The answer is the base64 of the SHA-1 of the key joined to the protocol's fixed GUID, so
    // this one value checks all three steps.
    EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(status, 101);

    // Each row swaps one piece of the good head, so the status has a single cause. The first bad
    // key is well-formed base64 but holds five bytes where the protocol wants sixteen.
    struct {
        std::string from, to;
        int status;
    } broken[] = {
        {"GET /chat", "POST /chat", 405},
        {"Upgrade: websocket", "Upgrade: h2c", 426},
        {"Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8", 426},
        {"dGhlIHNhbXBsZSBub25jZQ==", "c2hvcnQ=", 400},
        {"dGhlIHNhbXBsZSBub25jZQ==", "not base64!!", 400},
    };
    for (auto& b : broken) {
        std::string h = head;
        // The text in "from" must occur in head: otherwise find gives npos and replace throws.
        h.replace(h.find(b.from), b.from.size(), b.to);
        // The altered heads still parse; it is the upgrade that must refuse them. r is reused from
        // the head before, so this relies on the parse replacing its old fields.
        ASSERT_EQ(parse_request(h.data(), h.size(), r, used, why), parsed::done);
        EXPECT_FALSE(upgrade_answer(r, accept, status, why)) << b.to;
        EXPECT_EQ(status, b.status) << b.to;
    }
}

TEST(WebFrames, JoinsFragmentsAndAnswersControlFramesBetweenThem) {
    reader rd(1 << 16, 1 << 16);
    bytes in;
    // A text message in three fragments with a ping inside it, then a binary message and a close.
    // The explicit length 2 keeps the binary payload's zero byte, and the close literal is split
    // because the "b" of "bye" would otherwise be read as part of the hex escape.
    for (const bytes& f : {client_frame(op_text, "hel", false), client_frame(op_ping, "p"),
                           client_frame(op_continuation, "lo ", false),
                           client_frame(op_continuation, "w\xc3\xb6rld"),
                           client_frame(op_binary, std::string("\x00\xff", 2)),
                           client_frame(op_close,
                                        "\x03\xe8"
                                        "bye")})
        in.insert(in.end(), f.begin(), f.end());
    // A byte at a time: nothing is read before its frame is whole.
    std::vector<message> got;
    for (unsigned char b : in) {
        rd.add(&b, 1);
        message m;
        while (rd.next(m)) got.push_back(m);
    }
    // next() gives false both when it needs more bytes and when it has failed, so the error code
    // has to tell the two apart.
    ASSERT_EQ(rd.error(), 0) << rd.why();
    // Six frames make four messages, as the three text fragments become one. The ping comes first
    // because it is handed out at once, while the text waits for its last fragment.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].op, op_ping);
    EXPECT_EQ(text(got[0].data), "p");
    EXPECT_EQ(got[1].op, op_text);
    EXPECT_EQ(text(got[1].data), "hello w\xc3\xb6rld");
    EXPECT_EQ(got[2].op, op_binary);
    EXPECT_EQ(got[2].data, (bytes{0x00, 0xff}));
    EXPECT_EQ(got[3].op, op_close);
    // The first two payload bytes are the code, high byte first: 0x03e8 is 1000. They are taken
    // off the data, which leaves just the reason.
    EXPECT_EQ(got[3].code, 1000);
    EXPECT_EQ(text(got[3].data), "bye");
    EXPECT_EQ(rd.held(), 0u);
}

TEST(WebFrames, RefusesWhatAServerMustNotTake) {
    bytes unmasked = {0x82, 0x01, 'x'};
    bytes reserved = client_frame(op_binary, "x");
    // 0x40 is the bit below FIN, one of three reserved for extensions.
    reserved[0] |= 0x40;
    bytes long16 = client_frame(op_binary, "x");  // one byte written in 16 bits
    // 126 announces a 16-bit length, and 0x00 0x01 then says 1, which the second byte could have
    // held itself.
    long16 = {0x82, 0x80 | 126, 0x00, 0x01, 0, 0, 0, 0, 'x'};
    struct {
        const char* name;
        bytes frame;
        unsigned short code;
    } cases[] = {
        {"unmasked", unmasked, close_protocol},
        {"reserved bits", reserved, close_protocol},
        {"unknown opcode", client_frame(0x3, "x"), close_protocol},
        {"unknown control", client_frame(0xB, "x"), close_protocol},
        {"fragmented ping", client_frame(op_ping, "x", false), close_protocol},
        {"long ping", client_frame(op_ping, std::string(126, 'x')), close_protocol},
        {"lone continuation", client_frame(op_continuation, "x"), close_protocol},
        {"not shortest", long16, close_protocol},
        {"oversized frame", client_frame(op_binary, "", true, 5000), close_too_big},
        {"huge length", client_frame(op_binary, "", true, std::uint64_t{1} << 40), close_too_big},
        {"top bit set", client_frame(op_binary, "", true, UINT64_MAX - 1), close_protocol},
        {"text not UTF-8", client_frame(op_text, "\xc3\x28"), close_bad_data},
        {"close of one byte", client_frame(op_close, "\x03"), close_protocol},
        {"close code 1005", client_frame(op_close, "\x03\xed"), close_protocol},
        {"close reason not UTF-8", client_frame(op_close, "\x03\xe8\xff"), close_bad_data},
    };
    // The reader is new for each case, so no error or leftover byte carries over to the next.
    for (auto& c : cases) {
        reader rd(4096, 4096);
        rd.add(c.frame.data(), c.frame.size());
        message m;
        EXPECT_FALSE(rd.next(m)) << c.name;
        EXPECT_EQ(rd.error(), c.code) << c.name;
        EXPECT_FALSE(rd.why().empty()) << c.name;
    }
    // Fragments that together pass the message limit, and a new message
    // inside a fragmented one.
    reader rd(4096, 6000);
    // Each fragment of 4000 passes the frame limit of 4096, but together they make 8000, over the
    // message limit of 6000. Both are added before the single next(), which must take in the first
    // and fail on the second.
    for (const bytes& f : {client_frame(op_binary, std::string(4000, 'a'), false),
                           client_frame(op_continuation, std::string(4000, 'b'))})
        rd.add(f.data(), f.size());
    message m;
    EXPECT_FALSE(rd.next(m));
    EXPECT_EQ(rd.error(), close_too_big);
    reader nested(4096, 4096);
    // Until a fragmented message ends, only continuations and control frames may follow, so the
    // text frame is an error.
    for (const bytes& f : {client_frame(op_binary, "a", false), client_frame(op_text, "b")})
        nested.add(f.data(), f.size());
    EXPECT_FALSE(nested.next(m));
    EXPECT_EQ(nested.error(), close_protocol);
}

TEST(WebFrames, WritesHeadersInTheirShortestForm) {
    // Ten bytes hold the longest header here, two plus an eight-byte length; a server's frames
    // carry no mask key.
    unsigned char h[10];
    EXPECT_EQ(frame_header(op_binary, 125, h), 2u);
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], 125);
    EXPECT_EQ(frame_header(op_binary, 126, h), 4u);
    // This 126 is the marker for a 16-bit length; the length itself, also 126, follows in h[2] and
    // h[3].
    EXPECT_EQ(h[1], 126);
    EXPECT_EQ(h[2], 0);
    EXPECT_EQ(h[3], 126);
    EXPECT_EQ(frame_header(op_text, 70000, h), 10u);
    EXPECT_EQ(h[0], 0x81);
    EXPECT_EQ(h[7], 0x01);
    EXPECT_EQ(h[8], 0x11);
    EXPECT_EQ(h[9], 0x70);
    bytes out;
    append_close(close_going_away, std::string(200, 'r'), out);
    // Two bytes of header, then 125 of payload: the code takes two of those, so 123 of the 200
    // reason bytes remain.
    EXPECT_EQ(out.size(), 2u + 125u);  // the reason cut to what a control frame holds
    EXPECT_EQ(out[2], 0x03);
    EXPECT_EQ(out[3], 0xe9);
}

TEST(WebPieces, Utf8Base64Sha1AndJson) {
    // The refused rows are two overlong forms of "/", a surrogate, a value just past U+10FFFF, a
    // cut sequence, a lone continuation byte and a lead byte that is never valid.
    struct {
        const char* s;
        bool ok;
    } utf8[] = {
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xc3", false},
        {"\x80", false},
        {"\xf5\x80\x80\x80", false},
    };
    for (auto& u : utf8)
        EXPECT_EQ(valid_utf8(reinterpret_cast<const unsigned char*>(u.s), std::strlen(u.s)), u.ok)
            << u.s;
    // Lengths 0 to 6 cover each remainder by three, and so no padding, one "=" and two.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::string enc = base64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        bytes back;
        ASSERT_TRUE(unbase64(enc, back)) << enc;
        EXPECT_EQ(text(back), s);
    }
    EXPECT_EQ(base64(reinterpret_cast<const unsigned char*>("foobar"), 6), "Zm9vYmFy");
    bytes junk;
    for (const char* b : {"Zm9", "Zm=v", "=Zm9", "Zg==Zg==", "Zm9v!"})
        EXPECT_FALSE(unbase64(b, junk)) << b;
    unsigned char d[20];
    sha1(reinterpret_cast<const unsigned char*>("abc"), 3, d);
    EXPECT_EQ(base64(d, 20), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    // "abc" fits one 64-byte block with its padding. A million bytes fill exactly 15625 blocks, so
    // the padding needs a block of its own.
    std::string million(1000000, 'a');
    sha1(reinterpret_cast<const unsigned char*>(million.data()), million.size(), d);
    EXPECT_EQ(base64(d, 20), "NKqXPNTE2qT2Husr260nMWU0AW8=");
    EXPECT_EQ(json_string("a\"b\\c\n\xc3\xa9"), "\"a\\\"b\\\\c\\u000a\xc3\xa9\"");
    // A byte that is not valid UTF-8 is written as an escape of its value, which keeps the output
    // valid JSON.
    EXPECT_EQ(json_string("\xff"), "\"\\u00ff\"");
}
