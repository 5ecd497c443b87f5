// comlink host's file: what a good file gives each port, and each mistake
// said with the line and column of the key and its name.
#include <gtest/gtest.h>

#include <string>

#include "host/config.h"
#include "host/run_port.h"

namespace {

using tool::host::config;
using tool::host::listener_kind;

const char kGood[] = R"(control:
  socket: /run/lab.sock
  group: dialout
defaults:
  baud: 9600
  framing: 7e1
  share: all
  idle: 600
  log: /var/log/comlink/{name}.log,max=1m
ports:
  bench:
    device: /dev/serial/by-id/usb-FTDI-if00
    description: the bench board
    baud: 115200
    listen:
      - telnet: 127.0.0.1:7001
      - rfc2217: 7002
      - http: 127.0.0.1:8001
        users: /etc/comlink/users
  router:
    device: /dev/ttyUSB1
    flow: rtscts
    banner: "router console, be gentle"
    log:
      file: /tmp/router.log
      keep: 5
    listen:
      - raw: 7101
)";

TEST(HostConfig, AGoodFileGivesEachPortItsOwnAndTheDefaultsTheRest) {
    config c;
    std::string error;
    // Asserted, not just expected, because the ports are indexed below and a failed parse may
    // leave none.
    ASSERT_TRUE(tool::host::parse(kGood, "lab.yaml", c, error)) << error;
    EXPECT_EQ(c.control, "/run/lab.sock");
    EXPECT_EQ(c.control_group, "dialout");
    ASSERT_EQ(c.ports.size(), 2u);
    const auto& b = c.ports[0];
    EXPECT_EQ(b.name, "bench");
    EXPECT_EQ(b.description, "the bench board");
    EXPECT_EQ(b.baud, 115200u);
    // Comes from the defaults, where it is written 7e1; the parity letter is stored as a capital.
    EXPECT_EQ(b.framing, "7E1");
    EXPECT_TRUE(b.share_all);
    EXPECT_EQ(b.idle_s, 600u);
    // The default log is a pattern: {name} becomes the port's own name, so ports sharing the
    // default still write to separate files.
    EXPECT_EQ(b.log, "/var/log/comlink/bench.log,max=1m");
    ASSERT_EQ(b.listeners.size(), 3u);
    EXPECT_EQ(b.listeners[0].kind, listener_kind::telnet);
    EXPECT_EQ(b.listeners[1].kind, listener_kind::rfc2217);
    EXPECT_EQ(b.listeners[1].address, "7002");
    EXPECT_EQ(b.listeners[2].users, "/etc/comlink/users");
    // The place of "- http" in the file, kept with the listener so that a later check can point to
    // it.
    EXPECT_EQ(b.listeners[2].line, 18);
    const auto& r = c.ports[1];
    EXPECT_EQ(r.baud, 9600u);
    EXPECT_EQ(r.flow, "rtscts");
    EXPECT_EQ(r.banner_text, "router console, be gentle");
    // A log written as a map is joined into the same one-line form as a plain one. It replaces the
    // default entirely: max=1m is not carried over.
    EXPECT_EQ(r.log, "/tmp/router.log,keep=5");
    for (const auto& p : c.ports)
        EXPECT_TRUE(tool::host::check_port(p, "lab.yaml", error)) << error;
}

TEST(HostConfig, APortWhoseSectionIsTheSameRunsAlikeAndAnyChangeIsSeen) {
    config a, b;
    std::string error;
    ASSERT_TRUE(tool::host::parse(kGood, "lab.yaml", a, error));
    std::string changed = kGood;
    // 7101 occurs once, in router's listener, so bench's section stays the same byte for byte. The
    // fingerprints must then differ for router alone.
    changed.replace(changed.find("7101"), 4, "7102");
    ASSERT_TRUE(tool::host::parse(changed, "lab.yaml", b, error));
    EXPECT_EQ(a.ports[0].fingerprint(), b.ports[0].fingerprint());
    EXPECT_NE(a.ports[1].fingerprint(), b.ports[1].fingerprint());
}

TEST(HostConfig, APortWithADeviceAndNoListenersIsAProfileWithItsSettings) {
    config c;
    std::string error;
    ASSERT_TRUE(
        tool::host::parse("defaults:\n  baud: 9600\nports:\n  bench:\n    device: /dev/x\n"
                          "    framing: 7E1\n  lab:\n    device: /dev/y\n    listen:\n"
                          "      - raw: 1\n",
                          "f.yaml", c, error))
        << error;
    ASSERT_EQ(c.ports.size(), 2u);
    EXPECT_TRUE(c.ports[0].profile());
    // Each part has another source: the baud rate is from the defaults, the framing is the port's
    // own, and the flow, given nowhere, falls back to none.
    EXPECT_EQ(c.ports[0].settings(), "9600 7E1, flow none");
    EXPECT_FALSE(c.ports[1].profile());
    // Having no listeners is no mistake to this check either.
    EXPECT_TRUE(tool::host::check_port(c.ports[0], "f.yaml", error)) << error;
}

struct bad_file {
    const char* text;
    const char* message;  // the whole first line of the error
};

// Lines and columns count from 1. In "    baud: fast" the value starts after four spaces and six
// characters, hence column 11. A bad value is placed at the value and an unknown key at the key; a
// missing device has no place of its own, so the port's name is pointed at. For duplicates it is
// the later entry that gets the blame.
const bad_file kBad[] = {
    {"ports:\n  a:\n    device: /dev/x\n    baud: fast\n    listen:\n      - raw: 1\n",
     "f.yaml:4:11: baud: wants a whole number from 50 to 4000000, not 'fast'"},
    {"ports:\n  a:\n    device: /dev/x\n    bauds: 9600\n    listen:\n      - raw: 1\n",
     "f.yaml:4:5: bauds: unknown key (known: announce, banner, baud, description, device, flow, "
     "framing, "
     "history, idle, listen, log, max_clients, share)"},
    {"ports:\n  a:\n    listen:\n      - raw: 1\n", "f.yaml:2:3: a: wants device:"},
    {"ports:\n  a:\n    device: /dev/x\n    listen: []\n",
     "f.yaml:4:13: listen: wants a list of listeners"},
    {"ports:\n  a:\n    device: /dev/x\n    listen:\n      - ssh: 22\n",
     "f.yaml:5:9: ssh: unknown key (known: cert, clientca, http, key, raw, rfc2217, telnet, tls, "
     "users)"},
    {"ports:\n  a:\n    device: /dev/x\n    listen:\n      - raw: 127.0.0.1:99999\n",
     "f.yaml:5:14: raw: wants [ADDRESS:]PORT, the port 0 to 65535, not '127.0.0.1:99999'"},
    {"ports:\n  a:\n    device: /dev/x\n    framing: 9N1\n    listen:\n      - raw: 1\n",
     "f.yaml:4:14: framing: wants data bits, parity and stop bits like 8N1 or 7E2, not '9N1'"},
    {"ports:\n  a:\n    device: /dev/x\n    flow: hardware\n    listen:\n      - raw: 1\n",
     "f.yaml:4:11: flow: wants none, rtscts or xonxoff, not 'hardware'"},
    {"ports:\n  a:\n    device: /dev/x\n    listen:\n      - raw: 1\n        tls: true\n",
     "f.yaml:6:14: tls: wants cert: and key: beside it"},
    {"ports:\n  a:\n    device: /dev/x\n    listen:\n      - raw: 1\n  b:\n    device: /dev/y\n"
     "    listen:\n      - telnet: 1\n",
     "f.yaml:9:9: b: 1 is given to another listener already"},
    {"ports:\n  a:\n    device: /dev/x\n    listen:\n      - raw: 1\n  a:\n    device: /dev/y\n"
     "    listen:\n      - raw: 2\n",
     "f.yaml:6:3: a: a second port of that name"},
    {"ports:\n  a:\n    device: /dev/x\n    listen:\n      - raw: 1\n  b:\n    device: /dev/x\n"
     "    listen:\n      - raw: 2\n",
     "f.yaml:6:3: b: device: /dev/x is another port's device already"},
    {"defaults:\n  share: some\nports:\n  a:\n    device: /dev/x\n    listen:\n      - raw: 1\n",
     "f.yaml:2:10: share: wants one (the first client writes) or all, not 'some'"},
    {"ports:\n  a:\n    device: /dev/x\n    listen: [\n",
     "f.yaml:5:1: end of sequence flow not found"},
    {"ports:\n  a:\n    device: /dev/x\n    listen:\n      - raw: 1\nextra: 1\n",
     "f.yaml:6:1: extra: unknown key (known: control, defaults, ports)"},
    {"ports:\n  'a b':\n    device: /dev/x\n    listen:\n      - raw: 1\n",
     "f.yaml:2:3: a b: a port's name wants letters, digits, '-', '_' and '.' only"},
};

TEST(HostConfig, EachMistakeIsSaidWithItsLineColumnAndKeyAndTheFileIsRefused) {
    for (const bad_file& b : kBad) {
        config c;
        std::string error;
        EXPECT_FALSE(tool::host::parse(b.text, "f.yaml", c, error)) << b.text;
        // Only the first line is compared, since one mistake may bring further lines after it.
        // Without a newline, find gives npos and substr takes the whole text.
        EXPECT_EQ(error.substr(0, error.find('\n')), b.message) << b.text;
    }
}

TEST(HostConfig, AllMistakesOfAFileAreSaidAtOnce) {
    config c;
    std::string error;
    // Both values are out of range, and the parser must go on after the first to report the
    // second.
    EXPECT_FALSE(
        tool::host::parse("ports:\n  a:\n    device: /dev/x\n    baud: 0\n    idle: -1\n    "
                          "listen:\n      - raw: 1\n",
                          "f.yaml", c, error));
    // Searched for anywhere in the text, so the order of the two messages is left open.
    EXPECT_NE(error.find("f.yaml:4:11: baud:"), std::string::npos) << error;
    EXPECT_NE(error.find("f.yaml:5:11: idle:"), std::string::npos) << error;
}

TEST(HostConfig, WhatOnlyTheListenerCanTellIsFoundByTheCheckWithItsPlace) {
    config c;
    std::string error;
    // A login off loopback wants TLS, as listen: says.
    ASSERT_TRUE(tool::host::parse(
        "ports:\n  a:\n    device: /dev/x\n    listen:\n      - telnet: 0.0.0.0:7001\n"
        "        users: /etc/comlink/users\n",
        "f.yaml", c, error))
        << error;
    EXPECT_FALSE(tool::host::check_port(c.ports[0], "f.yaml", error));
    // A search that may match only at position 0 is a test for a prefix, so the advice after it
    // can change freely. The first "listen:" is the key in the file, the second opens the endpoint
    // parser's own message. Column 9 is where telnet starts, after six spaces and "- ".
    EXPECT_EQ(error.rfind("f.yaml:5:9: listen: listen: users= on a network wants ,tls", 0), 0u)
        << error;
}

}  // namespace
