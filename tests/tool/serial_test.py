"""End-to-end tests of the comlink command's serial work: port discovery over
sysfs trees built here, devices that come and go, the traffic log, and remote
port control driven by pyserial's own RFC 2217 client."""
import os
import pty
import re
import select
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

COMLINK = sys.argv.pop(1)
LINESHIM = sys.argv.pop(1)  # preloaded: records what the command asks of a line
PYTHON = "/usr/bin/python3"  # the system's, where python3-serial is installed
LIMIT = 30  # seconds: no step of a test waits longer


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
    return subprocess.Popen([COMLINK, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))


class Stderr:
    """The command's stderr, read line by line with a bound on every wait
    (raw reads: a buffered reader would hide lines from select)."""

    def __init__(self, proc):
        self.proc = proc
        self.fd = proc.stderr.fileno()
        self.lines = []
        self.partial = b""

    def _more(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return True
        chunk = os.read(self.fd, 65536)
        if not chunk:
            return False
        self.partial += chunk
        *done, self.partial = self.partial.split(b"\n")
        self.lines += [l.decode(errors="replace") + "\n" for l in done]
        return True

    def wait_for(self, pattern, limit=LIMIT, start=0):
        deadline = time.time() + limit
        seen = start
        while True:
            for line in self.lines[seen:]:
                m = re.search(pattern, line)
                if m:
                    return m
            seen = len(self.lines)
            if time.time() >= deadline or not self._more(0.2):
                break
        raise AssertionError("no %r on stderr in %s" % (pattern, self.lines))

    def rest(self, limit=LIMIT):
        """Everything up to the end of the stream."""
        deadline = time.time() + limit
        while time.time() < deadline and self._more(0.2):
            pass
        return "".join(self.lines)


def open_pty():
    """A pty whose slave the command opens: the master stays here, raw."""
    master, slave = pty.openpty()
    tty.setraw(master)
    path = os.ttyname(slave)
    os.close(slave)
    return master, path


def read_exactly(fd, n, limit=LIMIT):
    got = b""
    deadline = time.time() + limit
    while len(got) < n and time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.5)
        if r:
            try:
                chunk = os.read(fd, n - len(got))
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def recv_exactly(sock, n, limit=LIMIT):
    got = b""
    deadline = time.time() + limit
    while len(got) < n and time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            chunk = sock.recv(n - len(got))
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    return got


def listening_port(err):
    return int(err.wait_for(r"listening on [^ ]*:(\d+)").group(1))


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
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.tmp.cleanup()

    def run_bridge(self, *args):
        p = start(*args)
        self.procs.append(p)
        err = Stderr(p)
        return p, err, listening_port(err)

    def wait_for_text(self, read, want, limit=LIMIT):
        deadline = time.time() + limit
        text = read()
        while not all(w in text for w in want) and time.time() < deadline:
            time.sleep(0.05)
            text = read()
        return text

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
            deadline = time.time() + LIMIT
            while time.time() < deadline and not all(re.search(w, read(), re.M) for w in want):
                time.sleep(0.05)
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
        text = self.wait_for_text(read, want)
        for w in want:
            self.assertIn(w, text)
        for s in socks:
            s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
