"""End-to-end tests of `comlink serve`: many callers on 127.0.0.1 at once,
hand-off and relay, limits, teardown, socket activation; and the telnet
option of serve and of the bridge's listen: and tcp: endpoints, with a real
telnet client in a pty."""
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Host, closed_by_peer, recv_until  # noqa: E402,F401

COMLINK = harness.take_command()
LIMIT = harness.LIMIT = 20  # seconds: no step of a test waits longer
PY = sys.executable


def type_checked():
    """True for a build whose every virtual call may be checked by
    UndefinedBehaviorSanitizer, which reads the object's type through a pipe
    of its own: with no descriptor left it reports a sound object as bad."""
    with open(COMLINK, "rb") as f:
        return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()

# A program that reports every byte it receives as [hh], after a greeting.
REPORTER = [PY, "-c", "import os\nos.write(1, b'ready\\r\\n')\nwhile True:\n"
            "    d = os.read(0, 100)\n    if not d: break\n"
            "    os.write(1, ''.join('[%02x]' % c for c in d).encode())\n"]


def exchange_all(socks_payloads):
    """Sends each payload on its socket, half-closes, and reads each until
    its end, all at once; returns what each got."""
    got = {s: bytearray() for s, _ in socks_payloads}
    sent = {s: 0 for s, _ in socks_payloads}
    data = dict(socks_payloads)
    open_ = set(data)
    for s in data:
        s.setblocking(False)
    deadline = time.time() + LIMIT
    while open_ and time.time() < deadline:
        writers = [s for s in open_ if sent[s] < len(data[s])]
        r, w, _ = select.select(list(open_), writers, [], 1)
        for s in w:
            try:
                sent[s] += s.send(data[s][sent[s]:sent[s] + 65536])
            except BlockingIOError:
                pass
            if sent[s] == len(data[s]):
                s.shutdown(socket.SHUT_WR)
        for s in r:
            try:
                chunk = s.recv(1 << 20)
            except (BlockingIOError, ConnectionResetError):
                continue
            if not chunk:
                open_.discard(s)
            got[s] += chunk
    return {s: bytes(g) for s, g in got.items()}


def processes_with(marker, but):
    """Pids of live processes other than `but` whose command line holds marker."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) == but:
            continue
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/stat" % p) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker.encode() in cmd and state != "Z":
            found.append(int(p))
    return found


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(f.read().split("VmRSS:")[1].split()[0])


def loopback6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Serve(unittest.TestCase):
    def setUp(self):
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            if not h.proc.stderr.closed:
                h.stop(signal.SIGKILL)

    def host(self, *args, **kw):
        h = Host(*args, **kw)
        self.hosts.append(h)
        return h

    def test_bad_arguments_say_why_and_exit_2(self):
        cases = [(), ("listen:0",), ("listen:0", "--"), ("listen:x", "--", "cat"),
                 ("listen:0", "--max", "0", "--", "cat"), ("listen:0", "--bogus", "--", "cat"),
                 ("listen:0,telnet", "--", "cat"), ("listen:0", "--idle", "5", "--", "cat"),
                 ("listen:0,frob", "--relay", "--", "cat"), ("--relay", "--", "cat"),
                 ("listen:0", "--relay", "--relay", "--", "cat"), ("listen:0", "listen:1", "--", "cat"),
                 ("listen:0", "--relay", "--log", "a", "--log", "b", "--", "cat"),
                 # Read as bridge reads it: a bare IPv6 address makes the port ambiguous.
                 ("listen:::1:0", "--", "cat"), ("listen:0,rfc2217", "--", "cat"),
                 # These join callers to one other side: a bridge's work.
                 ("listen:0,share", "--relay", "--", "cat"), ("listen:0,keep", "--", "cat")]
        for args in cases:
            r = subprocess.run([COMLINK, "serve", *args], capture_output=True, timeout=LIMIT)
            self.assertEqual(r.returncode, 2, args)
            lines = r.stderr.decode().splitlines()
            self.assertEqual(len(lines), 2, (args, lines))
            self.assertTrue(lines[1].startswith("usage: comlink serve"), (args, lines))
        # A program that is missing or no executable file (a directory) is refused at start.
        for prog in ("/no/such/program", os.path.dirname(os.path.abspath(__file__))):
            r = subprocess.run([COMLINK, "serve", "listen:127.0.0.1:0", "--", prog],
                               capture_output=True, timeout=LIMIT)
            self.assertEqual(r.returncode, 1, prog)
            self.assertIn(b"cannot run '%s'" % prog.encode(), r.stderr)

    def test_hand_off_gives_each_caller_its_own_program_on_its_socket(self):
        # {socket} in the arguments and COMLINK_SOCKET in the environment.
        for program in ([COMLINK, "echo", "socket:{socket}"],
                        ["sh", "-c", 'exec "$0" echo "socket:$COMLINK_SOCKET"', COMLINK]):
            h = self.host("listen:127.0.0.1:0", "--", *program)
            callers = [h.connect() for _ in range(6)]
            lines = {s: b"caller %d says %s\r\n" % (i, b"x" * i) for i, s in enumerate(callers)}
            for s, line in reversed(list(lines.items())):
                s.sendall(line + b"quit\r\n")
            for s, line in lines.items():
                got = recv_until(s, lambda d: d.endswith(b"bye\r\n"))
                self.assertTrue(got.startswith(b"comlink echo"), got)
                self.assertTrue(got.endswith(line + b"bye\r\n"), got)
                s.close()
            done = h.sessions(len(callers))
            self.assertEqual(len(done), len(callers), h.lines)
            for l in done:
                self.assertRegex(l, r"session 127\.0\.0\.1:\d+ from .* handed off, exit 0$")
            self.assertEqual(h.stop(), 128 + signal.SIGTERM)

    @unittest.skipUnless(shutil.which("nc"), "nc is not installed")
    def test_nc_callers_at_once_in_each_mode(self):
        # nc half-closes after its input (-N); in relay mode comlink echo
        # finds its pipe ends through COMLINK_PIPE.
        echoed = (b"comlink echo", b"caller %d\r\nbye\r\n")
        for mode, (head, tail) in [(["--", COMLINK, "echo", "socket:{socket}"], echoed),
                                   (["--relay", "--", COMLINK, "echo", "pipe:"], echoed),
                                   (["--relay", "--", "cat"], (b"", b"caller %d\r\nquit\r\n"))]:
            h = self.host("listen:127.0.0.1:0", *mode)
            callers = [subprocess.Popen(["nc", "-N", "127.0.0.1", str(h.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL) for _ in range(4)]
            for i, nc in enumerate(callers):
                nc.stdin.write(b"caller %d\r\nquit\r\n" % i)
                nc.stdin.close()
            for i, nc in enumerate(callers):
                try:
                    rc = nc.wait(timeout=LIMIT)
                    out = nc.stdout.read() if rc == 0 else b"exit %d" % rc
                except subprocess.TimeoutExpired:
                    nc.kill()
                    nc.wait()
                    out = b"timed out"
                nc.stdout.close()
                self.assertTrue(out.startswith(head) and out.endswith(tail % i), (mode, out))
            self.assertEqual(len(h.sessions(len(callers))), len(callers), h.lines)
            self.assertEqual(h.stop(), 128 + signal.SIGTERM)

    def test_a_handed_off_connection_ends_when_the_program_closes_it(self):
        # The host keeps no copy of the socket: the program's close is the end.
        closer = [PY, "-c", "import os, time; os.close(int(os.environ['COMLINK_SOCKET'])); "
                  "time.sleep(%d)" % LIMIT]
        h = self.host("listen:127.0.0.1:0", "--", *closer)
        s = h.connect()
        self.assertTrue(closed_by_peer(s))
        s.close()
        self.assertEqual(h.stop(), 128 + signal.SIGTERM)

    def test_relay_carries_every_callers_bytes_unmixed_and_counts_them(self):
        h = self.host("listen:127.0.0.1:0", "--relay", "--", "cat")
        rnd = random.Random(14)
        pairs = [(h.connect(), rnd.randbytes(rnd.randrange(1, 3 << 20))) for _ in range(8)]
        got = exchange_all(pairs)
        for s, payload in pairs:
            self.assertEqual(len(got[s]), len(payload))
            self.assertTrue(got[s] == payload)
            s.close()
        done = h.sessions(len(pairs))
        sizes = sorted(len(p) for _, p in pairs)
        counted = sorted(int(m.group(1)) for m in
                         (re.search(r"in (\d+) out \1 bytes, exit 0$", l) for l in done) if m)
        self.assertEqual(counted, sizes, done)

    def test_each_relayed_program_holds_its_own_two_pipes_alone(self):
        # Callers that come at once are started by several workers at once:
        # a program that inherited another session's pipe ends could read
        # that caller's bytes, and would keep its input from ending.
        h = self.host("listen:127.0.0.1:0", "--relay", "--", "cat")
        socks = []
        opener = [threading.Thread(target=lambda: socks.append(h.connect())) for _ in range(120)]
        for t in opener:
            t.start()
        for t in opener:
            t.join(LIMIT)
        for s in socks:  # each session answers, so each program has started
            s.sendall(b"x")
        for s in socks:
            self.assertEqual(recv_until(s, lambda d: len(d) >= 1), b"x")
        pipes = {}
        for kid in subprocess.run(["pgrep", "-P", str(h.proc.pid)], capture_output=True,
                                  text=True).stdout.split():
            fds = "/proc/%s/fd" % kid
            # Standard error is the host's own (a pipe to this test).
            pipes[kid] = {os.readlink(os.path.join(fds, f)) for f in os.listdir(fds)
                          if f != "2" and os.readlink(os.path.join(fds, f)).startswith("pipe:")}
        self.assertEqual(len(pipes), len(socks))
        # No pipe is held by two programs. (A sanitizer's build makes pipes of
        # its own for a moment, which a child may catch: held by one alone.)
        holders = {}
        for kid, held in pipes.items():
            for inode in held:
                holders.setdefault(inode, []).append(kid)
        shared = {inode: kids for inode, kids in holders.items() if len(kids) > 1}
        self.assertEqual(shared, {})
        self.assertTrue(all(len(p) >= 2 for p in pipes.values()))
        for s in socks:
            s.close()
        self.assertEqual(h.stop(), 128 + signal.SIGTERM)

    @unittest.skipUnless(loopback6(), "no IPv6 loopback")
    def test_an_ipv6_address_is_served_in_both_modes(self):
        for mode in (["--relay", "--", "cat"], ["--", COMLINK, "echo", "socket:{socket}"]):
            h = self.host("listen:[::1]:0", *mode)
            s = h.connect()
            s.sendall(b"over six\r\nquit\r\n")
            got = recv_until(s, lambda d: d.endswith(b"quit\r\n") or d.endswith(b"bye\r\n"))
            self.assertIn(b"over six\r\n", got)
            s.close()
            self.assertRegex(h.sessions(1)[0], r"session \[::1\]:\d+ ")

    def test_a_caller_past_the_limit_is_told_the_host_is_busy(self):
        def few_descriptors():  # room for two relayed sessions, not three
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        sleeper = [PY, "-c", "import time; time.sleep(%d)" % LIMIT]
        for args, limit, why in [(["--max", "2", "--relay"], None, "2 sessions (--max)"),
                                 (["--max", "2"], None, "2 sessions (--max)"),
                                 (["--relay"], few_descriptors, "out of descriptors")]:
            h = self.host("listen:127.0.0.1:0", *args, "--", *sleeper, preexec_fn=limit)
            first = [h.connect(), h.connect()]
            time.sleep(0.3)  # both are sessions before the next one knocks
            extra = h.connect()
            self.assertIn(b"busy", recv_until(extra, lambda d: d.endswith(b"\n")), args)
            self.assertTrue(closed_by_peer(extra), args)
            extra.close()
            for s in first:
                s.close()
            h.stop()
            self.assertTrue(any("turned away: " + why in l for l in h.lines), (args, h.lines))

    def test_callers_that_closed_free_their_slots_after_the_linger_time(self):
        # The program stays silent and never ends its output: once each caller
        # closed, the linger time ends its session and frees its --max slot.
        sleeper = [PY, "-c", "import time; time.sleep(%d)" % LIMIT]
        h = self.host("listen:127.0.0.1:0", "--relay", "--max", "2", "--linger", "0.5", "--", *sleeper)
        for s in [h.connect(), h.connect()]:
            s.close()
        done = h.sessions(2)
        self.assertEqual(len(done), 2, h.lines)
        self.assertTrue(all("signal 15" in l for l in done), done)  # SIGTERM'd, as docs/serving.md says
        third = h.connect()
        self.assertFalse(closed_by_peer(third, 0.3))  # served, not turned away
        third.close()
        self.assertFalse(any("turned away" in l for l in h.lines), h.lines)

    def test_a_reset_caller_is_logged_with_the_cause_and_the_host_goes_on(self):
        h = self.host("listen:127.0.0.1:0", "--relay", "--", "cat")
        c = h.connect()
        c.sendall(b"ping")
        self.assertEqual(recv_until(c, lambda d: len(d) >= 4), b"ping")
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        done = h.sessions(1)
        self.assertTrue(done and done[0].rstrip().endswith(", Connection reset by peer"), done)
        again = h.connect()
        again.sendall(b"pong")
        self.assertEqual(recv_until(again, lambda d: len(d) >= 4), b"pong")
        # Past the time the host gave the first child after its caller left:
        # that session is gone, and its timer finds nothing (under a
        # sanitizer, a freed session touched would end the host here).
        time.sleep(3.5)
        again.sendall(b"ping")
        self.assertEqual(recv_until(again, lambda d: len(d) >= 4), b"ping")
        again.close()
        self.assertEqual(h.stop(), 128 + signal.SIGTERM)

    def test_a_log_nobody_reads_holds_up_no_session_and_no_signal(self):
        d = tempfile.mkdtemp(prefix="comlink-serve-log-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        path = os.path.join(d, "log")
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # holds it open, reads nothing
        self.addCleanup(os.close, reader)
        h = self.host("listen:127.0.0.1:0", "--relay", "--log", path, "--", "cat")
        payloads = [random.Random(i).randbytes(8 << 20) for i in range(2)]
        pairs = [(h.connect(), p) for p in payloads]
        got = exchange_all(pairs)
        for c, payload in pairs:
            self.assertEqual(got[c], payload)
            c.close()
        self.assertEqual(h.stop(), 128 + signal.SIGTERM)
        self.assertTrue(any("falls behind" in l for l in h.lines), h.lines)

    def test_a_silent_relayed_session_ends_after_the_idle_time(self):
        h = self.host("listen:127.0.0.1:0", "--relay", "--idle", "1", "--", "cat")
        talker, silent = h.connect(), h.connect()
        start = time.time()
        for _ in range(6):  # the talker stays busy past the idle time
            talker.sendall(b"ping")
            self.assertEqual(recv_until(talker, lambda d: len(d) >= 4), b"ping")
            time.sleep(0.3)
        self.assertTrue(closed_by_peer(silent))
        self.assertGreaterEqual(time.time() - start, 0.9)
        talker.sendall(b"still here")
        self.assertEqual(recv_until(talker, lambda d: len(d) >= 10), b"still here")
        done = h.sessions(1)
        self.assertTrue(done and done[0].rstrip().endswith(", idle"), done)
        talker.close()

    def test_a_caller_that_floods_negotiation_is_held_back(self):
        # Each refused option costs the host an answer. What waits for the
        # caller stays bounded while it reads nothing, and while it reads
        # slower than it asks; the other caller is served all along.
        h = self.host("listen:127.0.0.1:0,telnet", "--relay", "--", "cat")
        flooder, other = h.connect(), h.connect()
        offers = b"\xff\xfb\x01\xff\xfb\x03"
        self.assertEqual(recv_until(flooder, lambda d: len(d) >= 6), offers)
        self.assertEqual(recv_until(other, lambda d: len(d) >= 6), offers)
        flood = b"\xff\xfd\xc8" * (1 << 16)  # 192 kB of DO 200
        flooder.settimeout(0.5)

        def send_flood(total):
            sent = 0
            try:
                while sent < total:  # or until the host takes no more
                    flooder.sendall(flood)
                    sent += len(flood)
            except (socket.timeout, OSError):
                pass

        def read_for(seconds):
            flooder.setblocking(False)
            deadline = time.time() + seconds
            while time.time() < deadline:
                try:
                    if not flooder.recv(1 << 20):
                        break
                except BlockingIOError:
                    time.sleep(0.01)
            flooder.settimeout(0.5)

        # Once round first, so that what the host's worker holds for any
        # session (its buffers, a sanitizer's records of them) is there
        # before the count starts.
        send_flood(4 << 20)
        read_for(1.0)
        before = rss_kb(h.proc.pid)
        send_flood(64 << 20)
        sender = threading.Thread(target=send_flood, args=(64 << 20,))
        sender.start()
        flooder.setblocking(True)
        deadline = time.time() + 1.5
        got = 0
        while time.time() < deadline:  # a slow reader: 4 kB a millisecond at most
            got += len(flooder.recv(4096))
            time.sleep(0.001)
        grown = rss_kb(h.proc.pid) - before
        other.sendall(b"still served")
        self.assertEqual(recv_until(other, lambda d: len(d) >= 12), b"still served")
        flooder.shutdown(socket.SHUT_RDWR)
        sender.join(LIMIT)
        self.assertLess(grown, 4 << 10, "%d bytes of answers read" % got)
        flooder.close()
        other.close()

    def test_termination_closes_callers_and_leaves_no_child(self):
        marker = "comlink-serve-test-%d" % os.getpid()
        # Each child says on the host's stderr when it is ready for the signal.
        ready = "import sys; sys.stderr.write('armed\\n'); sys.stderr.flush(); "
        stubborn = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); " + \
                   ready + "time.sleep(%d)" % (LIMIT * 3)
        plain = "import time; " + ready + "time.sleep(%d)" % (LIMIT * 3)
        # A shell that waits for its own child: the child goes too.
        shell = ["sh", "-c", '"$0" -c "$1" "$2"; true', PY, plain, marker]
        for sig, mode, program, each, want in [
                (signal.SIGTERM, ["--relay"], [PY, "-c", plain, marker], 1, "signal 15"),
                (signal.SIGINT, [], [PY, "-c", stubborn, marker], 1, "signal 9"),
                (signal.SIGTERM, ["--relay"], [PY, "-c", stubborn, marker], 1, "signal 9"),
                (signal.SIGTERM, [], shell, 2, "signal 15"),
                (signal.SIGHUP, [], [PY, "-c", plain, marker], 1, "signal 15")]:
            h = self.host("listen:127.0.0.1:0", *mode, "--", *program)
            callers = [h.connect() for _ in range(3)]
            h.wait_for(lambda ls: sum(l == "armed\n" for l in ls) >= 3)
            self.assertEqual(len(processes_with(marker, h.proc.pid)), 3 * each)
            start = time.time()
            self.assertEqual(h.stop(sig), 128 + sig)
            self.assertLess(time.time() - start, LIMIT)
            self.assertEqual(processes_with(marker, h.proc.pid), [], program)
            done = [l for l in h.lines if "session" in l]
            self.assertEqual(len(done), 3, h.lines)
            self.assertTrue(all(l.rstrip().endswith(want) for l in done), done)
            for s in callers:  # by the host, or as their programs died
                self.assertTrue(closed_by_peer(s, 1))
                s.close()

    @unittest.skipUnless(shutil.which("systemd-socket-activate"), "systemd-socket-activate missing")
    def test_a_socket_passed_in_by_systemd_is_served(self):
        # listen: then gives only its options: the address is systemd's.
        offers = b"\xff\xfb\x01\xff\xfb\x03"
        for args, first in [(["--relay", "--", "cat"], b""),
                            (["listen:1,telnet", "--relay", "--", "cat"], offers)]:
            port = harness.free_port()
            act = subprocess.Popen(["systemd-socket-activate", "-l", "127.0.0.1:%d" % port,
                                    COMLINK, "serve", *args],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
            try:
                deadline = time.time() + LIMIT
                s = None
                while s is None and time.time() < deadline:
                    try:
                        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
                    except ConnectionRefusedError:
                        time.sleep(0.05)
                self.assertIsNotNone(s)
                pairs = [(s, b"activated\n" * 1000),
                         (socket.create_connection(("127.0.0.1", port), timeout=LIMIT),
                          b"second")]
                got = exchange_all(pairs)
                for c, payload in pairs:
                    self.assertEqual(got[c], first + payload, args)
                    c.close()
            finally:
                act.terminate()
                rc = act.wait(timeout=LIMIT)
                err = act.stderr.read().decode()
                act.stderr.close()
            self.assertEqual(rc, 128 + signal.SIGTERM, err)
            self.assertIn("listening on 127.0.0.1:%d (relay)" % port, err)
            self.assertEqual(len(re.findall(r"session .* exit 0", err)), 2, err)


@unittest.skipUnless(shutil.which("telnet"), "telnet is not installed")
class TelnetInPty(unittest.TestCase):
    """The inetutils telnet client in a pty, for the tests below."""

    def telnet(self, host):
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp("telnet", ["telnet", "127.0.0.1", str(host.port)])
        self.addCleanup(self.end, pid, fd)
        return fd

    def end(self, pid, fd):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)

    def read_until(self, fd, pattern, limit=LIMIT):
        return harness.read_until(fd, lambda buf: re.search(pattern, buf), limit)


class TelnetClient(TelnetInPty):
    """The inetutils telnet client against the telnet filter, in serve and on
    the bridge's listen: endpoint."""

    def test_keys_reach_the_program_at_once_without_local_echo(self):
        for command, args in [("serve", ["listen:127.0.0.1:0,telnet", "--relay", "--", *REPORTER]),
                              ("bridge", ["listen:127.0.0.1:0,telnet", "exec:" + REPORTER[0],
                                          *REPORTER[1:]])]:
            host = Host(*args, command=command)
            self.addCleanup(host.stop)
            fd = self.telnet(host)
            self.assertIn(b"ready", self.read_until(fd, rb"ready\r\n"), command)
            # What the terminal shows after each key is the program's report
            # alone: no echo of the key by the client, no wait for Enter, and
            # Enter arrives as one CR.
            for key, report in [(b"k", b"[6b]"), (b"\r", b"[0d]"), (b"\x03", b"[03]"),
                                (b"\x1b[A", b"[1b][5b][41]"), (b" ", b"[20]")]:
                os.write(fd, key)
                shown = self.read_until(fd, re.escape(report))
                self.assertEqual(shown, report, (command, key))
            # Nothing else: no trailing NUL or LF of the line end.
            self.assertEqual(self.read_until(fd, rb".", 0.3), b"", command)


class Share(unittest.TestCase):
    """listen:...,keep and ,share in front of a device: a program that
    echoes what it gets, numbering its lines, so that one device kept across
    clients shows in the numbers."""

    DEVICE = [PY, "-u", "-c", "import sys\nn = 0\nfor line in sys.stdin:\n"
              "    n += 1\n    sys.stdout.write('%d:%s' % (n, line))\n"]

    def bridge(self, listen):
        h = Host(listen, "exec:" + self.DEVICE[0], *self.DEVICE[1:], command="bridge")
        self.addCleanup(h.stop)
        return h

    def join(self, h):
        s = h.connect()
        self.addCleanup(s.close)
        recv_until(s, lambda d: d.endswith(b"\r\n"), 2)  # its own greeting line
        return s

    def test_keep_serves_client_after_client_and_tells_a_caller_who_holds_the_port(self):
        h = self.bridge("listen:127.0.0.1:0,keep")
        first = h.connect()
        first.sendall(b"a\n")
        self.assertEqual(recv_until(first, lambda d: b"1:a\n" in d), b"1:a\n")
        second = h.connect()
        told = recv_until(second, lambda d: False, 2)
        self.assertIn(b"the port is busy, held by 127.0.0.1:", told)
        self.assertTrue(closed_by_peer(second))
        second.close()
        first.close()
        # The next client, once the first is gone (one that comes sooner is
        # told the port is busy), gets the same device: its count goes on.
        h.wait_for(lambda ls: any(" left" in l for l in ls))
        third = h.connect()
        third.sendall(b"b\n")
        self.assertIn(b"2:b\n", recv_until(third, lambda d: b"2:b\n" in d))
        third.close()

    def test_one_writes_the_others_watch_take_over_and_a_writer_leaving_promotes_a_watcher(self):
        h = self.bridge("listen:127.0.0.1:0,share")
        a = self.join(h)
        b = self.join(h)
        c = self.join(h)
        a.sendall(b"from a\n")
        for s in (a, b, c):  # everyone sees the device's answer
            self.assertIn(b"1:from a\n", recv_until(s, lambda d: b"1:from a\n" in d))
        b.sendall(b"from b\n")  # a watcher: not sent, and told why once
        self.assertIn(b"you are watching", recv_until(b, lambda d: b"watching" in d))
        a.sendall(b"again a\n")
        self.assertIn(b"2:again a\n", recv_until(c, lambda d: b"2:again a\n" in d))
        b.sendall(b"\x14")  # Ctrl+T: b takes over, a is told
        self.assertIn(b"took over", recv_until(a, lambda d: b"took over" in d))
        b.sendall(b"now b\n")
        self.assertIn(b"3:now b\n", recv_until(c, lambda d: b"3:now b\n" in d))
        a.sendall(b"a again\n")  # a watches now
        b.close()  # the writer leaves: the longest waiting watcher (a) writes
        self.assertIn(b"you write now", recv_until(a, lambda d: b"you write now" in d))
        a.sendall(b"a writes\n")
        self.assertIn(b"4:a writes\n", recv_until(c, lambda d: b"4:a writes\n" in d))
        # A client that joins sees what the device said last.
        d = h.connect()
        self.addCleanup(d.close)
        self.assertIn(b"4:a writes\n", recv_until(d, lambda x: b"4:a writes\n" in x))

    def test_the_clients_are_waited_on_in_the_sessions_one_loop(self):
        # The listener and every client are waited on with the session's own
        # descriptors: one epoll set in the command, however many clients.
        h = self.bridge("listen:127.0.0.1:0,share=all")
        clients = [self.join(h) for _ in range(3)]
        for i, s in enumerate(clients):
            s.sendall(b"c%d\n" % i)
            for t in clients:
                line = b"%d:c%d\n" % (i + 1, i)
                self.assertIn(line, recv_until(t, lambda d: line in d))
        fds = "/proc/%d/fd" % h.proc.pid
        sets = [f for f in os.listdir(fds) if os.readlink(os.path.join(fds, f)) ==
                "anon_inode:[eventpoll]"]
        self.assertEqual(len(sets), 1, sets)

    @unittest.skipIf(type_checked(), "the type checks of this build need descriptors of their own")
    def test_out_of_descriptors_callers_wait_and_the_host_sleeps(self):
        # 16 descriptors: the command's own and the device's pipes take
        # most; a few clients fill the rest, and the next callers wait in
        # the backlog, said once, while the host sleeps until one leaves.
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        h = Host("listen:127.0.0.1:0,share", "exec:" + self.DEVICE[0], *self.DEVICE[1:],
                 command="bridge", preexec_fn=few_descriptors)
        self.addCleanup(h.stop)
        socks = [h.connect() for _ in range(12)]
        for s in socks:
            self.addCleanup(s.close)
        lines = h.wait_for(lambda ls: any("out of descriptors" in l for l in ls))
        self.assertTrue(any("out of descriptors" in l for l in lines), lines)
        joined = sum("connection from" in l for l in lines)

        def cpu():
            with open("/proc/%d/stat" % h.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before = cpu()
        time.sleep(1)
        self.assertLess(cpu() - before, 0.3)  # no wake-up for a listener it cannot serve
        self.assertEqual(sum("out of descriptors" in l for l in h.lines), 1, h.lines)
        socks[0].close()  # a descriptor is free: the next caller is taken
        lines = h.wait_for(lambda ls: sum("connection from" in l for l in ls) > joined)
        self.assertGreater(sum("connection from" in l for l in lines), joined, lines)

    def stream_to(self, stalled):
        """50 MB from the device to one reader, beside a client that reads
        nothing when stalled; checks every byte came in order and returns
        how far the host's memory grew meanwhile, in kB."""
        size = 50 << 20
        # About 20 MB/s, as a fast line: a reader a moment late is not
        # dropped, one that reads nothing is.
        device = [PY, "-c", "import os, sys, time\nsys.stdin.readline()\n"
                  "block = bytes(range(256)) * 256\n"
                  "for _ in range(%d):\n    os.write(1, block)\n    time.sleep(0.003)\n"
                  "sys.stdin.readline()\n" % (size // len(bytes(range(256)) * 256))]
        h = Host("listen:127.0.0.1:0,share=all,max=3", "exec:" + device[0], *device[1:],
                 command="bridge")
        self.addCleanup(h.stop)
        reader = self.join(h)
        if stalled:
            idle = socket.create_connection((h.addr, h.port))
            idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.addCleanup(idle.close)
            h.wait_for(lambda ls: sum("connection from" in l for l in ls) >= 2)
            full = [self.join(h), h.connect()]  # the third fits; the fourth is refused
            self.assertIn(b"full", recv_until(full[1], lambda d: b"full" in d))
            full[1].close()
            full[0].close()
        before = rss_kb(h.proc.pid)
        reader.sendall(b"go\n")
        # Every byte, in order, with the command's own lines (others joining
        # and leaving) taken out.
        stream = bytearray()
        peak = before
        deadline = time.time() + LIMIT * 6
        while time.time() < deadline:
            reader.settimeout(LIMIT)
            try:
                chunk = reader.recv(1 << 20)
            except socket.timeout:
                break
            if not chunk:
                break
            stream += chunk
            peak = max(peak, rss_kb(h.proc.pid))
            if len(stream) >= size and stream.endswith(bytes(range(256))):
                break
        data = re.sub(rb"\r\ncomlink: [^\r]*\r\n", b"", bytes(stream))
        self.assertEqual(len(data), size)
        block = bytes(range(256)) * 256
        self.assertTrue(data == block * (size // len(block)))
        if stalled:
            lines = h.wait_for(lambda ls: any("dropped" in l for l in ls))
            self.assertTrue(any(re.search(r"127\.0\.0\.1:\d+ dropped: \d+ bytes behind", l)
                                for l in lines), lines)
        h.stop()
        return peak - before

    def test_a_stalled_client_is_dropped_and_the_others_get_every_byte_in_order(self):
        alone = self.stream_to(stalled=False)
        beside = self.stream_to(stalled=True)
        # What the stalled client did not take is not kept for it: the host
        # grows as it does without it (a sanitizer's build more in both).
        self.assertLess(beside - alone, 16 * 1024, (alone, beside))

    def test_the_log_names_each_writer_and_what_the_device_sent(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log")
            h = Host("--log", log, "listen:127.0.0.1:0,share=all", "exec:cat", command="bridge")
            self.addCleanup(h.stop)
            a, b = self.join(h), self.join(h)
            for s, text in ((a, b"from a\n"), (b, b"from b\n")):
                s.sendall(text)
                self.assertIn(text, recv_until(s, lambda d: text in d))
            names = {s: "%s:%d" % s.getsockname() for s in (a, b)}
            h.stop()
            with open(log) as f:
                lines = f.read().splitlines()
            for s, text in ((a, "from a"), (b, "from b")):
                self.assertTrue(any(re.search(r"> %s 7 %s" % (re.escape(names[s]), text), l)
                                    for l in lines), lines)
                self.assertTrue(any(re.search(r"< 7 %s" % text, l) for l in lines), lines)

    def test_bad_share_options_are_refused(self):
        for bad, why in (("listen:0,share=some", "bad value for share"),
                         ("listen:0,max=3", "max wants ,share"),
                         ("listen:0,share,history=9g", "bad value for history"),
                         ("listen:0,rfc2217,keep", "rfc2217"),
                         ("listen:0,rfc2217,http", "rfc2217")):
            r = subprocess.run([COMLINK, "bridge", bad, "stdio"], capture_output=True,
                               timeout=LIMIT)
            self.assertEqual(r.returncode, 2, bad)
            self.assertIn(why, r.stderr.decode(), bad)


class TelnetShareEscapes(unittest.TestCase):
    """A shared telnet session whose device sends byte 255 without pause:
    a client's notices (others joining and leaving) never split a doubled
    IAC, and a client joins at a whole byte."""

    def test_notices_fall_between_whole_bytes(self):
        device = [PY, "-c", "import os, time\nwhile True:\n    os.write(1, b'\\xff' * 4093)\n"
                  "    time.sleep(0.01)\n"]
        h = Host("listen:127.0.0.1:0,telnet,share,history=4093", "exec:" + device[0],
                 *device[1:], command="bridge")
        self.addCleanup(h.stop)
        time.sleep(0.3)  # the history it joins with is under way
        watcher = socket.socket()
        # A small buffer: the command's sends to it end anywhere, so that a
        # notice finds half a pair sent now and then.
        watcher.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2000)
        watcher.settimeout(LIMIT)
        watcher.connect((h.addr, h.port))
        self.addCleanup(watcher.close)
        # Others come and go while the watcher reads: each brings it a notice.
        for _ in range(20):
            other = h.connect()
            recv_until(other, lambda d: len(d) > 10000, 2)
            other.close()
        data = recv_until(watcher, lambda d: d.count(b" left") >= 20)
        # Telnet as a client reads it: negotiation, doubled IACs (a 255 of
        # the data) and the notices; an IAC before anything else is a split.
        i, ff, notices = 0, 0, 0
        while i < len(data):
            b = data[i]
            if b == 255:
                self.assertLess(i + 1, len(data))
                c = data[i + 1]
                if c == 255:
                    ff += 1
                    i += 2
                    continue
                self.assertIn(c, (251, 252, 253, 254), "IAC then %d at %d: a split pair" % (c, i))
                i += 3
                continue
            if data.startswith(b"\r\ncomlink: ", i):
                end = data.index(b"\r\n", i + 2)
                notices += 1
                i = end + 2
                continue
            self.fail("byte %d at %d is neither data nor a notice" % (b, i))
        self.assertGreater(ff, 10000)
        self.assertGreaterEqual(notices, 40)


class TelnetShare(TelnetInPty):
    """The inetutils telnet client in a pty as one client of a shared
    session, beside a raw socket client."""

    def test_a_telnet_watcher_sees_the_device_and_takes_over_with_ctrl_t(self):
        host = Host("listen:127.0.0.1:0,telnet,share", "exec:" + REPORTER[0], *REPORTER[1:],
                    command="bridge")
        self.addCleanup(host.stop)
        writer = host.connect()
        self.addCleanup(writer.close)
        recv_until(writer, lambda d: b"writer" in d)
        fd = self.telnet(host)
        self.assertIn(b"a watcher", self.read_until(fd, rb"a watcher"))
        writer.sendall(b"w")
        self.assertIn(b"[77]", self.read_until(fd, rb"\[77\]"))  # the device's answer
        os.write(fd, b"x")  # a watcher's key: not sent, and told why
        self.assertIn(b"you are watching", self.read_until(fd, rb"you are watching"))
        os.write(fd, b"\x14")
        self.assertIn(b"you write now", self.read_until(fd, rb"you write now"))
        self.assertIn(b"took over", recv_until(writer, lambda d: b"took over" in d))
        os.write(fd, b"k")
        self.assertIn(b"[6b]", recv_until(writer, lambda d: b"[6b]" in d))
        self.assertNotIn(b"[78]", recv_until(writer, lambda d: False, 0.3))


class TelnetServerPeer(unittest.TestCase):
    """tcp:...,telnet against a telnet server written here, byte by byte."""

    def test_the_bridge_answers_a_server_and_keeps_its_commands_out(self):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        port = srv.getsockname()[1]
        p = subprocess.Popen([COMLINK, "bridge", "stdio", "tcp:127.0.0.1:%d,telnet" % port],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            srv.settimeout(LIMIT)
            c, _ = srv.accept()
            c.sendall(b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18" b"hello\xff\xff\r\n"
                      b"\xff\xfa\x18\x01\xff\xf0" b"end\r\x00")
            answers = b"\xff\xfd\x01\xff\xfd\x03\xff\xfc\x18"
            self.assertEqual(recv_until(c, lambda d: len(d) >= len(answers)), answers)
            p.stdin.write(b"typed \xff\r")
            p.stdin.flush()
            self.assertEqual(recv_until(c, lambda d: len(d) >= 9), b"typed \xff\xff\r")
            c.close()
            out, _ = p.communicate(timeout=LIMIT)
            self.assertEqual(out, b"hello\xff\r\nend\r")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            srv.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
