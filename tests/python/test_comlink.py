"""The comlink Python package against the real OS: a pty as a serial port,
loopback sockets, a child process on pipes. Run with pytest; the package is
found on PYTHONPATH and the library by COMLINK_C_LIBRARY."""
import os
import pty
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

import comlink

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
import harness  # noqa: E402

LIMIT = harness.LIMIT = 20


@pytest.fixture
def pty_pair():
    with harness.Pty(hold_slave=True) as line:
        yield line.master, line.name


def test_version_is_the_headers():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "python", "VERSION")) as f:
        assert comlink.version() == f.read().strip()


def test_serial_on_a_pty(pty_pair):
    master, name = pty_pair
    with comlink.Serial(name, baud=57600, data_bits=8, parity="N", stop_bits=2,
                        flow=comlink.Flow.RTSCTS) as port:
        attrs = termios.tcgetattr(master)
        assert attrs[2] & termios.CSTOPB and attrs[2] & termios.CRTSCTS
        assert attrs[4] == termios.B57600
        os.write(master, b"from the device")
        assert port.read_exactly(15, timeout=LIMIT) == b"from the device"
        assert port.read(10, timeout=0.05) == b""  # nothing more in time
        data = bytes(range(256)) * 300  # past 16-bit counts, past what a pty holds
        got = bytearray()

        def drain():
            deadline = time.monotonic() + LIMIT
            while len(got) < len(data) and time.monotonic() < deadline:
                got.extend(os.read(master, 65536))
        t = threading.Thread(target=drain)
        t.start()
        assert port.write(data) == len(data)
        t.join(LIMIT)
        assert bytes(got) == data
        port.set_flow(comlink.Flow.NONE)
        assert not termios.tcgetattr(master)[2] & termios.CRTSCTS
        with pytest.raises(comlink.Error) as e:
            port.set_dtr(True)  # a pty has no modem lines
        assert e.value.reason == comlink.Reason.NOT_A_PORT
    assert port.closed


def test_serial_errors_carry_their_reason(pty_pair, tmp_path):
    with pytest.raises(comlink.Error) as e:
        comlink.Serial("/dev/no-such-port")
    assert e.value.reason == comlink.Reason.NOT_FOUND and e.value.errno == 2
    assert isinstance(e.value, OSError)
    with pytest.raises(comlink.Error) as e:
        comlink.Serial(pty_pair[1], baud=0)
    assert e.value.reason == comlink.Reason.BAD_SETTING
    with pytest.raises(comlink.Error) as e:
        comlink.Serial(pty_pair[1], parity="X")
    assert e.value.reason == comlink.Reason.BAD_SETTING
    # A long name through a link is the device it names.
    link = tmp_path / ("usb-Vendor_Adapter_" + "0" * 40 + "-if00-port0")
    link.symlink_to(pty_pair[1])
    with comlink.Serial(str(link)) as port:
        with pytest.raises(comlink.Error) as e:
            comlink.Serial(pty_pair[1])  # held by the first
        assert e.value.reason == comlink.Reason.BUSY
        assert port.in_waiting is False


def _rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_a_large_read_size_costs_only_what_arrived(pty_pair):
    master, name = pty_pair
    with comlink.Serial(name) as port:
        os.write(master, b"hello")
        before = _rss_kib()
        assert port.read(1 << 30, timeout=LIMIT) == b"hello"
        assert port.read(1 << 30, timeout=0) == b""
        assert _rss_kib() - before < 64 * 1024  # a buffer of size bytes would be 1 GiB
    # Past the buffer's size, in one call, whatever has come.
    with comlink.TCPServer("127.0.0.1", 0) as server:
        with comlink.TCP.connect("127.0.0.1", server.port, timeout=LIMIT) as client:
            with server.accept(timeout=LIMIT) as conn:
                data = bytes(range(256)) * 1000
                client.write(data)
                got = bytearray()
                deadline = time.monotonic() + LIMIT
                while len(got) < len(data) and time.monotonic() < deadline:
                    got += conn.read(1 << 30, timeout=LIMIT)
                assert bytes(got) == data
                before = _rss_kib()
                client.write(b"tail")
                assert conn.read(1 << 30, timeout=LIMIT) == b"tail"
                assert _rss_kib() - before < 64 * 1024


def _child_env(**extra):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.path.join(here, "..", "..", "python")
    return env


NO_CARRIER_CHILD = r"""
import sys
import comlink
with comlink.Serial(sys.argv[1]) as port:
    assert not port.carrier, "the interposer should read DCD as off"
    port.write(b"sent without a carrier")
    assert port.wait(20)
    got = port.read(100, timeout=20)
    port.write(b"got " + got)
"""


@pytest.mark.skipif(not os.environ.get("COMLINK_TEST_DCD_PRELOAD"),
                    reason="no DCD interposer given")
def test_a_serial_port_without_carrier_moves_bytes_both_ways(pty_pair, tmp_path):
    master, name = pty_pair
    child = subprocess.Popen(
        [sys.executable, "-c", NO_CARRIER_CHILD, name], stderr=subprocess.PIPE,
        env=_child_env(LD_PRELOAD=os.environ["COMLINK_TEST_DCD_PRELOAD"],
                       COMLINK_TEST_DCD=str(tmp_path / "no-dcd")))
    try:
        assert harness.read_until(master, lambda got: len(got) >= 22) == b"sent without a carrier"
        os.write(master, b"ping")
        assert harness.read_until(master, lambda got: len(got) >= 8) == b"got ping"
        assert child.wait(LIMIT) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(LIMIT)
        child.stderr.close()


PARITY_CHILD = r"""
import sys
import comlink
log = sys.argv[2]
def step(text):
    with open(log, "a") as f:
        f.write("step %s\n" % text)
with comlink.Serial(sys.argv[1]) as port:
    for letter in "SeonmsE":
        step(letter)
        port.configure(9600, 8, letter, 1)
    step("end")
"""

PARENB, PARODD = termios.PARENB, termios.PARODD
CMSPAR = getattr(termios, "CMSPAR", 0o10000000000)


@pytest.mark.skipif(not os.environ.get("COMLINK_TEST_LINESHIM"), reason="no line shim given")
def test_every_parity_letter_reaches_the_line_in_either_case(pty_pair, tmp_path):
    master, name = pty_pair
    # Opened with it: a pty keeps CMSPAR and PARODD (and clears PARENB).
    for letter, stick in (("S", CMSPAR), ("s", CMSPAR), ("m", CMSPAR | PARODD)):
        with comlink.Serial(name, parity=letter):
            assert termios.tcgetattr(master)[2] & (CMSPAR | PARODD) == stick, letter
    # Changed on the open port: what is asked of the line, as the shim saw it.
    log = tmp_path / "line.log"
    subprocess.run([sys.executable, "-c", PARITY_CHILD, name, str(log)], check=True,
                   timeout=LIMIT,
                   env=_child_env(LD_PRELOAD=os.environ["COMLINK_TEST_LINESHIM"],
                                  LINESHIM_DEVICE=os.path.realpath(name), LINESHIM_LOG=str(log)))
    applied = {}  # the last flags each step asked of the line
    current = None
    for line in log.read_text().splitlines():
        if line.startswith("step "):
            current = line.split()[1]
        elif line.startswith("cflag ") and current:
            applied[current] = int(line.split()[1], 8) & (PARENB | PARODD | CMSPAR)
    want = {"S": PARENB | CMSPAR, "e": PARENB, "o": PARENB | PARODD, "n": 0,
            "m": PARENB | PARODD | CMSPAR, "s": PARENB | CMSPAR, "E": PARENB}
    assert applied == want


def test_tcp_both_ways_both_families_and_timeouts():
    families = ["127.0.0.1"]
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        families.append("::1")
    except OSError:
        pass
    for addr in families:
        with comlink.TCPServer(addr, 0) as server:
            assert server.port
            assert server.accept(timeout=0.05) is None
            with comlink.TCP.connect(addr, server.port, timeout=LIMIT) as client:
                conn = server.accept(timeout=LIMIT)
                with conn:
                    assert conn.peer.startswith("[::1]:" if ":" in addr else "127.0.0.1:")
                    client.write(b"x" * 100000)
                    assert conn.read_exactly(100000, timeout=LIMIT) == b"x" * 100000
                    t = time.monotonic()
                    assert client.read(10, timeout=0.2) == b""
                    assert 0.15 < time.monotonic() - t < LIMIT
                    conn.write(b"back")
                    assert client.read(10, timeout=LIMIT) == b"back"
                conn = None
                with pytest.raises(comlink.Error) as e:
                    client.read(10, timeout=LIMIT)  # the far end closed
                assert e.value.reason in (comlink.Reason.RESET, comlink.Reason.ENDED)


def test_connect_errors():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(comlink.Error) as e:
        comlink.TCP.connect("127.0.0.1", port, timeout=LIMIT)
    assert e.value.reason == comlink.Reason.REFUSED
    with pytest.raises(comlink.Error) as e:
        comlink.TCP.connect("no-such-host.invalid", 80, timeout=LIMIT)
    assert e.value.reason == comlink.Reason.NAME_NOT_FOUND
    with comlink.TCPServer("127.0.0.1", 0) as a:
        with pytest.raises(comlink.Error) as e:
            comlink.TCPServer("127.0.0.1", a.port)
        assert e.value.reason == comlink.Reason.ADDRESS_IN_USE


def test_abort_from_another_thread_ends_a_read():
    with comlink.TCPServer("127.0.0.1", 0) as server:
        with comlink.TCP.connect("127.0.0.1", server.port, timeout=LIMIT) as client:
            got = []

            def reader():
                try:
                    client.read(10)  # no timeout: only abort ends it
                except comlink.Error as e:
                    got.append(e.reason)
            t = threading.Thread(target=reader)
            t.start()
            time.sleep(0.1)
            client.abort()
            t.join(LIMIT)
            assert not t.is_alive() and got == [comlink.Reason.ABORTED]


CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import comlink
r, w = (int(x) for x in os.environ["COMLINK_PIPE"].split(","))
with comlink.Pipe.adopt(r, w) as p:
    while True:
        try:
            d = p.read(4096, timeout=10)
        except comlink.Error:
            break
        if not d or d == b"quit":
            break
        p.write(d.upper())
"""


def test_a_child_on_pipes():
    here = os.path.dirname(os.path.abspath(__file__))
    package = os.path.join(here, "..", "..", "python")
    with comlink.Pipe() as p:
        r, w = p.peer_handles
        child = subprocess.Popen([sys.executable, "-c", CHILD, package], pass_fds=(r, w),
                                 env=dict(os.environ, COMLINK_PIPE="%d,%d" % (r, w)))
        p.release_peer_handles()
        p.write(b"hello child")
        assert p.read_exactly(11, timeout=LIMIT) == b"HELLO CHILD"
        p.write(b"quit")
        assert child.wait(LIMIT) == 0
