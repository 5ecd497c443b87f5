"""The tool tests' harness against the real OS: what its helpers promise the
tests that lean on them (a pty line that is a plain wire, a listening line
found however the program's lines arrive, reads that end on a reset, waits
that do not disturb what they wait for).

Usage: harness_test.py [unittest arguments]"""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LIMIT = harness.LIMIT = 10  # seconds: no step of a test waits longer
PY = sys.executable


class PtyLine(unittest.TestCase):
    def test_what_the_far_end_writes_reaches_the_slave_unchanged_and_is_not_echoed(self):
        # Written before anyone opens the slave, as a device talks before
        # the program under test has set the line up.
        sent = b"a\rb\nc\x03d\x1a\x04e\x7f"
        for hold in (False, True):
            with self.subTest(hold_slave=hold), harness.Pty(hold_slave=hold) as line:
                os.write(line.master, sent)
                fd = line.slave if hold else os.open(line.name, os.O_RDWR | os.O_NOCTTY)
                try:
                    self.assertEqual(harness.read_exactly(fd, len(sent)), sent)
                    self.assertEqual(harness.read_until(line.master, lambda d: False, 0.3), b"")
                    os.write(fd, b"x\ny\r")  # and back, with no CR added
                    self.assertEqual(line.read(4), b"x\ny\r")
                finally:
                    if not hold:
                        os.close(fd)

    def test_cook_puts_the_kernels_defaults_back(self):
        with harness.Pty() as line:
            raw = harness.termios.tcgetattr(line.master)
            line.cook()
            cooked = harness.termios.tcgetattr(line.master)
            self.assertNotEqual(raw, cooked)
            self.assertTrue(cooked[3] & harness.termios.ECHO and cooked[3] & harness.termios.ICANON)
            self.assertFalse(raw[3] & (harness.termios.ECHO | harness.termios.ICANON))


class Listening(unittest.TestCase):
    def test_the_listening_line_is_found_among_lines_that_come_at_once(self):
        # Three lines in one write, then nothing until the test asks: a
        # buffered reader would take them all on its first read, and select
        # would show nothing more.
        child = [PY, "-c", "import os, sys\n"
                 "os.write(2, b'starting\\nready\\nlistening on 127.0.0.1:4321\\n')\n"
                 "sys.stdin.readline()\nos.write(2, b'later\\n')\nsys.stdin.readline()\n"]
        p = harness.start(child, stdin=subprocess.PIPE)
        try:
            self.assertEqual(harness.listening_port(p, limit=LIMIT), 4321)
            # What comes after it is still the test's to read.
            p.stdin.write(b"go\n")
            p.stdin.flush()
            self.assertEqual(harness.read_until(p.stderr.fileno(), lambda d: b"\n" in d),
                             b"later\n")
        finally:
            harness.stop(p)

    def test_a_wait_for_a_later_line_sees_one_that_came_already(self):
        child = [PY, "-c", "import os, sys\nos.write(2, b'one\\ntwo\\n')\n"
                 "sys.stdin.readline()\nos.write(2, b'one\\n')\nsys.stdin.readline()\n"]
        p = harness.start(child, stdin=subprocess.PIPE)
        err = harness.Stderr(p)
        try:
            err.wait_for("two")
            self.assertIs(harness.Stderr(p), err)  # one reader a program
            p.stdin.write(b"go\n")
            p.stdin.flush()
            err.wait_lines(lambda ls: len(ls) == 3)  # read before the test looks
            self.assertEqual(err.wait_for("one", start=len(err.lines)).group(0), "one")
            self.assertEqual(len(err.lines), 3)
        finally:
            harness.stop(p)
        self.assertTrue(p.stderr.closed)

    def test_waiting_for_a_listener_makes_no_connection(self):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        port = srv.getsockname()[1]
        with srv:
            self.assertFalse(harness.listening(port))
            with self.assertRaises(AssertionError):
                harness.wait_listening(port, 0.2)
            srv.listen(1)
            harness.wait_listening(port)
            srv.setblocking(False)
            with self.assertRaises(BlockingIOError):
                srv.accept()  # a probe would be waiting here
        self.assertNotEqual(harness.free_port(), port)


class Sockets(unittest.TestCase):
    def pair(self):
        srv = socket.create_server(("127.0.0.1", 0))
        c = socket.create_connection(srv.getsockname(), timeout=LIMIT)
        s, _ = srv.accept()
        srv.close()
        return c, s

    def test_recv_until_ends_on_a_reset_with_what_came_and_keeps_the_timeout(self):
        c, s = self.pair()
        with c:
            s.sendall(b"before the reset")
            time.sleep(0.1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            s.close()  # an RST
            t = time.time()
            self.assertEqual(harness.recv_until(c, lambda d: False), b"before the reset")
            self.assertLess(time.time() - t, LIMIT / 2)
            self.assertEqual(c.gettimeout(), LIMIT)

    def test_recv_until_stops_at_its_limit_and_at_the_condition(self):
        c, s = self.pair()
        with c, s:
            t = time.time()
            self.assertEqual(harness.recv_until(c, lambda d: False, 0.3), b"")
            self.assertLess(time.time() - t, 0.3 + 2)
            s.sendall(b"abc")
            self.assertEqual(harness.recv_until(c, lambda d: b"b" in d), b"abc")
            s.sendall(b"0123456789")
            self.assertEqual(harness.recv_exactly(c, 4), b"0123")
            self.assertEqual(harness.recv_exactly(c, 6), b"456789")


class Command(unittest.TestCase):
    def test_a_missing_command_is_a_usage_line_not_a_traceback(self):
        for args, want in (([], "usage: "), (["/no/such/comlink"], "no comlink command at")):
            r = subprocess.run([PY, "-c", "import sys; sys.path.insert(0, %r)\n"
                                "import harness\nharness.take_command()" % harness.HERE,
                                *args], capture_output=True, timeout=LIMIT)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(want, r.stderr.decode())
            self.assertNotIn("Traceback", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
