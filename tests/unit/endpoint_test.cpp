// The endpoints' text form: each kind's parser gives its own kind's options
// (and no other kind's), the options that several kinds share read alike in
// each, and a text that names no endpoint is refused with its message.
#include "endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "endpoint/registry.h"

namespace {

using namespace tool;

// Parses endpoint texts and looks at what comes out: the variant alternative chosen, the values in
// it, or the exact error. Good texts go through one helper that expects success and hands the
// endpoint back by value, while bad ones call the parser directly from a table. The examples that
// the kinds' own table carries are parsed as well, so an example added there is tested without a
// change here. The helper's checks don't stop a test, so after a failed parse the caller goes on
// with whatever the endpoint holds.
endpoint parsed(const std::string& text, const std::vector<std::string>& rest = {}) {
    endpoint e;
    std::string error;
    EXPECT_TRUE(parse(text, rest, e, error)) << text << ": " << error;
    EXPECT_EQ(e.text, text);
    return e;
}

// Gives the examples one by one, cutting each line at runs of three spaces. Single spaces stay
// inside an example, which the exec: texts need. The line is taken by copy because the loop eats
// it from the front; what remains after the last gap is the final example, or the only one.
std::vector<std::string> examples_of(const endpoint_kind& k) {
    std::vector<std::string> out;
    for (std::string line : k.examples) {
        // Examples on a line are three spaces apart.
        for (std::size_t at; (at = line.find("   ")) != std::string::npos; line.erase(0, at + 3))
            out.push_back(line.substr(0, at));
        out.push_back(line);
    }
    return out;
}

TEST(EndpointKinds, EveryExampleOfEveryRowParsesIntoTheOptionsOfThatRowsKind) {
    std::size_t examples = 0;
    for (const endpoint_kind& k : endpoint_kinds()) {
        for (const std::string& text : examples_of(k)) {
            SCOPED_TRACE(text);
            // exec: takes the words after it as its command line.
            std::size_t space = text.find(' ');
            // Only exec: texts are split, and only at the first space: "exec:sh -c cat" becomes
            // the text "exec:sh" and the single further word "-c cat". Any other text goes in
            // whole, spaces included, so that a stray space is the parser's to judge.
            endpoint e = space == std::string::npos || text.rfind("exec:", 0) != 0
                             ? parsed(text)
                             : parsed(text.substr(0, space), {text.substr(space + 1)});
            // Compares addresses, not contents: kind_of must lead back to this very row of the
            // table, so two rows that look alike can't pass for each other.
            EXPECT_EQ(&kind_of(e.k()), &k);
            // The monostate alternative would mean that no kind's options were set.
            EXPECT_FALSE(std::holds_alternative<std::monostate>(e.options));
            ++examples;
        }
    }
    // The sum must reach one example per row on average, so that the loop can't pass by having
    // found next to nothing to parse.
    EXPECT_GE(examples, endpoint_kinds().size());
}

TEST(EndpointKinds, AKindsOptionsAreItsOwnAndNoOtherKinds) {
    // Only the port and http are given here. The loopback address, the shared session with one
    // writer and keep all follow from http, and a change to any of those defaults shows up below.
    endpoint l = parsed("listen:8080,http");
    EXPECT_EQ(l.k(), kind::listen);
    EXPECT_EQ(std::get_if<tcp_options>(&l.options), nullptr);
    EXPECT_EQ(std::get_if<unix_listen_options>(&l.options), nullptr);
    const listen_options& o = std::get<listen_options>(l.options);
    // A web terminal is a shared session on loopback unless told where.
    EXPECT_EQ(o.at.host, "127.0.0.1");
    EXPECT_EQ(o.at.port, 8080u);
    EXPECT_EQ(o.share, share_policy::one);
    EXPECT_TRUE(o.keep);

    // The brackets part the address from its port and are not kept in the host. Seconds become
    // milliseconds, fractions included: 2.5 gives 2500.
    endpoint t = parsed("tcp:[::1]:2217,rfc2217,retry,timeout=2.5");
    EXPECT_EQ(std::get_if<listen_options>(&t.options), nullptr);
    const tcp_options& c = std::get<tcp_options>(t.options);
    EXPECT_EQ(c.peer.host, "::1");
    EXPECT_EQ(c.peer.port, 2217u);
    EXPECT_TRUE(c.rfc2217);
    // A bare retry takes a longest wait of 10 seconds between attempts.
    EXPECT_EQ(c.retry_ms, 10000u);
    EXPECT_EQ(c.timeout_ms, 2500u);

    // A lower-case parity letter is accepted and stored as a capital: 7e2 gives 7, 'E' and 2.
    // Options not named, such as dcd, must stay off.
    endpoint s = parsed("serial:/dev/ttyUSB0,115200,7e2,flow=rtscts,wait");
    const serial_options& so = std::get<serial_options>(s.options);
    EXPECT_EQ(so.device, "/dev/ttyUSB0");
    EXPECT_EQ(so.line.baud, 115200u);
    EXPECT_EQ(so.line.data_bits, 7);
    EXPECT_EQ(so.line.parity, 'E');
    EXPECT_EQ(so.line.stop_bits, 2);
    EXPECT_EQ(so.line.flow_control, flow::rtscts);
    EXPECT_TRUE(so.wait);
    EXPECT_FALSE(so.dcd);

    // The command in the text comes first in argv, and the further words follow unchanged.
    endpoint x = parsed("exec:sh", {"-c", "cat"});
    EXPECT_EQ(std::get<exec_options>(x.options).argv,
              (std::vector<std::string>{"sh", "-c", "cat"}));
    // The order is read, then write, so 4 is the descriptor written to. With no numbers given, -1
    // marks a descriptor as not named. These endpoints are temporaries, so each is read within the
    // expression that makes it.
    EXPECT_EQ(std::get<pipe_options>(parsed("pipe:3,4").options).write_fd, 4);
    EXPECT_EQ(std::get<pipe_options>(parsed("pipe:").options).read_fd, -1);
    EXPECT_EQ(std::get<socket_options>(parsed("socket:7").options).number, 7u);
    EXPECT_TRUE(std::get<console_options>(parsed("console,lf").options).lf);
    EXPECT_EQ(parsed("stdio").k(), kind::stdio);
}

// The parsers that several kinds share give each kind the same reading.
TEST(EndpointKinds, SharedOptionsReadAlikeInEveryKindThatTakesThem) {
    // The endpoints need names of their own, since the references taken below point into them and
    // would dangle if they were bound to temporaries.
    endpoint le = parsed("listen:0,share=all"), ue = parsed("unix-listen:/tmp/s,share=all");
    const sharing& l = std::get<listen_options>(le.options);
    const sharing& u = std::get<unix_listen_options>(ue.options);
    for (const sharing* s : {&l, &u}) {
        EXPECT_EQ(s->share, share_policy::all);
        EXPECT_TRUE(s->keep);  // a shared session serves client after client
        // No history was given, so this is the default that sharing brings: 64 times 1024 bytes.
        EXPECT_EQ(s->history, 65536u);
    }

    endpoint pe = parsed("pty:/tmp/l,mode=640,7o2"), se = parsed("serial:/dev/x,7o2");
    const pty_options& p = std::get<pty_options>(pe.options);
    const serial_options& s = std::get<serial_options>(se.options);
    EXPECT_EQ(p.link, "/tmp/l");
    // The digits are read as octal, so 640 means owner read and write, group read, and nothing for
    // others; read as decimal it would set quite different bits.
    EXPECT_EQ(p.mode, 0640);
    // The cast gives both entries the same pointer type, without which the type of the braced list
    // can't be deduced.
    for (const framing* f : {&p.dps, static_cast<const framing*>(&s.line)}) {
        EXPECT_EQ(f->data_bits, 7);
        EXPECT_EQ(f->parity, 'O');
        EXPECT_EQ(f->stop_bits, 2);
    }
    // A socket file is the owner's alone unless told; a pty is as the
    // system makes it.
    const struct {
        // -1 stands for a mode that was not given. No octal text can produce it, so it stays
        // distinct even from mode 0.
        const char* text;
        int mode;
    } modes[] = {{"unix-listen:/tmp/s", 0600}, {"unix-listen:/tmp/s,mode=660", 0660}, {"pty:", -1}};
    for (const auto& m : modes) {
        endpoint e = parsed(m.text);
        // A text that is neither kind makes std::get throw, which fails the test rather than
        // comparing a made-up mode.
        auto* u = std::get_if<unix_listen_options>(&e.options);
        EXPECT_EQ(u ? u->mode : std::get<pty_options>(e.options).mode, m.mode) << m.text;
    }

    // The address is full of colons itself, so without brackets the last group couldn't be told
    // from a port. All three kinds must fill the same address type alike.
    endpoint te = parsed("tcp:[fe80::1]:23"), de = parsed("udp:[fe80::1]:23"),
             be = parsed("udp-listen:5000");
    const net_address& tcp = std::get<tcp_options>(te.options).peer;
    const net_address& udp = std::get<udp_options>(de.options).peer;
    const net_address& bind = std::get<udp_listen_options>(be.options).at;
    EXPECT_EQ(tcp.host, "fe80::1");
    EXPECT_EQ(udp.host, tcp.host);
    EXPECT_EQ(udp.port, 23u);
    // Without an address the host stays empty, unlike the http listener above, which falls back to
    // loopback.
    EXPECT_EQ(bind.host, "");
    EXPECT_EQ(bind.port, 5000u);

    // Client and server share one options type but use different fields of it: the client names
    // whom it trusts and may turn verification off, the server shows a certificate and may name a
    // client authority.
    endpoint ce = parsed("tcp:h:1,tls,ca=c.pem,verify=no"),
             ve = parsed("listen:1,tls,cert=c,key=k,clientca=a");
    const tls_options& client = std::get<tcp_options>(ce.options).tls;
    const tls_options& server = std::get<listen_options>(ve.options).tls;
    EXPECT_TRUE(client.on && server.on);
    EXPECT_EQ(client.ca, "c.pem");
    EXPECT_FALSE(client.verify);
    EXPECT_EQ(server.cert, "c");
    EXPECT_EQ(server.clientca, "a");
}

TEST(EndpointKinds, ABadTextIsRefusedWithAMessageThatSaysWhy) {
    // Messages are compared whole, so a reworded message or an option added to a "known" list
    // needs its row changed too. Several rows sit just past a limit: 65m of history against 64m at
    // most, or the digit 8 in an octal mode. Others fix which complaint wins: cert= without tls is
    // told about the missing tls, though key= is missing as well.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"tcp:h", "tcp: wants HOST:PORT or [IPV6]:PORT with a port 1-65535, got 'h'"},
        {"tcp:h:1,timeout=0", "tcp: bad value for timeout: '0' (0.001 to 86400 seconds)"},
        {"tcp:h:1,retry=0.1",
         "tcp: bad value for retry: '0.1' (the longest wait between attempts, 0.25 to 3600 "
         "seconds)"},
        {"tcp:h:1,bogus",
         "tcp: unknown option 'bogus' (known: timeout=SECONDS, telnet, rfc2217, retry[=SECONDS], "
         "tls, ca=FILE, cert=FILE, key=FILE, servername=NAME, verify=no)"},
        {"tcp:h:1,telnet,telnet", "tcp: 'telnet' given twice"},
        {"tcp:h:1,cert=c", "tcp: cert= wants ,tls"},
        {"tcp:h:1,tls,cert=c", "tcp: cert= and key= go together"},
        {"tcp:h:1,tls,verify=maybe", "tcp: bad value for verify: 'maybe' (yes or no)"},
        {"tcp:h:1,tls,ca=", "tcp: ca= wants a file"},
        {"listen:host:70000", "listen: wants [ADDRESS:]PORT with a port 0-65535, got 'host:70000'"},
        {"listen:0,tls",
         "listen: ,tls wants cert=FILE and key=FILE (the server's certificate and key)"},
        {"listen:0,history=1k", "listen: history wants ,share"},
        {"listen:0,share,history=65m",
         "listen: bad value for history: '65m' (bytes, or k or m of them, up to 64m)"},
        {"listen:0,share=two", "listen: bad value for share: 'two' (one or all)"},
        {"listen:0,users=u",
         "listen: users= on every interface wants ,tls: passwords would cross it in clear text "
         "(or listen on 127.0.0.1)"},
        {"listen:10.0.0.1:0,users=u",
         "listen: users= on a network wants ,tls: passwords would cross it in clear text (or "
         "listen on 127.0.0.1)"},
        {"listen:0,keep,rfc2217", "listen: ,rfc2217 serves one client, not ,keep, ,share or ,http"},
        {"listen:0,http,http", "listen: 'http' given twice"},
        {"listen:0,max=0,share", "listen: bad value for max: '0' (1 to 100000)"},
        {"socket:0", "socket: wants a socket number 1-65535, got '0'"},
        {"serial:", "serial: wants DEVICE[,BAUD][,DPS][,flow=...][,dcd][,wait][,lowlatency]"},
        {"serial:/dev/null,9N1",
         "serial: DPS wants data bits 5-8, parity N/E/O/M, stop bits 1/2 (like 8N1), got '9N1'"},
        {"serial:/dev/null,1234567890123", "serial: bad baud rate '1234567890123'"},
        {"serial:/dev/null,flow=bad",
         "serial: unknown option 'flow=bad' (known: BAUD, DPS like 8N1, "
         "flow=none|rtscts|xonxoff, dcd, wait, lowlatency)"},
        {"serial:/dev/null,flow=none,flow=rtscts", "serial: 'flow' given twice"},
        {"serial:/dev/null,dcd,dcd", "serial: 'dcd' given twice"},
        {"pty:/tmp/x,mode=999", "pty: bad value for mode: '999' (octal permission bits, like 660)"},
        {"pty:/tmp/x,group=", "pty: group wants a NAME"},
        {"pty:,8N1,7E1", "pty: 'DPS' given twice"},
        {"pty:,9600",
         "pty: unknown option '9600' (known: LINK, mode=OCTAL, group=NAME, DPS like 7E1)"},
        {"unix:", "unix: wants the PATH of a socket"},
        {"unix:/tmp/s,keep", "unix: unknown option 'keep' (it takes none)"},
        {"unix-listen:/tmp/s,share,share", "unix-listen: 'share' given twice"},
        {"unix-listen:/tmp/s,history=1k",
         "unix-listen: unknown option 'history=1k' (known: keep, share[=one|all], mode=OCTAL)"},
        {"unix-listen:/tmp/s,mode=8",
         "unix-listen: bad value for mode: '8' (octal permission bits, like 660)"},
        {"udp:h", "udp: wants HOST:PORT with a port 1-65535, got 'h'"},
        {"udp:h:1,x", "udp: unknown option 'x' (it takes none)"},
        {"udp-listen:0,keep", "udp-listen: unknown option 'keep' (it takes none)"},
        {"console,bogus",
         "console: unknown option 'bogus' (known: lf, imap=RULES, omap=RULES, pckeys)"},
        {"console,pckeys,imap=crlf",
         "console: ,pckeys gives keys as the console channel does; maps are the terminal's"},
        {"console,omap=bad",
         "console: bad value for omap: no map rule 'bad' (crlf crcrlf igncr lfcr lfcrlf ignlf "
         "bsdel delbs, joined by +)"},
        {"console,lf,lf", "console: 'lf' given twice"},
        {"stdio,x", "stdio: takes no options, got 'stdio,x'"},
        {"exec:", "exec: wants a command"},
        {"pipe:3", "pipe: wants R,W (two descriptor numbers), got '3'"},
        {"bogus:1",
         "unknown endpoint 'bogus:1' (a TCP address? try 'tcp:bogus:1' or 'listen:bogus:1')"},
        {"/dev/ttyS0", "unknown endpoint '/dev/ttyS0' (a serial port? try 'serial:/dev/ttyS0')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Made anew for each row, so neither options nor a message can carry over from the row
        // before.
        endpoint e;
        std::string error;
        EXPECT_FALSE(parse(c.text, {}, e, error));
        EXPECT_EQ(error, c.error);
    }
    // A path too long for a socket is quoted cut to a line's length.
    endpoint e;
    std::string error;
    // 120 bytes exceed the 107 that fit, as a Linux socket address has 108 with the closing null.
    // The message keeps 57 characters and adds three dots, 60 in all.
    EXPECT_FALSE(parse("unix:" + std::string(120, 'a'), {}, e, error));
    EXPECT_EQ(error, "unix: the path '" + std::string(57, 'a') +
                         "...' is too long for a socket (at most 107 bytes)");
}

}  // namespace
