"""End-to-end tests of the installed comlink command against real peers:
socat, plain sockets on 127.0.0.1, ptys and child processes."""
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time
import unittest

COMLINK = sys.argv.pop(1)
LIMIT = 30  # seconds: no step of a test waits longer


def start(*args, **kw):
    return subprocess.Popen([COMLINK, *args], stdin=kw.pop("stdin", subprocess.DEVNULL),
                            stdout=kw.pop("stdout", subprocess.PIPE), stderr=subprocess.PIPE, **kw)


def listening_port(proc):
    """Reads the bridge's stderr until it says where it listens."""
    deadline = time.time() + LIMIT
    line = b""
    while time.time() < deadline:
        r, _, _ = select.select([proc.stderr], [], [], 1)
        if r:
            line = proc.stderr.readline()
            m = re.search(rb"listening on 0\.0\.0\.0:(\d+)", line)
            if m:
                return int(m.group(1))
            if not line:
                break
    raise AssertionError("no listening line, last: %r" % line)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    return s


def recv_until(sock, pred, limit=LIMIT):
    data = b""
    deadline = time.time() + limit
    while not pred(data) and time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def exchange(sock, payload):
    """Sends payload while reading back as many bytes; returns what came."""
    got = bytearray()
    sent = 0
    sock.setblocking(False)
    deadline = time.time() + LIMIT
    while len(got) < len(payload) and time.time() < deadline:
        want_write = [sock] if sent < len(payload) else []
        r, w, _ = select.select([sock], want_write, [], 1)
        if w:
            try:
                sent += sock.send(payload[sent:sent + 65536])
            except BlockingIOError:
                pass
        if r:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    return bytes(got)


class Arguments(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([COMLINK, *args], capture_output=True, timeout=LIMIT)

    def test_bad_arguments_give_a_usage_line_and_exit_2(self):
        for args in [(), ("frob",), ("bridge", "console"), ("bridge", "tcp:h:1", "console", "x"),
                     ("bridge", "tcp:nohostport", "console"), ("bridge", "serial:a,9600,9X1", "console"),
                     ("bridge", "exec:cat", "console"), ("echo",), ("bridge", "listen:70000", "console")]:
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 2, args)
            lines = r.stderr.splitlines()
            self.assertTrue(lines and lines[-1].startswith(b"usage: comlink"), (args, r.stderr))
            self.assertLessEqual(len(lines), 2, (args, r.stderr))  # what was wrong, then the usage

    def test_an_endpoint_that_cannot_be_opened_is_named_in_one_line(self):
        r = self.run_tool("bridge", "serial:/nonexistent/tty", "console")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines(), [b"comlink: serial:/nonexistent/tty: cannot open serial port "
                                                 b"/nonexistent/tty (missing, or in use)"])
        r = self.run_tool("bridge", "tcp:no-such-host.invalid:23", "console")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"tcp:no-such-host.invalid:23: cannot connect", r.stderr)

    def test_help_and_version(self):
        for args in [("--help",), ("bridge", "--help"), ("echo", "--help"), ("demo", "--help"), ("--version",)]:
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertTrue(r.stdout)
        self.assertIn(b"Examples", self.run_tool("bridge", "--help").stdout)


class Bridge(unittest.TestCase):
    def tearDown(self):
        for p in getattr(self, "procs", []):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=LIMIT)
            for f in (p.stdout, p.stderr):
                if f:
                    f.close()

    def spawn(self, *args, **kw):
        p = start(*args, **kw)
        self.procs = getattr(self, "procs", []) + [p]
        return p

    def test_tens_of_megabytes_through_listen_to_exec_cat_arrive_unchanged(self):
        p = self.spawn("bridge", "listen:0", "exec:cat")
        s = connect(listening_port(p))
        payload = random.Random(7).randbytes(24 << 20)
        got = exchange(s, payload)
        s.close()
        self.assertEqual(len(got), len(payload))
        self.assertTrue(got == payload)
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_the_sample_echo_program_behind_a_bridge(self):
        p = self.spawn("bridge", "listen:0", "exec:" + COMLINK, "echo", "pipe:")
        s = connect(listening_port(p))
        s.sendall(b"hello there\r\nquit\r\n")
        got = recv_until(s, lambda d: b"bye" in d)
        self.assertIn(b"comlink echo", got)
        self.assertIn(b"hello there\r\n", got)
        self.assertTrue(got.endswith(b"bye\r\n"))
        s.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_echo_on_listen_with_socat_as_the_client(self):
        p = self.spawn("echo", "listen:0")
        port = listening_port(p)
        r = subprocess.run(["socat", "-t", "3", "-", "TCP:127.0.0.1:%d" % port], input=b"one\ntwo\nquit\n",
                           capture_output=True, timeout=LIMIT)
        self.assertIn(b"one\r\ntwo\r\nbye\r\n", r.stdout)
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_a_serial_line_bridged_to_tcp(self):
        d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "comlink-tool-%d" % os.getpid())
        os.makedirs(d, exist_ok=True)
        a, b = os.path.join(d, "a"), os.path.join(d, "b")
        socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b])
        try:
            for _ in range(100):
                if os.path.exists(b):
                    break
                time.sleep(0.05)
            far = os.open(b, os.O_RDWR | os.O_NOCTTY)
            p = self.spawn("bridge", "serial:" + a + ",115200,8N1", "listen:0")
            s = connect(listening_port(p))
            s.sendall(b"to the line\x00\xff")
            got = b""
            deadline = time.time() + LIMIT
            while len(got) < 13 and time.time() < deadline:
                if select.select([far], [], [], 1)[0]:
                    got += os.read(far, 100)
            self.assertEqual(got, b"to the line\x00\xff")
            os.write(far, b"from the line")
            self.assertEqual(recv_until(s, lambda x: len(x) >= 13), b"from the line")
            s.close()
            self.assertEqual(p.wait(timeout=LIMIT), 0)
            os.close(far)
        finally:
            socat.kill()
            socat.wait()
            shutil.rmtree(d, ignore_errors=True)

    def test_a_handed_in_socket(self):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        mine = socket.create_connection(srv.getsockname())
        peer, _ = srv.accept()
        fd = mine.fileno()
        p = self.spawn("bridge", "socket:%d" % fd, "exec:cat", pass_fds=(fd,))
        mine.close()
        got = exchange(peer, b"handed in\n" * 1000)
        self.assertEqual(got, b"handed in\n" * 1000)
        peer.close()
        srv.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_a_child_that_exits_ends_the_bridge(self):
        p = self.spawn("bridge", "listen:0", "exec:sh", "-c", "echo gone")
        s = connect(listening_port(p))
        self.assertEqual(recv_until(s, lambda d: b"gone" in d), b"gone\n")
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        s.close()

    def test_the_child_gets_the_default_sigpipe_the_tool_itself_ignores(self):
        p = self.spawn("bridge", "listen:0", "exec:sh", "-c", "grep SigIgn /proc/self/status")
        s = connect(listening_port(p))
        line = recv_until(s, lambda d: d.endswith(b"\n"))
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        s.close()
        ignored = int(line.split()[1], 16)
        self.assertFalse(ignored & (1 << (signal.SIGPIPE - 1)), line)


class Console(unittest.TestCase):
    def test_console_to_cat_echoes_keys_and_ctrl_bracket_ends_it_restoring_the_terminal(self):
        pid, master = pty.fork()
        if pid == 0:
            os.execv(COMLINK, [COMLINK, "bridge", "console", "exec:cat"])
        try:
            before = termios.tcgetattr(master)
            time.sleep(0.5)
            os.write(master, b"hi\r")
            seen = b""
            deadline = time.time() + LIMIT
            while b"hi" not in seen and time.time() < deadline:
                if select.select([master], [], [], 1)[0]:
                    try:
                        seen += os.read(master, 1024)
                    except OSError:  # the terminal's other side is gone: the tool ended
                        break
            self.assertIn(b"hi", seen)
            os.write(master, b"\x1d")  # Ctrl+]
            deadline = time.time() + LIMIT
            status = None
            while time.time() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        os.read(master, 1024)
                    except OSError:
                        pass
            self.assertIsNotNone(status)
            self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
            after = termios.tcgetattr(master)
            self.assertEqual(after[3] & (termios.ECHO | termios.ICANON), before[3] & (termios.ECHO | termios.ICANON))
        finally:
            try:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            os.close(master)


class Demo(unittest.TestCase):
    def test_demo_runs_every_transport(self):
        r = subprocess.run([COMLINK, "demo"], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in (b"tcp", b"pipe", b"serial", b"console"):
            self.assertRegex(r.stdout, rb"(?m)^" + name + rb".* ok$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
