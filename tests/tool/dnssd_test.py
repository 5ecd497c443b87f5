"""End-to-end tests of ports found on the network: hosts in network
namespaces joined by a bridge, each with its own system bus and its own
avahi-daemon; servers announce their ports (announce_ports, a test program
over the command's announcer), and a client host finds them with `comlink
ports --network`, with avahi-browse as the peer, and connects to them with
net:NAME, byte-exact, through comlink and socat listeners serving ptys.
Also: no daemon (one line, serving on, announced once it comes), no bus at
all, a name two hosts announce (both seen, under distinct names), withdraw.

Usage: dnssd_test.py COMLINK ANNOUNCE_PORTS [unittest arguments]"""
import ctypes
import ctypes.util
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness as h  # noqa: E402

COMLINK = h.take_command()
ANNOUNCE = h.usable(h.take_argument("ANNOUNCE_PORTS"))
LIMIT = h.LIMIT = 20  # seconds: no step of a test waits longer
SERVICE = "_comlink._tcp"


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=LIMIT, **kw)


def eventually(get, limit=None, pause=0.2):
    """What get() gives once it is true, or its last value after the limit
    (h.wait_for, for a test that wants the value that held)."""
    last = []

    def holds():
        last[:] = [get()]
        return bool(last[0])

    h.wait_for(holds, limit, pause)
    return last[0]


def die_with_the_test():
    """For a child: killed when the test's process ends, however it ends, so
    that no daemon outlives it (and with the last of them the namespaces
    go)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def why_no_namespaces():
    """Why hosts in network namespaces cannot be made here; None when they can."""
    for prog in ("ip", "nsenter", "unshare", "avahi-daemon", "avahi-browse", "avahi-resolve",
                 "dbus-daemon", "socat", "ss"):
        if not shutil.which(prog):
            return prog + " is not installed (scripts/install-deps installs it)"
    if os.geteuid() != 0:
        return "network namespaces need root (CAP_NET_ADMIN)"
    r = subprocess.run(["unshare", "-n", "-m", "ip", "link", "add", "t0", "type", "veth", "peer",
                        "name", "t1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=LIMIT)
    if r.returncode != 0:
        return "cannot make a network namespace with links: " + r.stderr.decode().strip()
    return None


DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
"""

AVAHI_CONF = """[server]
host-name=%s
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class Host:
    """A network namespace with an address on the bridge, its own /run (in a
    mount namespace), system bus and avahi-daemon. An anchor process holds
    the namespaces: they go when it does, which nothing outlives."""

    def __init__(self, net, index, name):
        self.net, self.name = net, name
        self.address = "%s.%d" % (net.subnet, index + 1)
        self.dir = os.path.join(net.dir, name)
        self.run_dir = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(self.run_dir, "dbus"))
        os.makedirs(os.path.join(self.run_dir, "avahi-daemon"))
        with open(os.path.join(self.dir, "dbus.conf"), "w") as f:
            f.write(DBUS_CONF)
        with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONF % self.name)
        self.avahi = self.avahi_err = None
        self.env = dict(os.environ,
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/dbus/system_bus_socket" %
                        self.run_dir)
        self.anchor = net.anchor("mount --bind %s /run" % self.run_dir)
        veth = "%sv%d" % (net.prefix, index)
        net.sh("ip", "link", "add", veth, "type", "veth", "peer", "name", veth + "p")
        net.sh("ip", "link", "set", veth, "netns", str(net.switch.pid))
        net.sh("nsenter", "-t", str(net.switch.pid), "-n", "ip", "link", "set", veth, "master",
               "br0", "up")
        net.sh("ip", "link", "set", veth + "p", "netns", str(self.anchor.pid))
        self.sh("ip", "link", "set", veth + "p", "name", "eth0")
        self.sh("ip", "addr", "add", self.address + "/24", "dev", "eth0")
        self.sh("ip", "link", "set", "eth0", "up", "multicast", "on")
        self.sh("ip", "link", "set", "lo", "up")
        net.spawn(self.inside(["dbus-daemon", "--config-file=" +
                               os.path.join(self.dir, "dbus.conf"), "--nofork", "--nopidfile"]))
        sock = os.path.join(self.run_dir, "dbus", "system_bus_socket")
        if not h.wait_for(lambda: os.path.exists(sock), 10):
            raise RuntimeError("%s: the bus did not start" % self.name)
        self.start_daemon()

    def net_only(self, cmd):
        """cmd run in this host's network namespace (and the machine's files)."""
        return ["nsenter", "-t", str(self.anchor.pid), "-n", "--"] + cmd

    def inside(self, cmd):
        """cmd run in this host's network namespace with its own /run."""
        return ["nsenter", "-t", str(self.anchor.pid), "-n", "-m", "--"] + cmd

    def sh(self, *cmd):
        return self.net.sh(*self.net_only(list(cmd)))

    def start_daemon(self):
        self.avahi_err = open(os.path.join(self.dir, "avahi.log"), "ab")
        self.avahi = self.net.spawn(self.inside(
            ["avahi-daemon", "-f", os.path.join(self.dir, "avahi.conf"), "--no-drop-root",
             "--no-chroot", "--no-rlimits", "--no-proc-title"]), stderr=self.avahi_err,
            stdout=self.avahi_err)
        # Running once it answers on the bus as the host it was told to be.
        ok = h.wait_for(lambda: self.run_in(["avahi-resolve", "-n", self.name + ".local"],
                                            check=False).returncode == 0, pause=0.2)
        if not ok:
            raise RuntimeError("%s: avahi-daemon did not start: %s" % (self.name,
                               open(os.path.join(self.dir, "avahi.log")).read()))

    def stop_daemon(self):
        self.net.end(self.avahi)
        self.avahi = None
        self.avahi_err.close()

    def run_in(self, cmd, check=True, timeout=LIMIT, **kw):
        """cmd in this host's network namespace, on its bus."""
        return subprocess.run(self.net_only(cmd), check=check, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, env=self.env,
                              preexec_fn=die_with_the_test, **kw)

    def popen(self, cmd, **kw):
        return self.net.spawn(self.net_only(cmd), env=self.env, **kw)


class Network:
    """Hosts joined by a bridge in a namespace of its own."""

    def __init__(self, names):
        self.prefix = "cl%d" % os.getpid()
        self.subnet = "10.%d.%d" % (100 + os.getpid() % 100, os.getpid() // 100 % 250)
        self.dir = tempfile.mkdtemp(prefix="comlink-dnssd-")
        self.procs = []
        self.hosts = {}
        try:
            self.switch = self.anchor("true")
            self.sh("nsenter", "-t", str(self.switch.pid), "-n", "ip", "link", "add", "br0",
                    "type", "bridge")
            self.sh("nsenter", "-t", str(self.switch.pid), "-n", "ip", "link", "set", "br0", "up")
            for i, n in enumerate(names):
                self.hosts[n] = Host(self, i, n)
        except BaseException:
            self.close()
            raise

    def sh(self, *cmd):
        return run(*cmd)

    def anchor(self, setup):
        """A process in new network and mount namespaces, after setup there."""
        a = self.spawn(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c",
                        setup + " && echo up && exec sleep 3600"], stdout=subprocess.PIPE)
        if a.stdout.readline() != b"up\n":
            raise RuntimeError("cannot make namespaces for a host (%s)" % setup)
        return a

    def spawn(self, cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(cmd, preexec_fn=die_with_the_test, **kw)
        self.procs.append(p)
        return p

    def end(self, p):
        """Ends p (h.stop: SIGTERM, then SIGKILL after 5 s) and closes its
        pipes; what it wrote on stderr, when an h.Stderr read it."""
        if not p:
            return ""
        if p.stdin and not p.stdin.closed:
            try:
                p.stdin.close()
            except BrokenPipeError:
                pass
        h.stop(p, 5)
        reader = getattr(p, "stderr_reader", None)
        return reader.text() if reader else ""

    def close(self):
        for p in reversed(self.procs):
            self.end(p)
        for host in self.hosts.values():
            if host.avahi_err and not host.avahi_err.closed:
                host.avahi_err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


NET = None
SKIP = None


def setUpModule():
    global NET, SKIP
    SKIP = why_no_namespaces()
    if SKIP:
        return
    NET = Network(["h1", "h2", "h3", "client"])


def tearDownModule():
    if NET:
        NET.close()


class Announcer:
    """announce_ports in a host: its ports, as established, by index."""

    def __init__(self, host, ports, env=None):
        self.err = tempfile.TemporaryFile()
        cmd = [ANNOUNCE] + ports
        if host:
            self.p = host.popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=self.err)
        else:
            self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self.err, env=env)
        self.names = {}
        self.out = b""

    def read_until(self, pred, limit=LIMIT):
        deadline = time.time() + limit
        while not pred() and time.time() < deadline:
            r, _, _ = select.select([self.p.stdout], [], [], max(0, deadline - time.time()))
            if not r:
                break
            chunk = os.read(self.p.stdout.fileno(), 4096)
            if not chunk:
                break
            self.out += chunk
            for line in chunk.decode().splitlines():
                w = line.split(" ", 2)
                if w[0] == "established":
                    self.names[int(w[1])] = w[2]
        return pred()

    def established(self, n, limit=LIMIT):
        return self.read_until(lambda: len(self.names) >= n, limit)

    def say(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def stderr(self):
        if self.err.closed:
            return self.err_text
        self.err.seek(0)
        return self.err.read().decode()

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)
        if not self.err.closed:
            self.err_text = self.stderr()
            self.err.close()
        for f in (self.p.stdin, self.p.stdout):
            if not f.closed:
                f.close()
        return self.p.returncode


def browse_avahi(host, limit=LIMIT):
    """avahi-browse -rtp in host: {name: (host, address, port, {txt})}."""
    r = host.run_in(["avahi-browse", "-rtp", SERVICE], check=False, timeout=limit)
    found = {}
    for line in r.stdout.decode(errors="replace").splitlines():
        f = line.split(";")
        if f[0] != "=" or len(f) < 10 or f[2] != "IPv4":
            continue
        name = f[3].replace("\\032", " ").replace("\\035", "#")
        txt = {}
        for item in f[9].split('" "'):
            k, _, v = item.strip('"').partition("=")
            txt[k] = v
        found[name] = (f[6], f[7], int(f[8]), txt)
    return found


def ports_network(host, *extra):
    r = host.run_in([COMLINK, "ports", "--network", "--json"] + list(extra), check=False)
    if r.returncode != 0:
        sys.stderr.write("comlink ports --network: status %d: %s" % (r.returncode,
                                                                     r.stderr.decode()))
        return None
    return {p["name"]: p for p in json.loads(r.stdout.decode())}


def inherited_descriptors(pid):
    """The descriptors of pid above 2 that a child it started would inherit."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
            flags = next(l for l in f if l.startswith("flags:")).split()[1]
        if int(fd) > 2 and not int(flags, 8) & 0o2000000:
            out.append((fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
    return out


class NoDaemonHere(unittest.TestCase):
    """On this machine's own namespace, which has no avahi-daemon on the bus
    the tests name: the behaviour without one."""

    def test_announcer_without_a_bus_says_so_once_and_serves_on(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/comlink-test-bus")
        a = Announcer(None, ["lonely=raw:4000"], env)
        try:
            time.sleep(3)  # several attempts to reach the daemon
            # The caller's loop runs on: it answers at once.
            a.say("withdraw 0")
            self.assertTrue(a.read_until(lambda: b"withdrawn 0" in a.out, 5), a.out)
            self.assertIsNone(a.p.poll())
            self.assertEqual(inherited_descriptors(a.p.pid), [])
        finally:
            self.assertEqual(a.close(), 0)
        lines = a.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("avahi-daemon", lines[0])
        self.assertIn("serving on", lines[0])

    def test_finding_without_a_bus_fails_in_one_line(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/comlink-test-bus")
        for cmd in ([COMLINK, "ports", "--network"], [COMLINK, "bridge", "net:lab", "stdio"]):
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               stdin=subprocess.DEVNULL, timeout=LIMIT)
            self.assertEqual(r.returncode, 1, cmd)
            err = r.stderr.decode().splitlines()
            self.assertEqual(len(err), 1, err)
            self.assertIn("avahi-daemon", err[0])

    def test_bad_net_endpoints_are_refused(self):
        for text, says in (("net:", "wants the NAME"), ("net:x,color=red", "unknown option"),
                           ("net:x,timeout=0", "bad value for timeout"),
                           ("net:x,timeout=1,timeout=2", "given twice"),
                           ("net:" + "n" * 64, "1 to 63 bytes")):
            r = subprocess.run([COMLINK, "bridge", text, "stdio"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=LIMIT)
            self.assertEqual(r.returncode, 2, text)
            self.assertIn(says, r.stderr.decode(), text)


class OnTheNetwork(unittest.TestCase):
    def setUp(self):
        if SKIP:
            self.skipTest(SKIP)
        self.h1, self.h2, self.h3 = NET.hosts["h1"], NET.hosts["h2"], NET.hosts["h3"]
        self.client = NET.hosts["client"]

    def announce(self, host, ports):
        a = Announcer(host, ports)
        self.addCleanup(a.close)
        return a

    def device(self):
        d = h.Pty(blocking=False)
        self.addCleanup(d.close)
        return d

    def listener(self, host, cmd, port):
        p = host.popen(cmd, stderr=subprocess.PIPE)
        err = h.Stderr(p)
        self.addCleanup(NET.end, p)
        ok = h.wait_for(lambda: host.run_in(["sh", "-c", "ss -ltn | grep -q ':%d '" % port],
                                            check=False).returncode == 0, pause=0.1)
        self.assertTrue(ok, "%s did not listen on %d: %s" % (
            cmd, port, err.text()))
        return p

    def exchange(self, name, device):
        """net:NAME from the client, bridged to stdio: bytes both ways, all
        256 values, checked byte for byte."""
        b = self.client.popen([COMLINK, "bridge", "net:" + name, "stdio"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err = h.Stderr(b)
        self.addCleanup(NET.end, b)
        rnd = random.Random(name)
        up = bytes(range(256)) + bytes(rnd.getrandbits(8) for _ in range(20000))
        down = bytes(reversed(range(256))) + bytes(rnd.getrandbits(8) for _ in range(20000))
        b.stdin.write(up)
        b.stdin.flush()
        got = device.read(len(up))
        self.assertEqual(len(got), len(up), err.text())
        self.assertEqual(got, up)
        self.assertEqual(h.write_all(device.master, down), len(down))
        self.assertEqual(h.read_exactly(b.stdout.fileno(), len(down)), down)
        NET.end(b)
        return err.text()

    def test_every_port_is_found_and_connected_by_name(self):
        # h1: an RFC 2217 listener (comlink), h2: raw TCP (socat making the
        # pty), h3: raw TCP (comlink) and a web terminal only port.
        d1, d3 = self.device(), self.device()
        self.listener(self.h1, [COMLINK, "bridge", "serial:" + d1.name,
                                "listen:4001,rfc2217"], 4001)
        link = os.path.join(NET.dir, "h2", "tty")
        self.listener(self.h2, ["socat", "TCP-LISTEN:4002,reuseaddr,fork",
                                "PTY,link=%s,raw,echo=0" % link], 4002)
        self.listener(self.h3, [COMLINK, "bridge", "serial:" + d3.name, "listen:4003,keep"],
                      4003)
        a1 = self.announce(self.h1, ["bench-a=rfc2217:4001+http:8080=Arduino on bench A"])
        a2 = self.announce(self.h2, ["bench-b=raw:4002=socat pty"])
        a3 = self.announce(self.h3, ["bench-c=raw:4003+telnet:4023", "web-only=http:8081",
                                     "talker=http:8082+telnet:4024"])
        for a, n in ((a1, 1), (a2, 1), (a3, 3)):
            self.assertTrue(a.established(n), a.stderr())
        want = {"bench-a": (self.h1, 4001, "rfc2217,http", "Arduino on bench A"),
                "bench-b": (self.h2, 4002, "raw", "socat pty"),
                "bench-c": (self.h3, 4003, "raw,telnet", ""),
                "web-only": (self.h3, 8081, "http", ""),
                "talker": (self.h3, 4024, "http,telnet", "")}

        seen = eventually(lambda: (lambda f: f if set(want) <= set(f) else None)(
            browse_avahi(self.client)))
        self.assertTrue(seen, browse_avahi(self.client))
        for name, (host, port, protocols, desc) in want.items():
            where, address, p, txt = seen[name]
            self.assertEqual((where, address, p), (host.name + ".local", host.address, port), name)
            self.assertEqual(txt["name"], name)
            self.assertEqual(txt["protocols"], protocols)
            self.assertEqual(txt.get("description", ""), desc)
            self.assertEqual(txt["test"], "yes")
        # The standard types of the listeners that have one, for other tools.
        r = self.client.run_in(["avahi-browse", "-tp", "_rfc2217._tcp"], check=False)
        self.assertIn("bench-a", r.stdout.decode())
        r = self.client.run_in(["avahi-browse", "-tp", "_telnet._tcp"], check=False)
        self.assertIn("bench-c", r.stdout.decode())

        # A client whose daemon has just started, with nothing cached, lists
        # them all at its first look.
        self.client.stop_daemon()
        self.client.start_daemon()
        started = time.time()
        found = ports_network(self.client)
        took = time.time() - started
        self.assertIsNotNone(found)
        self.assertLessEqual(set(want), set(found), (found, took))
        for name, (host, port, protocols, desc) in want.items():
            f = found[name]
            self.assertEqual((f["host"], f["address"], f["port"], f["description"]),
                             (host.name + ".local", host.address, port, desc), name)
            self.assertEqual(",".join(f["protocols"]), protocols)
            self.assertEqual(f["txt"]["test"], "yes")
        self.assertEqual(found["bench-a"]["protocols"], {"rfc2217": 4001, "http": 8080})

        r = self.client.run_in([COMLINK, "ports", "--network"])
        lines = {line.split()[0]: line for line in r.stdout.decode().splitlines()}
        self.assertIn("bench-a", lines)
        self.assertRegex(lines["bench-a"], r"^bench-a +h1\.local +%s:4001 +rfc2217:4001,"
                         r"http:8080 +Arduino on bench A$" % self.h1.address.replace(".", r"\."))
        self.assertRegex(lines["bench-b"], r"h2\.local +%s:4002 +raw:4002 +socat pty$" %
                         self.h2.address.replace(".", r"\."))

        err = self.exchange("bench-a", d1)
        self.assertIn("%s port 4001, rfc2217" % self.h1.address, err)
        # socat makes its pty when a client connects: the far end is opened
        # once the bridge is there.
        b = self.client.popen([COMLINK, "bridge", "net:bench-b", "stdio"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(NET.end, b)
        self.assertTrue(h.wait_for(lambda: os.path.exists(link)), "socat made no pty")
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        up = bytes(range(256)) * 40
        b.stdin.write(up)
        b.stdin.flush()
        self.assertEqual(h.read_exactly(fd, len(up)), up)
        self.assertEqual(h.write_all(fd, bytes(reversed(up))), len(up))
        self.assertEqual(h.read_exactly(b.stdout.fileno(), len(up)), bytes(reversed(up)))
        NET.end(b)
        err = self.exchange("bench-c", d3)
        self.assertIn("%s port 4003, raw" % self.h3.address, err)

        # A port with telnet and no raw listener is reached by telnet
        # (nobody listens here: where it went is what counts).
        r = self.client.run_in([COMLINK, "bridge", "net:talker", "stdio"], check=False,
                               stdin=subprocess.DEVNULL)
        self.assertIn("%s port 4024, telnet" % self.h3.address, r.stderr.decode())
        r = self.client.run_in([COMLINK, "bridge", "net:web-only", "stdio"], check=False,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn("offers no serial connection", r.stderr.decode())
        r = self.client.run_in([COMLINK, "bridge", "net:nobody-has-it,timeout=1", "stdio"],
                               check=False, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no port named 'nobody-has-it' on the network", r.stderr.decode())

    def test_a_name_on_two_hosts_is_seen_twice_under_distinct_names(self):
        a1 = self.announce(self.h1, ["twin=raw:5001=first"])
        self.assertTrue(a1.established(1), a1.stderr())
        self.assertEqual(a1.names[0], "twin")
        self.assertTrue(eventually(lambda: "twin" in browse_avahi(self.h2)))
        a2 = self.announce(self.h2, ["twin=raw:5002=second"])
        self.assertTrue(a2.established(1), a2.stderr())
        self.assertNotEqual(a2.names[0], "twin")
        self.assertIn("taken on the network", a2.stderr())
        other = a2.names[0]
        both = eventually(lambda: (lambda f: f if {"twin", other} <= set(f) else None)(
            ports_network(self.client) or {}))
        self.assertTrue(both, ports_network(self.client))
        self.assertEqual((both["twin"]["host"], both["twin"]["port"]), ("h1.local", 5001))
        self.assertEqual((both[other]["host"], both[other]["port"]), ("h2.local", 5002))
        self.assertEqual(both[other]["port_name"], "twin")
        self.assertEqual(both[other]["description"], "second")
        seen = browse_avahi(self.client)
        self.assertEqual(seen["twin"][2], 5001)
        self.assertEqual(seen[other][2], 5002)
        # net:twin is the port announced as twin; once it is gone, the one
        # whose server calls it twin. Nobody listens there: the line that
        # says where it went is what counts.
        r = self.client.run_in([COMLINK, "bridge", "net:twin,timeout=3", "stdio"], check=False,
                               stdin=subprocess.DEVNULL)
        self.assertIn("is 'twin' on h1.local (%s port 5001, raw)" % self.h1.address,
                      r.stderr.decode())
        a1.close()
        self.assertTrue(eventually(lambda: "twin" not in browse_avahi(self.client)))
        r = self.client.run_in([COMLINK, "bridge", "net:twin,timeout=3", "stdio"], check=False,
                               stdin=subprocess.DEVNULL)
        self.assertIn("is '%s' on h2.local (%s port 5002, raw)" % (other, self.h2.address),
                      r.stderr.decode())

    def test_withdrawn_ports_leave_the_network(self):
        a = self.announce(self.h1, ["going=raw:5101", "staying=raw:5102"])
        self.assertTrue(a.established(2), a.stderr())
        # Its connection to the daemon stays out of a server's children.
        self.assertEqual(inherited_descriptors(a.p.pid), [])
        self.assertTrue(eventually(lambda: {"going", "staying"} <= set(browse_avahi(
            self.client))))
        a.say("withdraw 0")
        gone = eventually(lambda: (lambda f: "going" not in f and "staying" in f)(
            browse_avahi(self.client)))
        self.assertTrue(gone, browse_avahi(self.client))

    def test_a_host_announces_the_ports_it_serves_off_loopback_and_follows_reloads(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        devices = [self.device() for _ in range(3)]
        path = os.path.join(tmp.name, "host.yaml")

        def write(ports):
            text = "control:\n  socket: %s\nports:\n" % os.path.join(tmp.name, "host.sock")
            for name, (device, listen, extra) in ports.items():
                text += "  %s:\n    device: %s\n    description: the %s board\n" % (
                    name, device.name, name)
                text += "    listen:\n" + "".join("      - %s\n" % l for l in listen) + extra
            with open(path, "w") as f:
                f.write(text)

        ports = {
            "bench": (devices[0], ["raw: 0.0.0.0:5201", "telnet: 5202"], ""),
            "private": (devices[1], ["raw: 127.0.0.1:5203"], ""),  # nobody else reaches it
            "quiet": (devices[2], ["raw: 0.0.0.0:5204"], "    announce: false\n"),
        }
        write(ports)
        host = self.h2.popen([COMLINK, "host", path], stderr=subprocess.PIPE)
        err = h.Stderr(host)
        self.addCleanup(NET.end, host)
        seen = eventually(lambda: "bench" in browse_avahi(self.client))
        found = browse_avahi(self.client)
        self.assertTrue(seen, (found, err.text()))
        self.assertEqual(found["bench"][3].get("protocols"), "raw,telnet", found["bench"])
        self.assertEqual(found["bench"][3].get("description"), "the bench board")
        self.assertNotIn("private", found)
        self.assertNotIn("quiet", found)
        # Found by name, it is the host's port: what the device says comes.
        b = self.client.popen([COMLINK, "bridge", "net:bench", "stdio"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        berr = h.Stderr(b)
        self.addCleanup(NET.end, b)
        self.assertEqual(h.write_all(devices[0].master, b"from the bench\n"), 15)
        self.assertIn(b"from the bench", h.read_until(b.stdout.fileno(), lambda g: b"from the bench" in g),
                      berr.text())
        NET.end(b)
        # A reload that removes the port takes it off the network.
        del ports["bench"]
        write(ports)
        host.send_signal(signal.SIGHUP)
        gone = eventually(lambda: "bench" not in browse_avahi(self.client))
        self.assertTrue(gone, err.text())

    def test_a_long_description_is_cut_to_fit_and_a_long_name_refused(self):
        desc = "\u00e9" * 150  # 300 bytes of UTF-8, over what a TXT string holds
        a = self.announce(self.h2, ["n" * 64 + "=raw:5201", "wordy=raw:5202=" + desc])
        self.assertTrue(a.established(1), a.stderr())
        self.assertEqual(a.names, {1: "wordy"})
        self.assertIn("cannot announce '%s': a name on the network takes 1 to 63 bytes" %
                      ("n" * 64), a.stderr())
        found = eventually(lambda: (ports_network(self.client) or {}).get("wordy"))
        self.assertTrue(found)
        got = found["description"]
        self.assertTrue(desc.startswith(got) and len(got) > 100, got)
        self.assertLessEqual(len(("description=" + got).encode()), 255)

    def test_no_daemon_says_so_once_and_the_ports_come_with_it(self):
        self.h3.stop_daemon()
        self.addCleanup(lambda: self.h3.avahi or self.h3.start_daemon())
        d = self.device()
        self.listener(self.h3, [COMLINK, "bridge", "serial:" + d.name, "listen:4301,keep"], 4301)
        a = self.announce(self.h3, ["late=raw:4301=after the daemon"])
        time.sleep(3)  # several attempts go by
        a.say("withdraw 5")  # no such port: the loop still answers at once
        self.assertTrue(a.read_until(lambda: b"withdrawn 5" in a.out, 5), a.out)
        lines = a.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("avahi-daemon", lines[0])
        self.assertNotIn(b"established", a.out)
        # Served meanwhile, by address.
        r = self.client.run_in([COMLINK, "bridge", "tcp:%s:4301" % self.h3.address, "stdio"],
                               input=b"x", check=False)
        self.assertEqual(d.read(1, 5), b"x", r.stderr)
        self.h3.start_daemon()
        self.assertTrue(a.established(1), a.stderr())
        self.assertEqual(a.names[0], "late")
        self.assertTrue(eventually(lambda: "late" in (ports_network(self.client) or {})))
        self.exchange("late", d)
        # And after a restart of the daemon, again.
        self.h3.stop_daemon()
        a.names.clear()
        self.h3.start_daemon()
        self.assertTrue(a.established(1), a.stderr())
        self.assertTrue(eventually(lambda: "late" in browse_avahi(self.client)))


if __name__ == "__main__":
    unittest.main()
