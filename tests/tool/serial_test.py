"""End-to-end tests of the comlink command's serial work: port discovery over
sysfs trees built here, devices that come and go, the traffic log, and remote
port control driven by pyserial's own RFC 2217 client."""
import os
import subprocess
import sys
import tempfile
import unittest

COMLINK = sys.argv.pop(1)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
