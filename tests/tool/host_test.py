"""End-to-end tests of `comlink host`: several named ports from one file,
each on a socat pty pair, served at once; a device that goes and comes back
while the others stream; reload by SIGHUP and by request; the control
socket's status and kick; and pyserial's RFC 2217 client as a peer."""
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest

import harness
from harness import closed_by_peer, free_port, recv_exactly, wait_for

COMLINK = harness.take_command()
PYTHON = "/usr/bin/python3"  # the system's, where python3-serial is installed
LIMIT = harness.LIMIT = 30  # seconds: no step of a test waits longer
GREETED = b"joined as "


def until(sock, marker, limit=None):
    """What sock gives up to the end of marker (or until it ends, or the limit
    passes), a byte at a time: what follows the marker is left in the socket
    for the test that streams through it."""
    got = b""
    deadline = time.time() + (LIMIT if limit is None else limit)
    while marker not in got and time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            chunk = sock.recv(1)
        except socket.timeout:
            break
        except ConnectionError:
            break
        if not chunk:
            break
        got += chunk
    return got


class Device:
    """A socat pty pair: the host opens `link`, the test holds the far end.
    Ending socat closes both, as an adapter pulled out does."""

    def __init__(self, directory, name):
        self.link = os.path.join(directory, name)
        self.far = os.path.join(directory, name + ".far")
        self.proc = None
        self.fd = -1

    def plug(self):
        self.proc = subprocess.Popen(
            ["socat", "PTY,link=%s,raw,echo=0" % self.link, "PTY,link=%s,raw,echo=0" % self.far],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(self.link) and os.path.exists(self.far)):
            raise AssertionError("socat made no ptys")
        self.fd = os.open(self.far, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def unplug(self):
        os.close(self.fd)
        self.fd = -1
        harness.stop(self.proc)
        wait_for(lambda: not os.path.exists(self.link))

    def read_exactly(self, n, limit=None):
        return harness.read_exactly(self.fd, n, limit)

    def write_all(self, data, limit=None):
        return harness.write_all(self.fd, data, limit)


def stream(sock, dev, payload_up, payload_down):
    """Both ways at once: payload_up from the client to the device, and
    payload_down from the device to the client; returns what each end got."""
    got = {}

    def up():
        sock.sendall(payload_up)

    def down():
        dev.write_all(payload_down)

    def at_device():
        got["device"] = dev.read_exactly(len(payload_up))

    threads = [threading.Thread(target=f) for f in (up, down, at_device)]
    for t in threads:
        t.start()
    got["client"] = recv_exactly(sock, len(payload_down))
    for t in threads:
        t.join(LIMIT)
    return got


class Host(harness.Proc):
    """A running `comlink host FILE`, its stderr read by the harness."""

    def __init__(self, path):
        super().__init__([COMLINK, "host", path])

    def wait_for(self, pattern, start=0, limit=None):
        return self.stderr.wait_for(pattern, limit, start)

    def seen(self):
        return len(self.lines)

    def stop(self):
        rc = super().stop()
        if rc == -signal.SIGKILL:
            raise AssertionError("the host did not end on SIGTERM")
        return rc


def port_section(name, device, listeners, extra=""):
    text = "  %s:\n    device: %s\n    listen:\n" % (name, device)
    for kind, port in listeners:
        text += "      - %s: 127.0.0.1:%d\n" % (kind, port)
    return text + extra


class HostCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.control = os.path.join(self.dir, "control.sock")
        self.file = os.path.join(self.dir, "host.yaml")
        self.devices = {}
        self.hosts = []
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        for h in self.hosts:
            h.stop()
        for d in self.devices.values():
            if d.fd >= 0:
                d.unplug()
        self.tmp.cleanup()

    def device(self, name):
        d = Device(self.dir, name)
        d.plug()
        self.devices[name] = d
        return d

    def write(self, ports, defaults="  history: 0\n  banner: false\n"):
        text = "control:\n  socket: %s\ndefaults:\n%sports:\n%s" % (self.control, defaults, ports)
        tmp = self.file + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.file)  # a reload never reads half a file

    def host(self):
        h = Host(self.file)
        self.hosts.append(h)
        h.wait_for(r"host serves \d+ port")
        return h

    def client(self, port, greeted=True):
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.socks.append(s)
        if greeted:
            self.assertIn(GREETED, until(s, GREETED))
            until(s, b"\r\n")
        return s

    def ask(self, *words):
        return subprocess.run([COMLINK, "host", *words, "--control", self.control],
                              capture_output=True, timeout=LIMIT)

    def status(self):
        r = self.ask("status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return {p["name"]: p for p in json.loads(r.stdout)["ports"]}


class Serving(HostCase):
    def test_three_ports_stream_byte_exact_while_one_device_goes_and_comes_back(self):
        names = ["lab1", "lab2", "lab3"]
        ports = {n: free_port() for n in names}
        devs = {n: self.device(n) for n in names}
        self.write("".join(port_section(n, devs[n].link, [("raw", ports[n])]) for n in names))
        h = self.host()
        socks = {n: self.client(ports[n]) for n in names}
        rnd = random.Random(7)
        for n in names:
            up, down = rnd.randbytes(100000), rnd.randbytes(100000)
            got = stream(socks[n], devs[n], up, down)
            self.assertEqual(got["device"], up, n)
            self.assertEqual(got["client"], down, n)
        # lab2's device goes while lab1 and lab3 stream, and comes back.
        mark = h.seen()
        devs["lab2"].unplug()
        h.wait_for(r"lab2 .* is gone", mark)
        self.assertFalse(self.status()["lab2"]["present"])
        for round_ in range(2):
            for n in ("lab1", "lab3"):
                up, down = rnd.randbytes(200000), rnd.randbytes(200000)
                got = stream(socks[n], devs[n], up, down)
                self.assertEqual(got["device"], up, (n, round_))
                self.assertEqual(got["client"], down, (n, round_))
            if round_ == 0:
                devs["lab2"].plug()
                h.wait_for(r"lab2 .* is back", mark)
        self.assertTrue(self.status()["lab2"]["present"])
        # lab2's client stayed, and the device that came back is its own.
        self.assertIn(b"is back", until(socks["lab2"], b"is back"))
        until(socks["lab2"], b"\r\n")
        up, down = rnd.randbytes(50000), rnd.randbytes(50000)
        got = stream(socks["lab2"], devs["lab2"], up, down)
        self.assertEqual(got["device"], up)
        self.assertEqual(got["client"], down)
        self.assertEqual(h.stop(), 128 + signal.SIGTERM)
        self.hosts.remove(h)

    def test_a_client_that_floods_or_stalls_holds_up_no_other_port(self):
        a, b = free_port(), free_port()
        da, db = self.device("a"), self.device("b")
        self.write(port_section("a", da.link, [("raw", a)]) +
                   port_section("b", db.link, [("raw", b)]))
        h = self.host()
        stalled = self.client(a)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        # a's device floods a client that reads nothing; b goes on meanwhile.
        flood = threading.Thread(target=da.write_all, args=(os.urandom(16 << 20), LIMIT))
        flood.start()
        sb = self.client(b)
        rnd = random.Random(3)
        up, down = rnd.randbytes(100000), rnd.randbytes(100000)
        got = stream(sb, db, up, down)
        self.assertEqual(got["device"], up)
        self.assertEqual(got["client"], down)
        flood.join(LIMIT)
        # The stalled client is dropped once it is far behind; a still runs.
        # (What the kernel still holds for it may never reach a peer that
        # reads nothing: the host's word and its status are what tell.)
        h.wait_for(r"dropped: \d+ bytes behind")
        self.assertEqual(self.status()["a"]["clients"], [])
        sa = self.client(a)
        sa.sendall(b"still here")
        self.assertEqual(da.read_exactly(10), b"still here")

    def test_one_client_writes_whichever_listener_of_the_port_it_came_to(self):
        pr, pt = free_port(), free_port()
        d = self.device("one")
        self.write(port_section("one", d.link, [("raw", pr), ("telnet", pt)]))
        self.host()
        a, b = self.client(pr), self.client(pt)
        a_name = b"127.0.0.1:%d" % a.getsockname()[1]
        b_name = b"127.0.0.1:%d" % b.getsockname()[1]
        b.sendall(b"not sent")
        self.assertIn(b"you are watching: " + a_name + b" writes", until(b, b"takes over)"))
        a.sendall(b"from a")
        self.assertEqual(d.read_exactly(6), b"from a")
        # Ctrl+T at the telnet listener takes the port over from the raw one.
        b.sendall(b"\x14")
        self.assertIn(b_name + b" took over; you are watching", until(a, b"takes over)"))
        self.assertIn(b"you write now", until(b, b"now\r\n"))
        a.sendall(b"not sent either")
        b.sendall(b"from b")
        self.assertEqual(d.read_exactly(6), b"from b")
        # The writer leaves: the longest waiting watcher, at the other listener, writes.
        b.close()
        self.socks.remove(b)
        self.assertIn(b"you write now", until(a, b"you write now"))
        a.sendall(b"a again")
        self.assertEqual(d.read_exactly(7, 5), b"a again")

    def test_the_banner_names_the_port_and_its_settings(self):
        p = free_port()
        d = self.device("bench")
        self.write(port_section("bench", d.link, [("telnet", p)],
                                "    description: the bench board\n    baud: 57600\n"
                                "    framing: 7E1\n"), defaults="  history: 0\n")
        self.host()
        s = self.client(p, greeted=False)
        got = until(s, GREETED)
        self.assertIn(b"bench (the bench board), 57600 7E1, flow none", got)

    def test_a_client_silent_both_ways_is_ended_after_the_idle_time(self):
        p = free_port()
        d = self.device("quiet")
        self.write(port_section("quiet", d.link, [("raw", p)], "    idle: 1\n"))
        self.host()
        busy, silent = self.client(p), self.client(p)
        deadline = time.time() + 2.5
        while time.time() < deadline:
            busy.sendall(b".")
            time.sleep(0.2)
        self.assertIn(b"idle for 1 s", until(silent, b"idle for 1 s", 5))
        self.assertTrue(closed_by_peer(silent, 5))
        busy.sendall(b"!")
        self.assertTrue(d.read_exactly(1000, 2).endswith(b"!"))

    def test_the_log_records_the_device_while_nobody_is_connected(self):
        p = free_port()
        d = self.device("logged")
        log = os.path.join(self.dir, "logged.log")
        self.write(port_section("logged", d.link, [("raw", p)]),
                   defaults="  history: 0\n  log: %s/{name}.log\n" % self.dir)
        h = self.host()
        d.write_all(b"boot message nobody saw\r\n")
        self.assertTrue(wait_for(lambda: os.path.exists(log) and
                                   b"boot message nobody saw" in open(log, "rb").read()))
        self.assertEqual(h.stop(), 128 + signal.SIGTERM)
        self.hosts.remove(h)


class Streamer:
    """Bytes both ways through one client for as long as it runs, in chunks,
    with everything kept to compare at the end."""

    def __init__(self, sock, dev, seed):
        self.sock, self.dev = sock, dev
        self.rnd = random.Random(seed)
        self.up, self.down = bytearray(), bytearray()
        self.at_device, self.at_client = bytearray(), bytearray()
        self.running = True
        self.threads = [threading.Thread(target=f) for f in (self._send, self._read)]
        for t in self.threads:
            t.start()

    def _send(self):
        while self.running:
            u, d = self.rnd.randbytes(4096), self.rnd.randbytes(4096)
            self.up += u
            self.down += d
            self.sock.sendall(u)
            self.dev.write_all(d)
            time.sleep(0.01)

    def _read(self):
        while self.running or len(self.at_client) < len(self.down) or \
                len(self.at_device) < len(self.up):
            r, _, _ = select.select([self.sock, self.dev.fd], [], [], 0.5)
            if not r and not self.running:
                break
            if self.sock in r:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.at_client += chunk
            if self.dev.fd in r:
                self.at_device += os.read(self.dev.fd, 65536)

    def finish(self):
        self.running = False
        self.threads[0].join(LIMIT)
        self.threads[1].join(LIMIT)
        return bytes(self.up), bytes(self.at_device), bytes(self.down), bytes(self.at_client)


class Reloading(HostCase):
    def test_an_unchanged_port_streams_on_while_others_are_added_removed_and_changed(self):
        pa, pb, pc, pd = (free_port() for _ in range(4))
        da, db, dc, dd = (self.device(n) for n in "abcd")
        a = port_section("a", da.link, [("raw", pa)])
        c = port_section("c", dc.link, [("raw", pc)])
        b = port_section("b", db.link, [("raw", pb)])
        d1 = port_section("d", dd.link, [("raw", pd)], "    baud: 9600\n")
        d2 = port_section("d", dd.link, [("raw", pd)], "    baud: 19200\n")
        self.write(a + c + d1)
        h = self.host()
        sa = self.client(pa)
        s = Streamer(sa, da, 11)
        for round_ in range(3):
            sc, sd = self.client(pc), self.client(pd)
            mark = h.seen()
            self.write(a + b + (d2 if round_ % 2 == 0 else d1))
            if round_ % 2 == 0:
                os.kill(h.proc.pid, signal.SIGHUP)
                h.wait_for(r"reloaded .*: 1 kept, 1 restarted, 1 added, 1 removed", mark)
            else:
                r = self.ask("reload")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"1 kept, 1 restarted, 1 added, 1 removed", r.stdout)
            # c's and d's clients are told in one line, and let go.
            self.assertIn(b"removed from the host's file", until(sc, b"file"))
            self.assertTrue(closed_by_peer(sc))
            self.assertIn(b"settings changed", until(sd, b"changed"))
            self.assertTrue(closed_by_peer(sd))
            st = self.status()
            self.assertEqual(sorted(st), ["a", "b", "d"])
            self.assertEqual(st["d"]["line"].split()[0], "19200" if round_ % 2 == 0 else "9600")
            sb = self.client(pb)
            sb.sendall(b"to b %d" % round_)
            self.assertEqual(db.read_exactly(6), b"to b %d" % round_)
            # And back: b goes, c comes again.
            mark = h.seen()
            self.write(a + c + (d2 if round_ % 2 == 0 else d1))
            os.kill(h.proc.pid, signal.SIGHUP)
            h.wait_for(r"reloaded .*: 2 kept, 0 restarted, 1 added, 1 removed", mark)
            self.assertTrue(closed_by_peer(sb))
        # A file with a mistake leaves everything as it was, and says why.
        mark = h.seen()
        self.write(a + c + d1 + "    flow: sideways\n")
        r = self.ask("reload")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"flow: wants none, rtscts or xonxoff", r.stderr)
        os.kill(h.proc.pid, signal.SIGHUP)
        h.wait_for(r"reload refused", mark)
        self.assertEqual(sorted(self.status()), ["a", "c", "d"])
        self.assertTrue(wait_for(lambda: len(s.up) > 200000))
        up, at_device, down, at_client = s.finish()
        self.assertEqual(at_device, up)
        self.assertEqual(at_client, down)


def users_file(directory, name, password):
    p = subprocess.run([COMLINK, "passwd", name], input=password.encode() + b"\n",
                       capture_output=True, timeout=LIMIT, check=True)
    path = os.path.join(directory, "users")
    with open(path, "wb") as f:
        f.write(p.stdout)
    os.chmod(path, 0o600)
    return path


class Control(HostCase):
    def test_status_lists_each_ports_device_line_listeners_clients_and_log(self):
        pr, pt, pm = free_port(), free_port(), free_port()
        d = self.device("dev")
        users = users_file(self.dir, "alice", "wonderland")
        log = os.path.join(self.dir, "lab.log")
        self.write(port_section("lab", d.link, [("raw", pr), ("telnet", pt)],
                                "    description: the lab board\n    log: %s\n" % log)
                   .replace("telnet: 127.0.0.1:%d\n" % pt,
                            "telnet: 127.0.0.1:%d\n        users: %s\n" % (pt, users)) +
                   port_section("gone", os.path.join(self.dir, "nothing"), [("raw", pm)]))
        self.host()
        self.assertEqual(os.stat(self.control).st_mode & 0o777, 0o600)
        writer, watcher = self.client(pr), self.client(pr)
        self.assertIn(b"joined and watches\r\n", until(writer, b"watches\r\n"))
        alice = socket.create_connection(("127.0.0.1", pt), timeout=LIMIT)
        self.socks.append(alice)
        self.assertIn(b"login: ", until(alice, b"login: "))
        alice.sendall(b"alice\r\n")
        self.assertIn(b"password: ", until(alice, b"password: "))
        alice.sendall(b"wonderland\r\n")
        # One writer for the port, whichever listener: alice watches.
        self.assertIn(b"joined as a watcher; 127.0.0.1:%d writes" % writer.getsockname()[1],
                      until(alice, b"takes over)"))
        writer.sendall(b"12345")
        self.assertEqual(d.read_exactly(5), b"12345")
        d.write_all(b"abcdefgh")
        self.assertEqual(recv_exactly(writer, 8), b"abcdefgh")
        t = time.time()
        st = self.status()
        lab, gone = st["lab"], st["gone"]
        self.assertTrue(lab["present"])
        self.assertFalse(gone["present"])
        self.assertEqual(lab["description"], "the lab board")
        self.assertEqual(lab["line"], "115200 8N1, flow none")
        self.assertEqual(lab["listeners"], ["raw 127.0.0.1:%d" % pr, "telnet 127.0.0.1:%d" % pt])
        self.assertEqual(lab["log"], log)
        by = {c["address"].split("@")[-1]: c for c in lab["clients"]}
        w = by["127.0.0.1:%d" % writer.getsockname()[1]]
        self.assertEqual((w["role"], w["user"], w["bytes_in"], w["bytes_out"]),
                         ("writer", "", 5, 8))
        self.assertLessEqual(abs(w["since"] - t), 5)
        self.assertEqual(by["127.0.0.1:%d" % watcher.getsockname()[1]]["role"], "watcher")
        a = by["127.0.0.1:%d" % alice.getsockname()[1]]
        self.assertEqual((a["user"], a["listener"], a["role"]),
                         ("alice", "telnet 127.0.0.1:%d" % pt, "watcher"))
        self.assertGreaterEqual(a["bytes_out"], 8)
        text = self.ask("status")
        self.assertEqual(text.returncode, 0)
        self.assertIn(b"device   %s (present)" % d.link.encode(), text.stdout)
        self.assertIn(b"as alice watcher", text.stdout)
        # kick ends one client by the name status gives it, or all of a port.
        r = self.ask("kick", "lab", a["id"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"ended by the host", until(alice, b"host"))
        self.assertTrue(closed_by_peer(alice))
        self.assertEqual([c["role"] for c in self.status()["lab"]["clients"]],
                         ["writer", "watcher"])
        r = self.ask("kick", "lab", a["id"])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no client", r.stderr)
        self.assertEqual(self.ask("kick", "nosuch").returncode, 1)
        self.assertEqual(self.ask("kick", "lab").returncode, 0)
        self.assertTrue(closed_by_peer(writer))
        self.assertTrue(closed_by_peer(watcher))
        self.assertEqual(self.status()["lab"]["clients"], [])

    def test_the_control_socket_goes_to_the_group_the_file_names(self):
        import grp
        group = grp.getgrgid(os.getgid()).gr_name
        p = free_port()
        d = self.device("g")
        self.write(port_section("g", d.link, [("raw", p)]))
        with open(self.file) as f:
            text = f.read()
        with open(self.file, "w") as f:
            f.write(text.replace("control:\n", "control:\n  group: %s\n" % group, 1))
        self.host()
        st = os.stat(self.control)
        self.assertEqual((st.st_mode & 0o777, st.st_gid), (0o660, os.getgid()))

    def test_a_request_that_never_ends_holds_the_host_a_moment_only(self):
        p = free_port()
        d = self.device("s")
        self.write(port_section("s", d.link, [("raw", p)]))
        self.host()
        silent = socket.socket(socket.AF_UNIX)
        silent.connect(self.control)
        self.socks.append(silent)
        t = time.time()
        self.assertIn("s", self.status())
        self.assertLess(time.time() - t, 5)


# pyserial's RFC 2217 client: the modem lines it reads, and the data.
PYSERIAL_CLIENT = r"""
import sys, serial
s = serial.serial_for_url("rfc2217://127.0.0.1:%s" % sys.argv[1], baudrate=19200, timeout=10)
print(s.cts, s.dsr, s.cd, s.ri)
s.write(b"ping through rfc2217")
sys.stdout.flush()
print(s.read(4).decode())
s.close()
"""


class Rfc2217Modem(HostCase):
    """A pty has no modem lines: the server tells them all off, at the start,
    so that pyserial's .cts, .dsr and .cd answer rather than raise."""

    def pyserial(self, port, dev):
        p = subprocess.Popen([PYTHON, "-c", PYSERIAL_CLIENT, str(port)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.assertEqual(dev.read_exactly(20), b"ping through rfc2217")
        dev.write_all(b"pong")
        out, err = p.communicate(timeout=LIMIT)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out.decode().split(), ["False", "False", "False", "False", "pong"])

    def test_through_the_hosts_rfc2217_listener(self):
        p = free_port()
        d = self.device("r")
        self.write(port_section("r", d.link, [("rfc2217", p), ("raw", free_port())]))
        self.host()
        for _ in range(2):  # the next caller is served once the first left
            self.pyserial(p, d)
        self.assertEqual(self.status()["r"]["line"].split()[0], "19200")

    def test_through_a_bridge_to_a_pty(self):
        d = self.device("b")
        p = free_port()
        proc = subprocess.Popen([COMLINK, "bridge", "listen:127.0.0.1:%d,rfc2217" % p,
                                 "serial:" + d.link], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            harness.wait_listening(p)
            self.pyserial(p, d)
        finally:
            proc.terminate()
            proc.communicate(timeout=LIMIT)

    def test_an_rfc2217_client_is_idle_only_when_it_moves_nothing(self):
        p = free_port()
        d = self.device("i")
        self.write(port_section("i", d.link, [("rfc2217", p)], "    idle: 1\n"))
        self.host()
        s = self.client(p, greeted=False)
        deadline = time.time() + 2.5
        while time.time() < deadline:
            s.sendall(b".")
            time.sleep(0.2)
        self.assertEqual(d.read_exactly(12, 2)[:12], b"." * 12)
        [c] = self.status()["i"]["clients"]
        self.assertGreaterEqual(c["bytes_in"], 12)
        self.assertIn(b"idle for 1 s", until(s, b"idle for 1 s", 5))
        self.assertTrue(closed_by_peer(s, 5))


class Stalled(HostCase):
    def test_a_port_whose_line_takes_nothing_is_removed_and_stopped_all_the_same(self):
        ps, pk = free_port(), free_port()
        ds, dk = self.device("stuck"), self.device("kept")
        stuck = port_section("stuck", ds.link, [("raw", ps)])
        kept = port_section("kept", dk.link, [("raw", pk)])
        self.write(stuck + kept)
        h = self.host()
        # Nobody reads the far end: the line fills and takes nothing more,
        # with the client's bytes still waiting for it when the client goes.
        c = self.client(ps)
        c.setblocking(False)
        sent, deadline = 0, time.time() + 5
        while time.time() < deadline:
            try:
                sent += c.send(b"x" * 65536)
            except BlockingIOError:
                if sent > (1 << 20):
                    break
                time.sleep(0.05)
        c.close()
        self.socks.remove(c)
        time.sleep(0.5)
        self.write(kept)
        t = time.time()
        r = self.ask("reload")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"1 kept, 0 restarted, 0 added, 1 removed", r.stdout)
        self.assertLess(time.time() - t, 10)
        sk = self.client(pk)
        sk.sendall(b"kept")
        self.assertEqual(dk.read_exactly(4), b"kept")
        # And the same at the host's end.
        self.write(stuck + kept)
        self.assertEqual(self.ask("reload").returncode, 0)
        c = self.client(ps)
        c.sendall(b"y" * (1 << 20))
        c.close()
        self.socks.remove(c)
        t = time.time()
        self.assertEqual(h.stop(), 128 + signal.SIGTERM)
        self.hosts.remove(h)
        self.assertLess(time.time() - t, 10)


class Checking(HostCase):
    def test_a_file_with_a_mistake_is_refused_whole_with_line_column_and_key(self):
        good, bad = free_port(), free_port()
        d = self.device("ok")
        self.write(port_section("ok", d.link, [("raw", good)]) +
                   port_section("wrong", d.link, [("raw", bad)], "    baud: fast\n"))
        r = subprocess.run([COMLINK, "host", "--check", self.file], capture_output=True,
                           timeout=LIMIT)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), re.escape(self.file) + r":\d+:\d+: baud: wants a whole")
        p = subprocess.run([COMLINK, "host", self.file], capture_output=True, timeout=LIMIT)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"baud: wants a whole", p.stderr)
        # Nothing was served, not even the good port.
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", good)), 0)
        self.write(port_section("ok", d.link, [("raw", good)]))
        r = subprocess.run([COMLINK, "host", "--check", self.file], capture_output=True,
                           timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"the file is good: 1 port", r.stdout)

    def test_the_packaged_example_with_three_ports_is_good(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "packaging", "host.yaml")
        r = subprocess.run([COMLINK, "host", "--check", example], capture_output=True,
                           timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"the file is good: 3 ports", r.stdout)

    def test_a_listener_that_cannot_be_bound_refuses_the_file_at_start(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.socks.append(busy)
        d = self.device("x")
        self.write(port_section("x", d.link, [("raw", busy.getsockname()[1])]))
        p = subprocess.run([COMLINK, "host", self.file], capture_output=True, timeout=LIMIT)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot listen on", p.stderr)


class NamedPorts(HostCase):
    """port:NAME opens a port of the file by its name: through the host that
    serves it, else its device with the file's settings."""

    def named(self, *argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=None):
        env = dict(os.environ, **dict({"COMLINK_HOST_FILE": self.file}, **(env or {})))
        p = harness.Proc([COMLINK, *argv], stdin=stdin, stdout=stdout, env=env)
        self.addCleanup(p.stop)
        self.addCleanup(lambda: [f.close() for f in (p.proc.stdin, p.proc.stdout) if f])
        return p

    def run_named(self, *argv, env=None):
        env = dict(os.environ, **dict({"COMLINK_HOST_FILE": self.file}, **(env or {})))
        return subprocess.run([COMLINK, *argv], capture_output=True, timeout=LIMIT, env=env,
                              stdin=subprocess.DEVNULL)

    def watch_line(self, dev):
        """A descriptor on the device's own side, opened before the command
        opens it, to read the line settings in force from its termios."""
        fd = os.open(dev.link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        return fd

    def assert_both_ways(self, proc, dev, size, seed):
        rnd = random.Random(seed)
        up, down = rnd.randbytes(size), rnd.randbytes(size)
        t = threading.Thread(target=harness.write_all, args=(proc.proc.stdin.fileno(), up))
        t.start()
        self.assertEqual(dev.read_exactly(len(up)), up)
        t.join(LIMIT)
        dev.write_all(down)
        self.assertEqual(harness.read_exactly(proc.proc.stdout.fileno(), len(down)), down)

    def test_port_name_opens_its_device_byte_exact_with_the_files_line_when_no_host_runs(self):
        # (settings in the file, speed and the cflag bits a pty keeps)
        cases = [
            ("    baud: 57600\n    framing: 7E2\n    flow: rtscts\n",
             termios.B57600, termios.CSTOPB | termios.CRTSCTS),
            ("    baud: 9600\n", termios.B9600, 0),
            ("", termios.B115200, 0),  # the defaults of the file's reader
        ]
        for i, (settings, speed, bits) in enumerate(cases):
            with self.subTest(settings=settings):
                d = self.device("dev%d" % i)
                self.write(port_section("lab1", d.link, [("raw", free_port())], settings))
                fd = self.watch_line(d)
                b = self.named("bridge", "port:lab1", "stdio")
                self.assertTrue(wait_for(lambda: termios.tcgetattr(fd)[4] == speed),
                                (termios.tcgetattr(fd), b.text()))
                attrs = termios.tcgetattr(fd)
                self.assertEqual(attrs[5], speed)
                self.assertEqual(attrs[2] & (termios.CSTOPB | termios.CRTSCTS), bits)
                self.assert_both_ways(b, d, 200000, i)

    def test_port_name_joins_the_hosts_session_under_the_ports_writer_rule(self):
        raw = free_port()
        d = self.device("lab1")
        self.write(port_section("lab1", d.link, [("raw", raw)], "    baud: 57600\n"))
        self.host()
        first = self.client(raw)
        b = self.named("bridge", "port:lab1", "stdio")
        self.assertTrue(wait_for(lambda: len(self.status()["lab1"]["clients"]) == 2))
        out = b.proc.stdout.fileno()
        # Both see the device's output.
        d.write_all(b"boot log\r\n")
        self.assertIn(b"boot log\r\n", until(first, b"boot log\r\n"))
        self.assertIn(b"boot log\r\n", harness.read_until(out, lambda g: b"boot log\r\n" in g))
        # Only the writer reaches the device: the watcher is told so, and its
        # bytes, sent first, would come before the writer's.
        harness.write_all(b.proc.stdin.fileno(), b"not sent")
        self.assertIn(b"you are watching", harness.read_until(out, lambda g: b"takes over" in g))
        first.sendall(b"from the writer")
        self.assertEqual(d.read_exactly(15), b"from the writer")
        # The writer leaves: the port's next client, port:NAME, writes.
        first.close()
        self.socks.remove(first)
        self.assertIn(b"you write now", harness.read_until(out, lambda g: b"you write now" in g))
        harness.write_all(b.proc.stdin.fileno(), b"from port:lab1")
        self.assertEqual(d.read_exactly(14), b"from port:lab1")

    def test_port_name_joins_through_a_telnet_listener_byte_exact(self):
        telnet = free_port()
        d = self.device("lab1")
        self.write(port_section("lab1", d.link, [("http", free_port()), ("telnet", telnet)]))
        self.host()
        b = self.named("bridge", "port:lab1", "stdio")
        self.assertTrue(wait_for(lambda: len(self.status()["lab1"]["clients"]) == 1), b.text())
        self.assertEqual(self.status()["lab1"]["clients"][0]["listener"], "telnet 127.0.0.1:%d"
                         % telnet)
        # Told what every client of the port is told; then every byte value
        # both ways, telnet's IAC among them.
        self.assertIn(GREETED + b"the writer\r\n", harness.read_until(
            b.proc.stdout.fileno(), lambda g: g.endswith(GREETED + b"the writer\r\n")))
        self.assert_both_ways(b, d, 100000, 11)

    def test_a_port_served_on_no_listener_that_port_name_can_join_is_said_so(self):
        web = free_port()
        d = self.device("lab1")
        self.write(port_section("lab1", d.link, [("http", web)]))
        self.host()
        r = self.run_named("bridge", "port:lab1", "stdio")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"port:lab1: the host serves it only on http 127.0.0.1:%d, which port: "
                      b"cannot join" % web, r.stderr)

    def test_a_profile_is_opened_directly_and_not_served_by_the_host(self):
        served, prof = self.device("served"), self.device("bench")
        raw = free_port()
        self.write(port_section("lab1", served.link, [("raw", raw)]) +
                   "  bench:\n    device: %s\n    baud: 19200\n    framing: 8N2\n" % prof.link)
        r = subprocess.run([COMLINK, "host", "--check", self.file], capture_output=True,
                           timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"the file is good: 2 ports", r.stdout)
        self.assertIn(b"bench is a profile (no listeners): port:bench opens " +
                      prof.link.encode() + b" at 19200 8N2", r.stdout)
        listed = self.run_named("ports", "--named")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^port:lab1 +%s +115200 8N1, flow none +served on raw "
                         r"127\.0\.0\.1:%d$" % (re.escape(served.link), raw))
        self.assertRegex(lines[1], r"^port:bench +%s +19200 8N2, flow none +profile$"
                         % re.escape(prof.link))
        # The host serves the port with listeners alone, and the profile's
        # device stays free for port:bench.
        self.host()
        self.assertEqual(sorted(self.status()), ["lab1"])
        fd = self.watch_line(prof)
        b = self.named("bridge", "port:bench", "stdio")
        self.assertTrue(wait_for(lambda: termios.tcgetattr(fd)[4] == termios.B19200), b.text())
        self.assertTrue(termios.tcgetattr(fd)[2] & termios.CSTOPB)
        self.assert_both_ways(b, prof, 50000, 5)

    def test_what_is_wrong_is_said_in_one_message_and_nothing_opens(self):
        d = self.device("lab1")
        good = port_section("lab1", d.link, [("raw", free_port())]) + \
            port_section("lab2", d.link + ".none", [("raw", free_port())])
        bad = port_section("lab1", d.link, [("raw", free_port())], "    baud: fast\n")
        missing = os.path.join(self.dir, "nowhere.yaml")
        cases = [  # (file text, COMLINK_HOST_FILE, endpoint, what the message says)
            (good, self.file, "port:lab9",
             r"port:lab9: no port of that name in %s \(it has lab1, lab2\)" % re.escape(self.file)),
            (bad, self.file, "port:lab1",
             re.escape(self.file) + r":\d+:\d+: baud: wants a whole number .*\n.*port:lab1: " +
             re.escape(self.file) + " is refused"),
            (good, missing, "port:lab1", re.escape(missing) + ": cannot be read"),
            (good, self.file, "port:lab2", r"port:lab2: cannot open .*No such file"),
            (good, self.file, "port:", r"port: wants a NAME"),
            (good, self.file, "port:lab1,9600", r"port: takes no options"),
        ]
        for text, path, name, message in cases:
            with self.subTest(endpoint=name, file=path):
                self.write(text)
                r = self.run_named("bridge", name, "stdio", env={"COMLINK_HOST_FILE": path})
                self.assertNotEqual(r.returncode, 0)
                self.assertRegex(r.stderr.decode(), message)
        # The ports --named listing says the file's mistakes the same way.
        self.write(bad)
        r = self.run_named("ports", "--named")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), re.escape(self.file) + r":\d+:\d+: baud: wants")

    def test_a_host_that_runs_but_whose_port_is_down_is_said_so(self):
        d = self.device("lab1")
        self.write(port_section("lab1", d.link, [("raw", free_port())]))
        h = self.host()
        mark = h.seen()
        d.unplug()
        h.wait_for(r"lab1 .* is gone", mark)
        r = self.run_named("bridge", "port:lab1", "stdio")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"port:lab1: the host at %s serves it, but the port is down: its device %s "
                      b"is missing" % (self.control.encode(), d.link.encode()), r.stderr)

    def test_the_file_is_found_in_the_users_config_when_no_variable_names_one(self):
        if os.path.exists("/etc/comlink/host.yaml"):
            self.skipTest("/etc/comlink/host.yaml comes first on this machine")
        home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(home, ".config", "comlink"))
        d = self.device("lab1")
        self.write("  mine:\n    device: %s\n" % d.link)
        os.rename(self.file, os.path.join(home, ".config", "comlink", "host.yaml"))
        env = {k: v for k, v in os.environ.items() if k != "COMLINK_HOST_FILE"}
        env["HOME"] = home
        r = subprocess.run([COMLINK, "ports", "--named"], capture_output=True, timeout=LIMIT,
                           env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"port:mine", r.stdout)
        env["HOME"] = os.path.join(self.dir, "empty")
        r = subprocess.run([COMLINK, "bridge", "port:mine", "stdio"], capture_output=True,
                           timeout=LIMIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no host file (COMLINK_HOST_FILE is not set; none at "
                      b"/etc/comlink/host.yaml, ", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
