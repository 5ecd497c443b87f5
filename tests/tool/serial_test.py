"""End-to-end tests of the comlink command's serial work: port discovery over
sysfs trees built here, devices that come and go, the traffic log, and remote
port control driven by pyserial's own RFC 2217 client."""
import array
import fcntl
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
import tempfile
import threading
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (Stderr, hung_up, open_pty, read_exactly, recv_exactly,  # noqa: E402,F401
                     write_all)

COMLINK = harness.take_command()
LINESHIM = harness.take_argument("COMLINK LINESHIM")  # preloaded: records what the command asks of a line
PYTHON = "/usr/bin/python3"  # the system's, where python3-serial is installed
LIMIT = harness.LIMIT = 30  # seconds: no step of a test waits longer


def run_tool(*args, env=None):
    return subprocess.run([COMLINK, *args], capture_output=True, timeout=LIMIT,
                          env=dict(os.environ, **(env or {})))


class SysfsTree:
    """A sysfs tree in a temporary directory, in the shape the kernel gives:
    devices/ holds the hardware, class/tty/ links into it, and every device
    has subsystem (and maybe driver) links to bus/."""

    def __init__(self, root):
        self.root = root
        self.sys = os.path.join(root, "sys")
        self.dev = os.path.join(root, "dev")
        os.makedirs(os.path.join(self.sys, "class/tty"))
        os.makedirs(os.path.join(self.dev, "serial/by-id"))

    def _link(self, target, name):
        os.symlink(os.path.relpath(target, os.path.dirname(name)), name)

    def device(self, path, bus=None, driver=None, **attrs):
        d = os.path.join(self.sys, "devices", path)
        os.makedirs(d, exist_ok=True)
        if bus:
            os.makedirs(os.path.join(self.sys, "bus", bus, "drivers"), exist_ok=True)
            self._link(os.path.join(self.sys, "bus", bus), os.path.join(d, "subsystem"))
            if driver:
                drv = os.path.join(self.sys, "bus", bus, "drivers", driver)
                os.makedirs(drv, exist_ok=True)
                self._link(drv, os.path.join(d, "driver"))
        for k, v in attrs.items():
            with open(os.path.join(d, k), "w") as f:
                f.write(v + "\n")
        return d

    def tty(self, name, device_path, **attrs):
        """The tty class device of a port below device_path (None: no device)."""
        parent = os.path.join(self.sys, "devices", device_path or "virtual/tty")
        d = os.path.join(parent, "tty", name)
        os.makedirs(d)
        os.makedirs(os.path.join(self.sys, "class"), exist_ok=True)
        self._link(os.path.join(self.sys, "class/tty"), os.path.join(d, "subsystem"))
        if device_path:
            self._link(parent, os.path.join(d, "device"))
        for k, v in attrs.items():
            with open(os.path.join(d, k), "w") as f:
                f.write(v + "\n")
        self._link(d, os.path.join(self.sys, "class/tty", name))

    def by_id(self, link, name):
        os.symlink("../../" + name, os.path.join(self.dev, "serial/by-id", link))


def machine(root):
    """A machine with an FTDI adapter, a CDC-ACM board, a real 16550A on PnP
    behind the serial-base bus, a legacy ttyS without UART, a platform UART and
    virtual consoles."""
    t = SysfsTree(root)
    usb = "pci0000:00/0000:00:14.0/usb1"
    t.device(usb + "/1-2", "usb", "usb", idVendor="0403", idProduct="6001", serial="A10K9XYZ",
             manufacturer="FTDI", product="FT232R USB UART")
    t.device(usb + "/1-2/1-2:1.0", "usb", "ftdi_sio", bInterfaceNumber="00")
    t.device(usb + "/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio")
    t.tty("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0")
    t.by_id("usb-FTDI_FT232R_USB_UART_A10K9XYZ-if00-port0", "ttyUSB0")
    t.device(usb + "/1-3", "usb", "usb", idVendor="2341", idProduct="0043", serial="7573530",
             product="Arduino Uno")
    t.device(usb + "/1-3/1-3:1.0", "usb", "cdc_acm", bInterfaceNumber="00",
             interface="CDC Abstract Control Model")
    t.tty("ttyACM0", usb + "/1-3/1-3:1.0")
    t.device("pnp0/00:00", "pnp", "serial", id="PNP0501")
    t.device("pnp0/00:00/00:00:0", "serial-base", "ctrl")
    t.device("pnp0/00:00/00:00:0/00:00:0.0", "serial-base", "port")
    t.tty("ttyS0", "pnp0/00:00/00:00:0/00:00:0.0", type="4")
    t.device("platform/serial8250", "platform", "serial8250")
    t.device("platform/serial8250/serial8250:0", "serial-base", "ctrl")
    t.device("platform/serial8250/serial8250:0/serial8250:0.1", "serial-base", "port")
    t.tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", type="0")
    t.device("platform/fe201000.serial", "amba", "uart-pl011")
    t.tty("ttyAMA10", "platform/fe201000.serial")
    for name in ("tty0", "tty1", "console", "ptmx"):
        t.tty(name, None)
    return t


class Ports(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = machine(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def lines(self, *args, env=None):
        r = run_tool("ports", *args, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().splitlines()

    def test_ports_with_hardware_are_listed_in_name_order_and_legacy_ones_only_on_request(self):
        t = self.tree
        roots = ["--sysfs", t.sys, "--dev", t.dev]
        env = {"COMLINK_SYSFS": t.sys, "COMLINK_DEV": t.dev}
        real = [t.dev + "/" + n for n in ("ttyACM0", "ttyAMA10", "ttyS0", "ttyUSB0")]
        every = [t.dev + "/" + n for n in ("ttyACM0", "ttyAMA10", "ttyS0", "ttyS1", "ttyUSB0")]
        for args, e, want in [(roots, None, real), ((), env, real), (roots + ["--all"], None, every),
                              (["-v"], env, every)]:
            out = self.lines(*args, env=e)
            devices = [l.split()[0] for l in out if l.startswith("/")]
            self.assertEqual(devices, want, (args, out))

    def test_a_usb_port_shows_driver_ids_serial_number_product_and_by_id_name(self):
        t = self.tree
        rows = {l.split()[0]: l for l in self.lines("--sysfs", t.sys, "--dev", t.dev)}
        for name, fields in [
            ("ttyUSB0", ["ftdi_sio", "0403:6001", "A10K9XYZ", "FT232R USB UART",
                         t.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K9XYZ-if00-port0"]),
            ("ttyACM0", ["cdc_acm", "2341:0043", "7573530", "Arduino Uno (CDC Abstract Control Model)"]),
            ("ttyS0", ["serial", "16550A UART"]),  # the PnP driver, not the serial-base layer
            ("ttyAMA10", ["uart-pl011"]),
        ]:
            row = rows[t.dev + "/" + name]
            for f in fields:
                self.assertIn(f, row, name)
        verbose = "\n".join(self.lines("-v", "--sysfs", t.sys, "--dev", t.dev))
        for f in ["manufacturer: FTDI", "usb: 0403:6001", "no hardware behind it", "hardware: pnp0/00:00 on pnp"]:
            self.assertIn(f, verbose)

    def test_a_tree_without_a_tty_class_is_an_error_and_bad_options_a_usage(self):
        r = run_tool("ports", "--sysfs", os.path.join(self.tmp.name, "nothing"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"class/tty", r.stderr)
        self.assertEqual(run_tool("ports", "--frob").returncode, 2)

    def test_this_machine_has_the_ports_that_pyserial_lists(self):
        probe = subprocess.run([PYTHON, "-c", "import serial.tools.list_ports as l\n"
                                "for p in l.comports(): print(p.device)"],
                               capture_output=True, timeout=LIMIT)
        if probe.returncode != 0:
            self.skipTest("pyserial is not installed: %r" % probe.stderr[-200:])
        theirs = set(probe.stdout.decode().split())
        ours = {l.split()[0] for l in self.lines()}
        self.assertEqual(ours, theirs)


def start(*args, env=None):
    return harness.start([COMLINK, *args], env=dict(os.environ, **(env or {})))


stop = harness.stop  # within LIMIT or by force, and closes its pipes


def listening_port(err):
    return int(err.wait_for(r"listening on [^ ]*:(\d+)").group(1))


wait_until = harness.wait_for


def past_the_tick_of(path, limit=LIMIT):
    """Waits until the clock that stamps files has moved past path's own
    time: a pty made in the same tick as a link looks made with it."""
    made = os.lstat(path).st_mtime_ns
    probe = path + ".tick"
    deadline = time.time() + limit
    try:
        while time.time() < deadline:
            with open(probe, "w"):
                pass
            if os.stat(probe).st_mtime_ns > made:
                return
            time.sleep(0.001)
        raise AssertionError("the file clock stood still")
    finally:
        os.unlink(probe)


tcp_listening = harness.listening


IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253


def sub(*body):
    """A subnegotiation of the COM port option (44), IAC in its body doubled."""
    return bytes([IAC, SB, 44]) + bytes(body).replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


def recv_through(sock, answer, got=b"", limit=LIMIT):
    """Reads on after got until answer has come or the limit passes; returns
    all read."""
    return got + harness.recv_until(sock, lambda more: answer in got + more, limit)


CMSPAR = 0o10000000000


class Rfc2217(unittest.TestCase):
    """pyserial's rfc2217:// client against a pty behind listen:0,rfc2217. A
    pty stores speed, CSTOPB, PARODD, CMSPAR, CRTSCTS, IXON and IXOFF (seen
    with tcgetattr on the master) but forces CS8 and clears PARENB, and has no
    modem lines: for those the command runs with a preloaded shim that
    records what it asks of the line."""

    def setUp(self):
        try:
            import serial  # noqa: F401
        except ImportError:
            self.skipTest("pyserial (python3-serial) is not installed")
        self.tmp = tempfile.TemporaryDirectory()
        self.master, self.device = open_pty()
        self.log = os.path.join(self.tmp.name, "line.log")
        self.modem = os.path.join(self.tmp.name, "modem")
        self.set_modem(termios.TIOCM_CTS | termios.TIOCM_DSR | termios.TIOCM_CAR)
        self.icount = os.path.join(self.tmp.name, "icount")
        self.set_errors(0, 0, 0, 0)
        env = {"LD_PRELOAD": LINESHIM, "LINESHIM_DEVICE": self.device, "LINESHIM_LOG": self.log,
               "LINESHIM_MODEM": self.modem, "LINESHIM_ICOUNT": self.icount, "LINESHIM_UART": "3000000",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        self.proc = start("bridge", "listen:0,rfc2217", "serial:" + self.device, env=env)
        self.err = Stderr(self.proc)
        self.port = listening_port(self.err)

    def tearDown(self):
        if hasattr(self, "proc"):
            stop(self.proc)
        if hasattr(self, "master"):
            os.close(self.master)
            self.tmp.cleanup()

    def set_errors(self, frame, parity, brk, overrun):
        with open(self.icount + ".new", "w") as f:
            f.write("%d %d %d %d" % (frame, parity, brk, overrun))
        os.replace(self.icount + ".new", self.icount)

    def set_modem(self, bits):
        with open(self.modem + ".new", "w") as f:
            f.write(str(bits))
        os.replace(self.modem + ".new", self.modem)

    def shim_lines(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def last_cflag(self):
        flags = [l for l in self.shim_lines() if l.startswith("cflag ")]
        self.assertTrue(flags, "the command set no termios")
        return int(flags[-1].split()[1], 8)

    def client(self, **kw):
        import serial
        return serial.serial_for_url("rfc2217://127.0.0.1:%d" % self.port, timeout=LIMIT, **kw)

    def test_settings_from_the_client_reach_the_port(self):
        import serial
        c = self.client(baudrate=9600)
        try:
            # The client turns xonxoff on before rtscts off: no row goes
            # from one straight to the other.
            cases = [  # baud, bytesize, parity, stopbits, rtscts, xonxoff
                (115200, 8, serial.PARITY_NONE, 1, False, False),
                (57600, 5, serial.PARITY_ODD, 1.5, False, True),
                (19200, 7, serial.PARITY_EVEN, 2, True, False),
                (9600, 6, serial.PARITY_MARK, 1, False, False),
                (230400, 8, serial.PARITY_SPACE, 2, True, False),
                (38400, 7, serial.PARITY_NONE, 1, False, False),
            ]
            sizes = {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}
            parities = {serial.PARITY_NONE: 0, serial.PARITY_EVEN: termios.PARENB,
                        serial.PARITY_ODD: termios.PARENB | termios.PARODD,
                        serial.PARITY_MARK: termios.PARENB | termios.PARODD | CMSPAR,
                        serial.PARITY_SPACE: termios.PARENB | CMSPAR}
            for baud, size, par, stop, rtscts, xonxoff in cases:
                what = (baud, size, par, stop, rtscts, xonxoff)
                c.apply_settings({"baudrate": baud, "bytesize": size, "parity": par,
                                  "stopbits": stop, "rtscts": rtscts, "xonxoff": xonxoff})
                flow = "rtscts" if rtscts else "xonxoff" if xonxoff else "none"
                self.err.wait_for(r"line %d %d%s%s, flow %s" % (baud, size, par, stop, flow))
                # What the pty stores, seen from the master side.
                attrs = termios.tcgetattr(self.master)
                self.assertEqual(attrs[5], getattr(termios, "B%d" % baud), what)
                self.assertEqual(bool(attrs[2] & termios.CSTOPB), stop != 1, what)
                self.assertEqual(bool(attrs[2] & termios.CRTSCTS), rtscts, what)
                self.assertEqual(bool(attrs[0] & termios.IXON), xonxoff, what)
                self.assertEqual(attrs[2] & (termios.PARODD | CMSPAR),
                                 parities[par] & (termios.PARODD | CMSPAR), what)
                # What the command asked and the pty does not store.
                cflag = self.last_cflag()
                self.assertEqual(cflag & termios.CSIZE, sizes[size], what)
                self.assertEqual(cflag & (termios.PARENB | termios.PARODD | CMSPAR), parities[par], what)
        finally:
            c.close()

    def test_data_crosses_both_ways_byte_for_byte(self):
        c = self.client(baudrate=115200)
        try:
            payload = bytes(range(256)) * 64 + b"\r\n\r\0\xff\xff\r"
            c.write(payload)
            self.assertEqual(read_exactly(self.master, len(payload)), payload)
            os.write(self.master, payload)
            self.assertEqual(c.read(len(payload)), payload)
        finally:
            c.close()

    def test_pyserial_reads_the_modem_lines_and_each_change_of_them(self):
        c = self.client(baudrate=9600)
        try:
            lines = lambda: (c.cts, c.dsr, c.cd, c.ri)
            self.assertEqual(lines(), (True, True, True, False))
            for bits, want in [(termios.TIOCM_DSR, (False, True, False, False)),
                               (termios.TIOCM_CTS | termios.TIOCM_RNG, (True, False, False, True)),
                               (0, (False, False, False, False))]:
                self.set_modem(bits)
                wait_until(lambda: lines() == want)
                self.assertEqual(lines(), want, bits)
        finally:
            c.close()

    def test_modem_outputs_break_and_modem_state_notices(self):
        c = self.client(baudrate=9600)
        try:
            for attr, value, line in [("dtr", False, "dtr 0 rts 1"), ("rts", False, "dtr 0 rts 0"),
                                      ("dtr", True, "dtr 1 rts 0"), ("rts", True, "dtr 1 rts 1")]:
                setattr(c, attr, value)
                wait_until(lambda: line in self.shim_lines()[-1:])
                self.assertEqual(self.shim_lines()[-1:], [line], (attr, value))
            c.break_condition = True
            c.break_condition = False
            wait_until(lambda: "break off" in self.shim_lines())
            lines = self.shim_lines()
            self.assertIn("break on", lines)
            self.assertLess(lines.index("break on"), lines.index("break off"))
            # Each purge reaches the port (the client purges both at open too).
            for purge, line in [(c.reset_input_buffer, "purge received"),
                                (c.reset_output_buffer, "purge to send")]:
                before = self.shim_lines().count(line)
                purge()
                wait_until(lambda: self.shim_lines().count(line) != before)
                self.assertEqual(self.shim_lines().count(line), before + 1, line)
            # The carrier drops, then CTS: the client hears of each.
            for bits, cd, cts in [(termios.TIOCM_CTS | termios.TIOCM_DSR, False, True),
                                  (termios.TIOCM_DSR, False, False),
                                  (termios.TIOCM_CTS | termios.TIOCM_DSR | termios.TIOCM_CAR, True, True)]:
                self.set_modem(bits)
                wait_until(lambda: (c.cd, c.cts) == (cd, cts))
                self.assertEqual((c.cd, c.cts, c.dsr), (cd, cts, True), bits)
        finally:
            c.close()

    def test_line_errors_reach_a_client_that_asked_for_them(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        try:
            s.sendall(bytes([IAC, WILL, 44, IAC, DO, 44]) + sub(10, 0x1E))  # all but data ready
            got = b""
            def wait_for(answer):
                nonlocal got
                got = recv_through(s, answer, got)
                self.assertIn(answer, got)
                got = got[got.index(answer) + len(answer):]
            wait_for(sub(110, 0x1E))
            wait_for(sub(107, 0xB0))  # the modem lines first: the counters are read from then on
            for counts, bits in [((1, 0, 0, 0), 0x08), ((1, 1, 1, 0), 0x14), ((1, 1, 1, 3), 0x02)]:
                self.set_errors(*counts)
                wait_for(sub(106, bits))
        finally:
            s.close()

    def test_each_rate_is_answered_with_what_the_port_runs(self):
        # The shim's UART makes 3 MHz over a divisor: 250001 becomes 250000; 1 and
        # 4294967295 it cannot make, and the rate stays what it was.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        try:
            s.sendall(bytes([IAC, WILL, 44, IAC, DO, 44]))
            for asked, kept, refused in [(250001, 250000, True), (4294967295, 250000, True),
                                         (1, 250000, True), (115200, 115200, False)]:
                s.sendall(sub(1, *asked.to_bytes(4, "big")))
                answer = sub(101, *kept.to_bytes(4, "big"))
                self.assertIn(answer, recv_through(s, answer), asked)
                if refused:
                    self.err.wait_for(r"did not take line %d " % asked)
            self.assertEqual(termios.tcgetattr(self.master)[5], termios.B115200)
        finally:
            s.close()

    def test_a_rate_change_touches_neither_the_flow_control_nor_the_modem_outputs(self):
        # The port runs without flow control (the endpoint's default) and the
        # client lowered DTR or RTS: a new rate, custom or standard, changes
        # the rate alone, not even for a moment.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        try:
            s.sendall(bytes([IAC, WILL, 44, IAC, DO, 44]))
            got = b""
            def ask(body, answer):
                nonlocal got
                s.sendall(sub(*body))
                got = recv_through(s, sub(*answer), got)
                self.assertIn(sub(*answer), got, body)
                got = got[got.index(sub(*answer)) + len(sub(*answer)):]
            for control, raise_again, lowered in [(9, 8, "dtr 0 rts 1"), (12, 11, "dtr 1 rts 0")]:
                for rate in [250000, 57600, 31250]:
                    what = (lowered, rate)
                    ask((5, control), (105, control))
                    wait_until(lambda: lowered in self.shim_lines()[-1:])
                    self.assertEqual(self.shim_lines()[-1:], [lowered], what)
                    before = len(self.shim_lines())
                    ask((1, *rate.to_bytes(4, "big")), (101, *rate.to_bytes(4, "big")))
                    after = self.shim_lines()[before:]
                    flags = [int(l.split()[1], 8) for l in after if l.startswith("cflag ")]
                    self.assertTrue(flags, what)
                    self.assertFalse([f for f in flags if f & termios.CRTSCTS], (what, after))
                    self.assertFalse([l for l in after if l.startswith("dtr ")], (what, after))
                    self.assertFalse(termios.tcgetattr(self.master)[2] & termios.CRTSCTS, what)
                    ask((5, raise_again), (105, raise_again))
                    wait_until(lambda: "dtr 1 rts 1" in self.shim_lines()[-1:])
        finally:
            s.close()

    def test_malformed_subnegotiations_are_refused_and_the_bridge_goes_on(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        try:
            s.sendall(bytes([IAC, WILL, 44, IAC, DO, 44]))
            for body, answer in [((1, 0, 1), sub(101, 0, 0, 0x4B, 0)),  # short baud: the current one
                                 ((2, 9), sub(102, 8)), ((3,), sub(103, 1)), ((4, 7), sub(104, 1)),
                                 ((5, 200), sub(105, 1)), ((12, 9), sub(112, 0)),
                                 ((99, 1, 2, 3), b""), ((1,) + (7,) * 3000, b"")]:
                s.sendall(sub(*body) + b"x")
                self.assertEqual(read_exactly(self.master, 1), b"x", body)
                if answer:
                    self.assertIn(answer, recv_through(s, answer), body)
            # Truncated and stray commands, then data: the data still comes through.
            s.sendall(bytes([IAC, SB, 44, 1, 0, IAC, 241]) + bytes([IAC, SE, IAC, SB]) + b"\x2c" +
                      bytes([IAC, SE]) + b"still here")
            self.assertEqual(read_exactly(self.master, 10), b"still here")
            self.assertIsNone(self.proc.poll())
            os.write(self.master, b"back\xff")
            self.assertIn(b"back\xff\xff", recv_exactly(s, 200, limit=2) or b"")
        finally:
            s.close()


class DrainWait(unittest.TestCase):
    """The command's close-down on a UART (the line shim shows the pty as
    one and records the pauses taken) gives the device's FIFO time to drain
    at the rate in force, whoever set it last."""

    def setUp(self):
        try:
            import serial  # noqa: F401
        except ImportError:
            self.skipTest("pyserial (python3-serial) is not installed")
        self.tmp = tempfile.TemporaryDirectory()
        self.master, self.device = open_pty()
        self.log = os.path.join(self.tmp.name, "line.log")
        self.env = {"LD_PRELOAD": LINESHIM, "LINESHIM_DEVICE": self.device,
                    "LINESHIM_LOG": self.log, "LINESHIM_TTYS": "1",
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}

    def tearDown(self):
        os.close(self.master)
        self.tmp.cleanup()

    def test_the_drain_wait_at_close_down_follows_a_rate_a_remote_client_set(self):
        import serial
        # 128 FIFO bytes of 10 bits at the rate, at most a second.
        for opened_at, client_rate, pause in [(115200, 1200, 1000), (1200, 115200, 12),
                                               (9600, 9600, 134)]:
            with self.subTest(opened_at=opened_at, client_rate=client_rate):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                p = start("bridge", "listen:127.0.0.1:0,rfc2217",
                          "serial:%s,%d" % (self.device, opened_at), env=self.env)
                try:
                    port = listening_port(Stderr(p))
                    c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % port, timeout=LIMIT,
                                              baudrate=client_rate)
                    c.close()
                    p.wait(timeout=LIMIT)
                finally:
                    stop(p)
                with open(self.log) as f:
                    lines = f.read().splitlines()
                # The last tcsetattr puts the device's settings back, after
                # the wait.
                restore = max(i for i, l in enumerate(lines) if l.startswith("cflag "))
                pauses = [l for l in lines[:restore] if l.startswith("pause ")]
                self.assertTrue(pauses, lines)
                self.assertEqual(pauses[-1], "pause %d" % pause, lines)


def linked_pty(link):
    """A pty reached through a link, as /dev/serial/by-id/ names a USB port."""
    master, path = open_pty()
    os.symlink(path, link)
    return master


class Pty(unittest.TestCase):
    """pty:LINK in front of a serial: line (the slave of a pty pair whose
    master stays here): programs open LINK as a local port, and the settings
    they make reach the line. The command runs with the line shim, which
    records the termios it asks of the line (data bits and parity, which no
    pty keeps)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.tmp.name, "ttyV0")
        self.master, self.device = open_pty()
        self.log = os.path.join(self.tmp.name, "line.log")
        self.env = {"LD_PRELOAD": LINESHIM, "LINESHIM_DEVICE": self.device,
                    "LINESHIM_LOG": self.log,
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}

    def tearDown(self):
        if hasattr(self, "proc"):
            stop(self.proc)
        os.close(self.master)
        self.tmp.cleanup()

    def bridge(self, pty_options=""):
        self.proc = start("bridge", "pty:" + self.link + pty_options, "serial:" + self.device,
                          env=self.env)
        self.err = Stderr(self.proc)
        self.err.wait_for(r"pty:.* is /dev/pts/\d+")
        self.assertTrue(os.path.islink(self.link))

    def cflags(self):
        with open(self.log) as f:
            return [int(l.split()[1], 8) for l in f if l.startswith("cflag ")]

    def test_pyserial_opens_the_link_as_a_port_and_its_settings_reach_the_line(self):
        import serial
        self.bridge()
        # Opened, set, closed and opened again, as programs do; the data
        # crosses both ways each time.
        for baud, stop_bits, rtscts in ((9600, 2, True), (57600, 1, False)):
            port = serial.Serial(self.link, baudrate=baud, stopbits=stop_bits, rtscts=rtscts,
                                 timeout=LIMIT)
            try:
                self.err.wait_for(r"line %d 8N%d, flow %s" % (baud, stop_bits,
                                                             "rtscts" if rtscts else "none"))
                attrs = termios.tcgetattr(self.master)
                self.assertEqual(attrs[5], getattr(termios, "B%d" % baud))
                self.assertEqual(bool(attrs[2] & termios.CSTOPB), stop_bits == 2)
                self.assertEqual(bool(attrs[2] & termios.CRTSCTS), rtscts)
                payload = bytes(range(256)) * 16
                port.write(payload)
                self.assertEqual(read_exactly(self.master, len(payload)), payload)
                os.write(self.master, payload)
                self.assertEqual(port.read(len(payload)), payload)
            finally:
                port.close()
        # Bytes that come while no program has it open wait for the next
        # (pyserial's open flushes its input, so this one opens it plainly).
        os.write(self.master, b"while closed\r\n")
        time.sleep(0.2)
        fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        try:
            self.assertEqual(read_exactly(fd, 14), b"while closed\r\n")
        finally:
            os.close(fd)
        self.assertIsNone(self.proc.poll())
        stop(self.proc)
        self.assertFalse(os.path.lexists(self.link))  # the link goes at the end

    @unittest.skipUnless(shutil.which("picocom"), "picocom is not installed")
    def test_picocom_on_the_link_works_as_on_a_local_port(self):
        self.bridge()
        # picocom in a terminal of its own, as a user runs it.
        pid, term = pty.fork()
        if pid == 0:
            os.execvp("picocom", ["picocom", "-q", "-b", "115200", "-x", "3000", self.link])
        try:
            self.err.wait_for(r"line 115200 8N1")
            os.write(term, b"typed")
            self.assertEqual(read_exactly(self.master, 5), b"typed")
            os.write(self.master, b"from the device")
            self.assertEqual(read_exactly(term, 15), b"from the device")
        finally:
            _, status = os.waitpid(pid, 0)
            os.close(term)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertIsNone(self.proc.poll())  # its close is no end

    def test_stty_on_the_link_reaches_the_line(self):
        self.bridge()
        subprocess.run(["stty", "-F", self.link, "38400", "cstopb"], check=True, timeout=LIMIT)
        self.err.wait_for(r"line 38400 8N2")
        self.assertEqual(termios.tcgetattr(self.master)[5], termios.B38400)

    def test_the_framing_a_pty_cannot_carry_is_the_endpoints_own(self):
        import serial
        self.bridge(",7E1")
        self.err.wait_for(r"line \d+ 7E1")
        self.assertEqual(self.cflags()[-1] & (termios.CSIZE | termios.PARENB | termios.PARODD),
                         termios.CS7 | termios.PARENB)
        # A program's settings keep it: the pty shows 8N, the line stays 7E.
        port = serial.Serial(self.link, baudrate=19200, timeout=LIMIT)
        port.close()
        self.err.wait_for(r"line 19200 7E1")
        self.assertEqual(self.cflags()[-1] & (termios.CSIZE | termios.PARENB | termios.PARODD),
                         termios.CS7 | termios.PARENB)

    def test_two_ptys_are_a_null_modem_pair(self):
        other = os.path.join(self.tmp.name, "ttyV1")
        self.proc = start("bridge", "pty:" + self.link, "pty:" + other)
        err = Stderr(self.proc)
        err.wait_for(r"ttyV1 is /dev/pts/\d+")
        a = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        b = os.open(other, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(a)
            tty.setraw(b)
            for src, dst in ((a, b), (b, a)):
                payload = bytes(range(256)) * 8
                os.write(src, payload)
                self.assertEqual(read_exactly(dst, len(payload)), payload)
        finally:
            os.close(a)
            os.close(b)

    def test_a_link_that_cannot_be_made_is_refused_before_anything_opens(self):
        taken = os.path.join(self.tmp.name, "taken")
        with open(taken, "w") as f:
            f.write("mine")
        live = os.path.join(self.tmp.name, "live")
        os.symlink(self.device, live)  # a pty that is there
        stale = os.path.join(self.tmp.name, "stale")
        os.symlink("/dev/pts/999999", stale)
        for link, why in ((taken, "exists"), (live, "exists"),
                          (os.path.join(self.tmp.name, "no/dir/tty"), "no directory"),
                          (self.link + ",mode=999", "bad value for mode"),
                          (self.link + ",group=no-such-group-here", "no group")):
            r = run_tool("bridge", "pty:" + link, "serial:" + self.device)
            self.assertEqual(r.returncode, 2, (link, r.stderr))
            self.assertIn(why, r.stderr.decode(), link)
        with open(taken) as f:
            self.assertEqual(f.read(), "mine")
        self.assertEqual(os.readlink(live), self.device)
        # A stale link of an earlier run is taken over, and goes at the end.
        p = start("bridge", "pty:" + stale, "serial:" + self.device, env=self.env)
        try:
            Stderr(p).wait_for(r"is /dev/pts/\d+")
            self.assertTrue(os.readlink(stale).startswith("/dev/pts/"))
            self.assertNotEqual(os.readlink(stale), "/dev/pts/999999")
        finally:
            stop(p)
        self.assertFalse(os.path.lexists(stale))


    def test_a_bridge_killed_with_sigkill_starts_again_on_its_link(self):
        # Its link stays behind, to a pty number that the next run is most
        # often given again: that link is stale all the same, and replaced.
        for run in range(3):
            with self.subTest(run=run):
                p = start("bridge", "pty:" + self.link, "serial:" + self.device, env=self.env)
                try:
                    slave = Stderr(p).wait_for(r"is (/dev/pts/\d+)").group(1)
                    self.assertEqual(os.readlink(self.link), slave)
                    # The serial side opens next: until then the line's master
                    # shows a hang-up.
                    wait_until(lambda: not hung_up(self.master))
                    self.assertFalse(hung_up(self.master))
                    fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
                    try:
                        tty.setraw(fd)
                        os.write(fd, b"run %d" % run)
                        self.assertEqual(read_exactly(self.master, 5), b"run %d" % run)
                    finally:
                        os.close(fd)
                    # The number may go to a test that runs beside this one.
                    past_the_tick_of(self.link)
                    p.send_signal(signal.SIGKILL)
                    self.assertEqual(p.wait(timeout=LIMIT), -signal.SIGKILL)
                finally:
                    stop(p)
                self.assertEqual(os.readlink(self.link), slave)  # left behind
        # Its number may have gone to another program meanwhile: a pty that
        # is newer than the link was not made for it, and keeps its own.
        other_master, other = open_pty()
        try:
            os.unlink(self.link)
            os.symlink(other, self.link)
            made = os.stat(other).st_ctime_ns
            os.utime(self.link, ns=(made - 10**9, made - 10**9), follow_symlinks=False)
            p = start("bridge", "pty:" + self.link, "serial:" + self.device, env=self.env)
            try:
                slave = Stderr(p).wait_for(r"is (/dev/pts/\d+)").group(1)
                self.assertNotEqual(slave, other)
                self.assertEqual(os.readlink(self.link), slave)
                past_the_tick_of(self.link)
            finally:
                p.send_signal(signal.SIGKILL)
                stop(p)
            self.assertTrue(os.path.exists(other))
        finally:
            os.close(other_master)
        # The last one, stopped in order, takes its link with it.
        p = start("bridge", "pty:" + self.link, "serial:" + self.device, env=self.env)
        try:
            Stderr(p).wait_for(r"is /dev/pts/\d+")
        finally:
            stop(p)
        self.assertFalse(os.path.lexists(self.link))


class Rfc2217Client(unittest.TestCase):
    """pty:LINK -> tcp:...,rfc2217 -> a server of a serial port: a program
    opens LINK as a local port and its settings reach the remote one. The
    servers: comlink's own listen:...,rfc2217 in front of a pty pair, ser2net,
    and fakes that refuse the option or talk garbage."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.tmp.name, "ttyR0")
        self.master, self.device = open_pty()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            stop(p)
        os.close(self.master)
        self.tmp.cleanup()

    def client(self, port, pty_options=""):
        p = start("bridge", "pty:" + self.link + pty_options, "tcp:127.0.0.1:%d,rfc2217" % port)
        self.procs.append(p)
        err = Stderr(p)
        err.wait_for(r"is /dev/pts/\d+")
        return err

    def test_a_program_sets_the_remote_port_and_every_byte_crosses_both_ways(self):
        import serial
        server = start("bridge", "listen:127.0.0.1:0,rfc2217", "serial:" + self.device)
        self.procs.append(server)
        served = Stderr(server)
        self.client(listening_port(served), ",7E1")
        # The framing the pty cannot carry goes at the start.
        served.wait_for(r"line \d+ 7E1")
        port = serial.Serial(self.link, baudrate=9600, stopbits=2, rtscts=True, timeout=LIMIT)
        try:
            served.wait_for(r"line 9600 7E2, flow rtscts$")
            attrs = termios.tcgetattr(self.master)
            self.assertEqual(attrs[5], termios.B9600)
            self.assertTrue(attrs[2] & termios.CSTOPB)
            self.assertTrue(attrs[2] & termios.CRTSCTS)
            data = random.Random(5).randbytes(10 << 20)  # 0xFF among them
            got = bytearray()
            reader = threading.Thread(target=lambda: got.extend(
                read_exactly(self.master, len(data))))
            reader.start()
            port.write(data)
            reader.join(LIMIT * 2)
            self.assertTrue(bytes(got) == data, len(got))
            writer = threading.Thread(target=write_all, args=(self.master, data))
            writer.start()
            back = port.read(len(data))
            writer.join(LIMIT * 2)
            self.assertTrue(back == data, len(back))
        finally:
            port.close()

    @unittest.skipUnless(shutil.which("ser2net"), "ser2net is not installed")
    def test_ser2net_takes_the_settings_and_what_it_answers_otherwise_is_said(self):
        import serial
        tcp_port = harness.free_port()
        config = os.path.join(self.tmp.name, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &con1\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (tcp_port, self.device))
        server = subprocess.Popen(["ser2net", "-n", "-d", "-c", config, "-P",
                                   os.path.join(self.tmp.name, "pid")],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # It takes its time over SIGTERM; what it does then is not under test.
        self.addCleanup(lambda: (server.kill(), server.wait(), server.stdout.close(),
                                 server.stderr.close()))
        wait_until(lambda: tcp_listening(tcp_port))
        err = self.client(tcp_port)
        port = serial.Serial(self.link, baudrate=57600, stopbits=2, rtscts=True, timeout=LIMIT)
        try:
            wait_until(lambda: termios.tcgetattr(self.master)[5] == termios.B57600)
            attrs = termios.tcgetattr(self.master)
            self.assertEqual(attrs[5], termios.B57600)
            self.assertTrue(attrs[2] & termios.CSTOPB)
            self.assertTrue(attrs[2] & termios.CRTSCTS)
            for out, back in ((b"over \xff ser2net", b"and \xff back"),):
                port.write(out)
                self.assertEqual(read_exactly(self.master, len(out)), out)
                os.write(self.master, back)
                self.assertEqual(port.read(len(back)), back)
            # ser2net answers no inbound flow control to RTS/CTS: said with both lines.
            err.wait_for(r"the server's port runs line 57600 8N2, flow rtscts out, none in, "
                         r"not 57600 8N2, flow rtscts")
        finally:
            port.close()

    def test_with_retry_a_server_that_goes_and_comes_back_gets_the_data_and_the_line_again(self):
        import serial
        tcp_port = harness.free_port()

        def server():
            p = start("bridge", "listen:127.0.0.1:%d,rfc2217" % tcp_port, "serial:" + self.device)
            Stderr(p).wait_for(r"listening on")
            return p
        first = server()
        p = start("bridge", "pty:" + self.link, "tcp:127.0.0.1:%d,rfc2217,retry=1" % tcp_port)
        self.procs.append(p)
        err = Stderr(p)
        err.wait_for(r"is /dev/pts/\d+")
        port = serial.Serial(self.link, baudrate=9600, timeout=LIMIT)
        try:
            port.write(b"one")
            self.assertEqual(read_exactly(self.master, 3), b"one")
            first.kill()
            stop(first)
            err.wait_for(r"connecting again in")
            # The device forgets its line; the program goes on writing.
            attrs = termios.tcgetattr(self.master)
            attrs[4] = attrs[5] = termios.B38400
            termios.tcsetattr(self.master, termios.TCSANOW, attrs)
            port.write(b"two")
            self.procs.append(server())
            err.wait_for(r"connected again")
            got = b""
            deadline = time.time() + LIMIT
            while len(got) < 3 and time.time() < deadline:
                try:  # the slave is closed until the server opens it again
                    got += read_exactly(self.master, 3 - len(got), 1)
                except OSError:
                    time.sleep(0.05)
            self.assertEqual(got, b"two")
            # The line was asked for again before the data went on.
            self.assertEqual(termios.tcgetattr(self.master)[5], termios.B9600)
            os.write(self.master, b"back")
            self.assertEqual(port.read(4), b"back")
        finally:
            port.close()
        self.assertIsNone(p.poll())

    def fake_server(self, script):
        """A telnet server of our own on 127.0.0.1: script(conn) runs on the
        one connection it takes."""
        ls = socket.socket()
        ls.bind(("127.0.0.1", 0))
        ls.listen(1)
        ls.settimeout(LIMIT)

        def serve():
            try:
                conn, _ = ls.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(LIMIT)
                script(conn)
            ls.close()
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        return ls.getsockname()[1]

    def test_a_server_that_refuses_or_talks_garbage_leaves_a_plain_session(self):
        def refuses(conn):
            got = recv_through(conn, bytes([IAC, WILL, 44]))
            conn.sendall(bytes([IAC, 254, 44]) + b"plain")  # DONT COM-PORT
            recv_through(conn, b"typed", got)

        def garbage(conn):
            recv_through(conn, bytes([IAC, WILL, 44]))
            conn.sendall(bytes([IAC, DO, 44]))
            rnd = random.Random(9)
            for _ in range(200):
                body = bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 12)))
                conn.sendall(sub(*body))
            conn.sendall(bytes([IAC, SB, 44, 101, 0, 0]) + bytes([IAC, SE]))  # a short rate
            conn.sendall(b"plain")
            recv_through(conn, b"typed")

        def silent(conn):  # no telnet at all: the offers arrive as data
            conn.sendall(b"plain")
            recv_through(conn, b"typed")

        for script, said in ((refuses, r"refuses RFC 2217"), (garbage, None),
                             (silent, r"no answer to RFC 2217")):
            port = self.fake_server(script)
            if os.path.lexists(self.link):
                os.unlink(self.link)
            err = self.client(port)
            fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
            try:
                tty.setraw(fd)
                self.assertEqual(read_exactly(fd, 5), b"plain", script.__name__)
                os.write(fd, b"typed")
                if said:
                    err.wait_for(said)
            finally:
                os.close(fd)
            p = self.procs.pop()
            self.assertIsNone(p.poll(), script.__name__)  # no crash
            stop(p)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class Terminal(unittest.TestCase):
    """console (the terminal) in front of a serial line, in tmux: keys reach
    the device as the terminal sends them, as with picocom, and the controls
    behind Ctrl+] act on the line (recorded by the line shim)."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.master, self.device = open_pty()
        self.log = os.path.join(self.tmp.name, "line.log")
        # A server of each test's own, unique beyond the pid: runs in other pid
        # namespaces share /tmp/tmux-UID, and a server that the last test's
        # kill-server is still taking down refuses the next session.
        self.sock = "comlink-test-%d-%s" % (os.getpid(), os.urandom(4).hex())

    def tearDown(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)
        os.close(self.master)
        self.tmp.cleanup()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, *args], capture_output=True, text=True,
                              timeout=LIMIT)

    def start(self, command, ready="quits"):
        """Runs command in a new tmux session; after it, the terminal's
        settings go to a file, to show they were put back. Returns once the
        pane shows ready (None: once the command runs)."""
        self.after = os.path.join(self.tmp.name, "after")
        env = "LD_PRELOAD=%s LINESHIM_DEVICE=%s LINESHIM_LOG=%s ASAN_OPTIONS=%s" % (
            LINESHIM, self.device, self.log,
            os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        script = "stty -g > %s.before; env %s %s; stty -g > %s" % (self.after, env, command,
                                                                  self.after)
        r = self.tmux("new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "sh", "-c",
                      script + "; sleep 30")
        self.assertEqual(r.returncode, 0, r.stderr)
        if ready:
            wait_until(lambda: ready in self.pane() and self.pane_raw())
        else:
            wait_until(lambda: os.path.exists(self.after + ".before"))
            time.sleep(0.5)  # the command's own start

    def keys(self, *keys, literal=False):
        for k in keys:
            # A busy tmux server can refuse a command; one that failed sent nothing.
            for _ in range(5):
                r = self.tmux("send-keys", "-t", "t", *(["-l"] if literal else []), k)
                if r.returncode == 0:
                    break
                time.sleep(0.2)
            self.assertEqual(r.returncode, 0, r.stderr)
            time.sleep(0.05)

    def pane(self):
        return self.tmux("capture-pane", "-p", "-t", "t").stdout

    def device_got(self, limit=1.0, first=LIMIT):
        """What the device reads: waits up to `first` seconds for the first
        byte (a loaded machine is slow to pass a key on), then until the line
        is quiet for `limit`."""
        got = b""
        deadline = time.time() + LIMIT
        first_by = time.time() + first
        while time.time() < deadline:
            r, _, _ = select.select([self.master], [], [], limit if got else first)
            if not r:
                return got
            try:
                got += os.read(self.master, 65536)
            except OSError:  # no program has the line open (yet, or any more)
                if got or time.time() >= first_by:
                    time.sleep(limit)
                    return got
                time.sleep(0.05)  # not yet: the first byte is still awaited
        return got

    def pane_raw(self):
        tty_path = self.tmux("display-message", "-p", "-t", "t", "#{pane_tty}").stdout.strip()
        try:
            fd = os.open(tty_path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            return not termios.tcgetattr(fd)[3] & termios.ICANON
        finally:
            os.close(fd)

    def line_closed(self):
        p = select.poll()
        p.register(self.master, select.POLLIN)
        return any(ev & select.POLLHUP for _, ev in p.poll(0))

    def shim(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    @unittest.skipUnless(shutil.which("picocom"), "picocom is not installed")
    def test_keys_reach_the_device_as_picocom_sends_them(self):
        keys = ["Up", "Home", "F1", "BSpace", "Delete", "C-c", "Enter"]
        paste = "".join(chr(ord("a") + i % 26) for i in range(8000))
        got = {}
        peers = [("comlink", "%s bridge console serial:%s" % (COMLINK, self.device), "quits"),
                 ("picocom", "picocom -q %s" % self.device, None)]
        if shutil.which("tio"):
            peers.append(("tio", "tio %s" % self.device, "Connected"))
        for name, command, ready in peers:
            self.start(command, ready)
            # The program has the line open (the master shows no hang-up) and
            # its terminal in raw mode: keys typed before would be the line
            # discipline's (Ctrl+C an interrupt, DEL an erase).
            wait_until(lambda: not self.line_closed() and self.pane_raw())
            self.device_got(0.2, first=0.2)
            self.keys(*keys)
            self.keys("\u00e9", literal=True)  # a UTF-8 letter
            buf = os.path.join(self.tmp.name, "paste")
            with open(buf, "w") as f:
                f.write(paste)
            self.tmux("load-buffer", buf)
            self.tmux("paste-buffer", "-t", "t")
            got[name] = self.device_got()
            self.tmux("kill-server")
            # Gone, with its lock on the line, before the next one opens it.
            wait_until(self.line_closed)
        self.assertEqual(got["comlink"], got["picocom"])
        if "tio" in got:
            self.assertEqual(got["comlink"], got["tio"])
        self.assertTrue(got["comlink"].startswith(b"\x1b[A\x1b[1~\x1bOP\x7f\x1b[3~\x03\r\xc3\xa9"))
        self.assertTrue(got["comlink"].endswith(paste.encode()))

    def test_the_controls_act_on_the_line_and_the_terminal_is_put_back(self):
        self.start("%s bridge console serial:%s,38400" % (COMLINK, self.device))
        self.keys("C-]", "b")
        wait_until(lambda: "break off" in self.shim())
        self.assertIn("break on", self.shim())
        self.keys("C-]", "d")
        wait_until(lambda: "dtr 0 rts 1" in self.shim())
        self.assertIn("dtr 0 rts 1", self.shim())
        # The line view: the lines the port drives too (the shim's).
        self.keys("C-]", "l")
        wait_until(lambda: "RI off]" in self.pane())
        self.assertIn("line 38400 8N1, flow none, DTR off RTS on, CTS on DSR on CD on RI off",
                      self.pane())
        self.keys("C-]", "+")  # the next rate up
        wait_until(lambda: termios.tcgetattr(self.master)[5] == termios.B57600)
        self.assertEqual(termios.tcgetattr(self.master)[5], termios.B57600)
        self.keys("C-]", "C-]")  # the escape key itself
        self.assertEqual(self.device_got(), b"\x1d")
        os.write(self.master, b"AB\r\n")
        wait_until(lambda: "AB" in self.pane())
        self.keys("C-]", "x")  # hex view
        os.write(self.master, b"AB\r\n")
        wait_until(lambda: "41 42 0d 0a" in self.pane())
        self.assertIn("41 42 0d 0a", self.pane())
        self.keys("C-]", "x", "C-]", "e")  # hex off, local echo on
        self.keys("z")
        wait_until(lambda: "z" in self.pane().split("local echo on")[-1])
        self.assertEqual(self.device_got(), b"z")
        self.keys("C-]", "?")
        wait_until(lambda: "send a break" in self.pane())
        self.keys("C-]", "q")
        wait_until(lambda: os.path.exists(self.after) and os.path.getsize(self.after))
        with open(self.after) as f, open(self.after + ".before") as g:
            self.assertEqual(f.read(), g.read())  # the terminal as it was

    def test_maps_as_options_and_live_and_the_line_changed_live(self):
        self.start("%s bridge console,omap=crcrlf+delbs,imap=lfcrlf serial:%s,9600" % (
            COMLINK, self.device))
        # What the terminal is joined to and how, before the way out.
        self.assertIn("comlink: connected to serial:%s,9600 at 9600 8N1, flow none\n"
                      "comlink: Ctrl+] then q quits" % self.device, self.pane())
        self.keys("a", "Enter", "BSpace")  # Enter sends CR LF, Backspace (DEL) BS
        self.assertEqual(self.device_got(), b"a\r\n\x08")
        os.write(self.master, b"one\ntwo\n")  # LF shown as CR LF: each line at its start
        wait_until(lambda: "two" in self.pane())
        self.assertIn("\none\ntwo\n", "\n" + self.pane())
        self.keys("C-]", "m")
        wait_until(lambda: "maps now imap=lfcrlf omap=crcrlf+delbs" in self.pane())
        self.keys("omap=none imap=none", literal=True)
        self.keys("Enter")
        wait_until(lambda: "maps imap=none omap=none" in self.pane())
        self.keys("a", "Enter", "BSpace")
        self.assertEqual(self.device_got(), b"a\r\x7f")
        self.keys("C-]", "m", "x", "Escape")  # a question dropped keeps the maps
        wait_until(lambda: "kept as it was" in self.pane())
        self.keys("C-]", "c")
        wait_until(lambda: "line now 9600 8N1" in self.pane())
        self.keys("57600 7o2 rtscts", literal=True)
        self.keys("Enter")
        wait_until(lambda: "line 57600 7O2, flow rtscts" in self.pane())
        attrs = termios.tcgetattr(self.master)
        self.assertEqual(attrs[5], termios.B57600)
        self.assertTrue(attrs[2] & termios.CSTOPB and attrs[2] & termios.CRTSCTS)
        self.assertTrue(attrs[2] & termios.PARODD)
        flags = [l for l in self.shim().splitlines() if l.startswith("cflag ")]
        self.assertEqual(int(flags[-1].split()[1], 8) & termios.CSIZE, termios.CS7)
        self.keys("C-]", "c")
        self.keys("9600 9Z9", literal=True)  # wrong in part: nothing changes
        self.keys("Enter")
        wait_until(lambda: "not changed" in self.pane())
        self.assertEqual(termios.tcgetattr(self.master)[5], termios.B57600)
        self.keys("C-]", "c")
        self.keys("flow=none", literal=True)  # the endpoint's own spelling
        self.keys("Enter")
        wait_until(lambda: "line 57600 7O2, flow none" in self.pane())
        self.assertFalse(termios.tcgetattr(self.master)[2] & termios.CRTSCTS)
        self.keys("a")
        self.assertEqual(self.device_got(), b"a")  # the question is over: keys are data

    def test_a_file_sent_and_received_from_inside_the_session_and_one_broken_off(self):
        if not shutil.which("rb"):
            self.skipTest("lrzsz is not installed")
        data = os.urandom(200000)
        src = os.path.join(self.tmp.name, "up.bin")
        with open(src, "wb") as f:
            f.write(data)
        incoming = os.path.join(self.tmp.name, "in")
        os.mkdir(incoming)
        self.start("%s bridge console serial:%s" % (COMLINK, self.device))
        # YMODEM up: lrzsz's rb on the device's end takes it.
        rb = subprocess.Popen(["rb"], stdin=self.master, stdout=self.master,
                              stderr=subprocess.DEVNULL, cwd=incoming)
        self.keys("C-]", "s")
        wait_until(lambda: "send: PROTOCOL FILE" in self.pane())
        self.keys("ymodem " + src, literal=True)
        self.keys("Enter")
        self.assertEqual(rb.wait(timeout=LIMIT), 0)
        wait_until(lambda: "sent 1 file: 200000 bytes" in self.pane())
        with open(os.path.join(incoming, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        # ZMODEM up, streamed: lrzsz's rz takes it.
        zin = os.path.join(self.tmp.name, "zin")
        os.mkdir(zin)
        rz = subprocess.Popen(["rz"], stdin=self.master, stdout=self.master,
                              stderr=subprocess.DEVNULL, cwd=zin)
        self.keys("C-]", "s")
        wait_until(lambda: self.pane().count("send: PROTOCOL FILE") == 2)
        self.keys("zmodem " + src, literal=True)
        self.keys("Enter")
        self.assertEqual(rz.wait(timeout=LIMIT), 0)
        wait_until(lambda: self.pane().count("sent 1 file: 200000 bytes") == 2)
        with open(os.path.join(zin, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        # XMODEM down: sx sends, the session writes the file named.
        down = os.path.join(self.tmp.name, "down.bin")
        self.keys("C-]", "g")
        wait_until(lambda: "receive: xmodem FILE" in self.pane())
        self.keys("xmodem " + down, literal=True)
        self.keys("Enter")
        sx = subprocess.Popen(["sx", "-k", src], stdin=self.master, stdout=self.master,
                              stderr=subprocess.DEVNULL)
        self.assertEqual(sx.wait(timeout=LIMIT), 0)
        wait_until(lambda: "received 1 file" in self.pane())
        with open(down, "rb") as f:
            self.assertEqual(f.read()[:len(data)], data)
        # A send nobody takes, broken off by the escape key: the device is
        # told (CANs), and keys are the device's again.
        self.device_got(0.2, first=0.2)
        self.keys("C-]", "s")
        wait_until(lambda: self.pane().count("send: PROTOCOL FILE") == 3)
        self.keys("xmodem " + src, literal=True)
        self.keys("Enter")
        wait_until(lambda: "xmodem send;" in self.pane())
        self.keys("C-]")
        wait_until(lambda: "send failed: broken off by Ctrl+]" in self.pane())
        self.assertIn(b"\x18\x18\x18\x18", self.device_got())
        self.keys("k")
        self.assertEqual(self.device_got(), b"k")
        self.keys("C-]", "q")  # done with, before the directory goes
        wait_until(lambda: os.path.exists(self.after) and os.path.getsize(self.after))

    def test_the_escape_key_hex_view_and_timestamps_as_options(self):
        self.start("%s bridge --escape ^A --hex-view --timestamps console serial:%s" % (
            COMLINK, self.device), ready="Ctrl+A then q")
        self.keys("k")  # the session reads
        self.assertEqual(self.device_got(), b"k")
        os.write(self.master, b"AB\r\n")
        wait_until(lambda: re.search(r"\d\d:\d\d:\d\d\.\d{3} 41 42 0d 0a", self.pane()))
        self.assertRegex(self.pane(), r"\d\d:\d\d:\d\d\.\d{3} 41 42 0d 0a")
        self.keys("C-]")  # no control key now: data
        self.assertEqual(self.device_got(), b"\x1d")
        self.keys("C-a", "q")
        wait_until(lambda: os.path.exists(self.after) and os.path.getsize(self.after))
        self.assertTrue(os.path.getsize(self.after))

    def test_timestamps_stamp_each_line_once_after_lf_cr_lf_or_a_bare_cr(self):
        self.start("%s bridge --timestamps console serial:%s" % (COMLINK, self.device))
        self.keys("k")  # the session reads
        self.assertEqual(self.device_got(), b"k")
        # A progress line redrawn after bare CRs, then CR LF, then LF.
        os.write(self.master, b"12%\r50%\r99%\r\nnext\nlast")
        wait_until(lambda: "last" in self.pane())
        stamp = r"\d\d:\d\d:\d\d\.\d{3} "
        # The terminal is raw: after a bare LF the next line starts where
        # the last one ended.
        lines = [l.strip() for l in self.pane().splitlines() if l.strip()]
        at = next(i for i, l in enumerate(lines) if l.endswith("99%"))
        for line, text in zip(lines[at:at + 3], ["99%", "next", "last"]):
            self.assertRegex(line, "^" + stamp + text + "$")
        self.keys("C-]", "q")
        wait_until(lambda: os.path.exists(self.after) and os.path.getsize(self.after))

    def test_a_device_that_goes_and_comes_back_is_told_on_lines_of_their_own(self):
        link = os.path.join(self.tmp.name, "port")
        master = linked_pty(link)
        try:
            self.start("%s bridge console serial:%s,wait" % (COMLINK, link))
            self.keys("k")  # the session reads: the terminal is raw now
            self.assertEqual(read_exactly(master, 1), b"k")
            os.write(master, b"half a line")
            wait_until(lambda: "half a line" in self.pane())
            os.unlink(link)
            os.close(master)
            master = None
            wait_until(lambda: "is gone" in self.pane())
            master = linked_pty(link)
            wait_until(lambda: "is back" in self.pane())
            wait_until(lambda: self.pane().count("connected to serial:") == 2)
            lines = self.pane().splitlines()
            # Each notice at the start of a line of its own, and the terminal
            # says again what it is connected to.
            self.assertIn("half a line", lines)
            self.assertIn("comlink: serial:%s,wait is gone; waiting for it to come back" % link, lines)
            back = [l for l in lines if l.startswith("comlink: serial:%s,wait is back (" % link)]
            self.assertEqual(len(back), 1, lines)
            self.assertEqual(lines[lines.index(back[0]) + 1],
                             "comlink: connected to serial:%s,wait at 19200 8N1, flow none" % link)
            self.keys("C-]", "q")
            wait_until(lambda: os.path.exists(self.after) and os.path.getsize(self.after))
        finally:
            if master is not None:
                os.close(master)

    def test_a_device_that_vanishes_ends_the_session_and_puts_the_terminal_back(self):
        self.start("%s bridge console serial:%s" % (COMLINK, self.device))
        self.keys("a")  # the session reads: the terminal is raw now
        self.assertEqual(self.device_got(), b"a")
        os.close(self.master)  # the device goes: the line hangs up
        self.master = os.open("/dev/null", os.O_RDONLY)
        wait_until(lambda: os.path.exists(self.after) and os.path.getsize(self.after))
        with open(self.after) as f, open(self.after + ".before") as g:
            self.assertEqual(f.read(), g.read())

    def test_a_signal_puts_the_terminal_back(self):
        self.start("%s bridge console serial:%s" % (COMLINK, self.device))
        shell = self.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").stdout.strip()

        def ours():
            # The pane's own command: other tests on this machine run comlink
            # too, on pty names that come round again.
            return [int(p) for p in subprocess.run(["pgrep", "-x", "-P", shell, "comlink"],
                                                   capture_output=True, text=True).stdout.split()]
        wait_until(ours)
        pids = ours()
        self.assertTrue(pids)
        self.keys("a")  # the session reads: the terminal is raw now
        self.assertEqual(self.device_got(), b"a")
        for p in pids:
            os.kill(p, signal.SIGTERM)
        wait_until(lambda: os.path.exists(self.after) and os.path.getsize(self.after))
        with open(self.after) as f, open(self.after + ".before") as g:
            self.assertEqual(f.read(), g.read())


class ComeAndGo(unittest.TestCase):
    """A device behind a link that is removed and made again, as a USB
    adapter is unplugged and plugged back in."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.tmp.name, "port")
        self.masters = []
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            stop(p)
        for m in self.masters:
            try:
                os.close(m)
            except OSError:
                pass
        self.tmp.cleanup()

    def plug(self):
        m = linked_pty(self.link)
        self.masters.append(m)
        return m

    def unplug(self, master):
        os.unlink(self.link)
        os.close(master)
        self.masters.remove(master)

    def bridge(self, *args, env=None):
        p = start("bridge", *args, env=env)
        self.procs.append(p)
        return p, Stderr(p)

    def both_ways(self, s, master, tag):
        out, back = b"to the line " + tag, b"from the line " + tag
        s.sendall(out)
        self.assertEqual(read_exactly(master, len(out)), out)
        os.write(master, back)
        self.assertEqual(recv_exactly(s, len(back)), back)

    def test_a_vanished_device_ends_the_bridge_or_is_opened_again_with_its_settings(self):
        for option in ("", ",wait"):
            with self.subTest(option=option):
                master = self.plug()
                p, err = self.bridge("serial:%s,19200%s" % (self.link, option), "listen:127.0.0.1:0")
                s = socket.create_connection(("127.0.0.1", listening_port(err)), timeout=LIMIT)
                self.both_ways(s, master, b"1")
                self.unplug(master)
                if not option:
                    p.wait(timeout=LIMIT)
                    s.close()
                    continue
                err.wait_for(r"is gone; waiting for it to come back")
                s.sendall(b"while away")  # held for the device that comes back
                time.sleep(0.3)  # a few looks for the device find nothing
                self.assertIsNone(p.poll())
                master = self.plug()
                err.wait_for(r"is back \(/dev/pts/\d+\)")
                self.assertEqual(read_exactly(master, 10), b"while away")
                self.assertEqual(termios.tcgetattr(master)[5], termios.B19200)
                self.both_ways(s, master, b"2")
                # And once more: nothing is left over from the first time.
                self.unplug(master)
                err.wait_for(r"is gone", start=len(err.lines))
                master = self.plug()
                err.wait_for(r"is back", start=len(err.lines))
                self.both_ways(s, master, b"3")
                s.close()
                p.wait(timeout=LIMIT)

    def test_what_a_remote_client_set_holds_for_the_device_that_comes_back(self):
        try:
            import serial
        except ImportError:
            self.skipTest("pyserial (python3-serial) is not installed")
        master = self.plug()
        p, err = self.bridge("listen:127.0.0.1:0,rfc2217", "serial:%s,wait" % self.link)
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % listening_port(err), timeout=LIMIT,
                                  baudrate=57600, stopbits=2)
        try:
            err.wait_for(r"line 57600 8N2")
            self.unplug(master)
            err.wait_for(r"is gone")
            master = self.plug()
            err.wait_for(r"is back")
            attrs = termios.tcgetattr(master)
            self.assertEqual(attrs[5], termios.B57600)
            self.assertTrue(attrs[2] & termios.CSTOPB)
            c.write(b"after")
            self.assertEqual(read_exactly(master, 5), b"after")
            os.write(master, b"and back")
            self.assertEqual(c.read(8), b"and back")
        finally:
            c.close()

    def test_a_missing_device_is_an_error_or_is_waited_for(self):
        for option, stopped in (("", False), (",wait", True), (",wait", False)):
            with self.subTest(option=option, stopped=stopped):
                p, err = self.bridge("serial:%s%s" % (self.link, option), "listen:127.0.0.1:0")
                if not option:
                    self.assertEqual(p.wait(timeout=LIMIT), 1)
                    self.assertIn("No such file or directory", err.rest())
                    continue
                err.wait_for(r"waiting for %s$" % re.escape(self.link))
                if stopped:  # a signal ends the wait as it ends every other
                    p.terminate()
                    self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)
                    continue
                time.sleep(0.3)
                self.assertIsNone(p.poll())
                master = self.plug()
                s = socket.create_connection(("127.0.0.1", listening_port(err)), timeout=LIMIT)
                err.wait_for(r"is here")  # opened once the caller came
                self.both_ways(s, master, b"")
                s.close()
                p.wait(timeout=LIMIT)

    def test_a_caller_is_served_while_the_device_is_missing(self):
        # A raw caller is told in one line, and its leaving ends the bridge.
        p, err = self.bridge("listen:127.0.0.1:0", "serial:%s,wait" % self.link)
        s = socket.create_connection(("127.0.0.1", listening_port(err)), timeout=LIMIT)
        said = b"comlink: waiting for %s\r\n" % self.link.encode()
        self.assertEqual(recv_exactly(s, len(said)), said)
        s.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        # A caller that stays gets the device when it comes.
        p, err = self.bridge("serial:%s,wait" % self.link, "listen:127.0.0.1:0")
        s = socket.create_connection(("127.0.0.1", listening_port(err)), timeout=LIMIT)
        self.assertEqual(recv_exactly(s, len(said)), said)
        master = self.plug()
        err.wait_for(r"is here \(/dev/pts/\d+\)")
        self.both_ways(s, master, b"")
        s.close()
        p.wait(timeout=LIMIT)

    def test_an_rfc2217_caller_sets_the_line_of_a_device_still_missing(self):
        try:
            import serial
        except ImportError:
            self.skipTest("pyserial (python3-serial) is not installed")
        p, err = self.bridge("listen:127.0.0.1:0,rfc2217", "serial:%s,wait" % self.link)
        # pyserial's open fails if its requests go unanswered.
        c = serial.serial_for_url("rfc2217://127.0.0.1:%d" % listening_port(err), timeout=LIMIT,
                                  baudrate=57600, stopbits=2)
        try:
            err.wait_for(r"line 57600 8N2")
            master = self.plug()
            err.wait_for(r"is here")
            attrs = termios.tcgetattr(master)
            self.assertEqual(attrs[5], termios.B57600)
            self.assertTrue(attrs[2] & termios.CSTOPB)
            c.write(b"after")
            self.assertEqual(read_exactly(master, 5), b"after")
        finally:
            c.close()

    def test_low_latency_is_asked_of_a_driver_that_has_it_and_skipped_on_one_that_has_not(self):
        master = self.plug()
        device = os.path.realpath(self.link)
        log = os.path.join(self.tmp.name, "line.log")
        for env, said in [(None, None), ({"LD_PRELOAD": LINESHIM, "LINESHIM_DEVICE": device,
                                          "LINESHIM_LOG": log, "ASAN_OPTIONS":
                                          os.environ.get("ASAN_OPTIONS", "") +
                                          ":verify_asan_link_order=0"}, "low latency 1")]:
            p, err = self.bridge("serial:%s,lowlatency" % self.link, "listen:127.0.0.1:0", env=env)
            s = socket.create_connection(("127.0.0.1", listening_port(err)), timeout=LIMIT)
            self.both_ways(s, master, b"")
            s.close()
            p.wait(timeout=LIMIT)
            self.assertNotIn("latency", err.rest())
            if said:
                with open(log) as f:
                    self.assertIn(said, f.read().splitlines())

    def test_rfc2217_wants_a_serial_line_on_the_other_side(self):
        for args in [("listen:0,rfc2217", "exec:cat"), ("tcp:127.0.0.1:1", "listen:0,rfc2217")]:
            r = run_tool("bridge", *args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(b",rfc2217 wants serial: on the other side", r.stderr)


class EchoingDevice(unittest.TestCase):
    """A device that sends back all it gets, as a board's console or a VM's
    serial port does: socat's pty with cat behind it. Its input fills while
    its echo waits to be read on the same descriptor, so a bridge must read
    the line while it waits for room to write."""

    SIZE = 16 << 20

    def setUp(self):
        if not shutil.which("socat"):
            self.skipTest("socat is not installed")
        self.tmp = tempfile.TemporaryDirectory()
        self.link = os.path.join(self.tmp.name, "echo")
        self.device = subprocess.Popen(["socat", "PTY,link=%s,raw,echo=0" % self.link, "EXEC:cat"],
                                       stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.islink(self.link))
        self.assertTrue(os.path.islink(self.link), "socat made no pty")
        self.data = random.Random(7).randbytes(self.SIZE)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            stop(p)
        self.device.terminate()
        self.device.wait(timeout=LIMIT)
        self.tmp.cleanup()

    def listen(self, options):
        p = start("bridge", "listen:127.0.0.1:0" + options, "serial:" + self.link + ",115200")
        self.procs.append(p)
        err = Stderr(p)
        return p, err, listening_port(err)

    def push(self, port, data, notice=b""):
        """Sends data from one thread while reading it back on another;
        answers what came back, notice (the command's own line) taken off."""
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        sender = threading.Thread(target=s.sendall, args=(data,), daemon=True)
        sender.start()
        got = recv_exactly(s, len(notice) + len(data))
        sender.join(LIMIT)
        s.close()
        self.assertEqual(got[:len(notice)], notice)
        return got[len(notice):]

    def test_a_large_upload_comes_back_whole_through_stdio(self):
        src = os.path.join(self.tmp.name, "in")
        out = os.path.join(self.tmp.name, "out")
        with open(src, "wb") as f:
            f.write(self.data)
        with open(src, "rb") as i, open(out, "wb") as o:
            r = subprocess.run([COMLINK, "bridge", "stdio", "serial:" + self.link + ",115200"],
                               stdin=i, stdout=o, stderr=subprocess.PIPE, timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            back = f.read()
        self.assertEqual(len(back), len(self.data))
        self.assertTrue(back == self.data, "the echo differs")

    def test_a_client_of_keep_gets_only_what_the_device_sends_once_it_came(self):
        p, err, port = self.listen(",keep")
        first = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        typed = b"first client " * 250

        def unread():
            n = array.array("i", [0])
            fcntl.ioctl(first.fileno(), termios.FIONREAD, n)
            return n[0]
        first.sendall(typed)
        wait_until(lambda: unread() >= len(typed))  # all its echo came, and stays unread
        self.assertEqual(unread(), len(typed))
        first.close()
        err.wait_for(r"left")
        second = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        mine = bytes(range(256)) + b"second client"
        second.sendall(mine)
        self.assertEqual(recv_exactly(second, len(mine)), mine)
        second.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            more = second.recv(4096)
            self.fail("more came: %r" % more)
        second.close()

    def test_a_large_upload_comes_back_whole_through_a_listener(self):
        for options, notice in [("", b""), (",keep", b""),
                                (",share", b"\r\ncomlink: joined as the writer\r\n")]:
            with self.subTest(options=options):
                p, err, port = self.listen(options)
                try:
                    back = self.push(port, self.data, notice)
                finally:
                    stop(p)
                    self.procs.remove(p)
                self.assertEqual(len(back), len(self.data))
                self.assertTrue(back == self.data, "the echo differs")


def exchange(sock, payload, limit=LIMIT):
    """Sends payload and reads back as many bytes."""
    sock.sendall(payload)
    return recv_exactly(sock, len(payload), limit)


class Log(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            stop(p)
        self.tmp.cleanup()

    def run_bridge(self, *args):
        p = start(*args)
        self.procs.append(p)
        err = Stderr(p)
        return p, err, listening_port(err)

    def test_every_chunk_is_logged_with_direction_and_time_as_text_or_hex(self):
        path = os.path.join(self.tmp.name, "traffic.log")
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}"
        payload = b"hi\\ \xff\x00\r\n"
        for args, want in [
            (["--log", path], [r"^%s > 8 hi\\\\ \\xff\\x00\\r\\n$" % stamp,
                               r"^%s < 8 hi\\\\ \\xff\\x00\\r\\n$" % stamp]),
            (["--hex", "--log", path], [r"^%s > 8 bytes$" % stamp,
                                        r"^  0000  68 69 5c 20 ff 00 0d 0a  {25} hi\\ \.\.\.\.$"]),
        ]:
            if os.path.exists(path):
                os.unlink(path)
            p, err, port = self.run_bridge("bridge", *args, "listen:0", "exec:cat")
            s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
            self.assertEqual(exchange(s, payload), payload)
            def read():
                try:
                    with open(path, errors="replace") as f:
                        return f.read()
                except FileNotFoundError:
                    return ""
            wait_until(lambda: all(re.search(w, read(), re.M) for w in want))
            for w in want:
                self.assertRegex(read(), re.compile(w, re.M), args)
            s.close()
            p.wait(timeout=LIMIT)

    def test_the_log_goes_to_stderr_with_a_dash(self):
        p, err, port = self.run_bridge("bridge", "--log", "-", "listen:0", "exec:cat")
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.assertEqual(exchange(s, b"ping\n"), b"ping\n")
        err.wait_for(r" > 5 ping\\n$")
        err.wait_for(r" < 5 ping\\n$")
        s.close()

    def test_a_full_disk_ends_the_log_not_the_bridge(self):
        p, err, port = self.run_bridge("bridge", "--log", "/dev/full", "listen:0", "exec:cat")
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        for size in (10, 200000, 10):  # before, while and after the log ends
            payload = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
            self.assertEqual(exchange(s, payload), payload, size)
        err.wait_for(r"log /dev/full: No space left on device; the log ends here")
        self.assertIsNone(p.poll())
        s.close()
        p.wait(timeout=LIMIT)
        self.assertEqual(err.rest().count("No space"), 1, "said once")

    def test_each_session_of_serve_is_logged_with_its_caller(self):
        path = os.path.join(self.tmp.name, "serve.log")
        p, err, port = self.run_bridge("serve", "listen:0", "--relay", "--log", path, "--", "cat")
        socks = [socket.create_connection(("127.0.0.1", port), timeout=LIMIT) for _ in range(2)]
        names = []
        for i, s in enumerate(socks):
            self.assertEqual(exchange(s, b"call %d\n" % i), b"call %d\n" % i)
            names.append("127.0.0.1:%d" % s.getsockname()[1])
        def read():
            try:
                with open(path) as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        want = ["> %s 7 call %d\\n" % (n, i) for i, n in enumerate(names)] + \
               ["< %s 7 call %d\\n" % (n, i) for i, n in enumerate(names)]
        wait_until(lambda: all(w in read() for w in want))
        text = read()
        for w in want:
            self.assertIn(w, text)
        for s in socks:
            s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
