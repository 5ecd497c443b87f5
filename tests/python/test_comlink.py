"""The comlink Python package against the real OS: a pty as a serial port,
loopback sockets, a child process on pipes. Run with pytest; the package is
found on PYTHONPATH and the library by COMLINK_C_LIBRARY."""
import ctypes
import fcntl
import os
import pty
import re
import select
import shutil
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
        assert port.in_waiting == 0 and not port.in_waiting  # a count, false when none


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


def test_the_library_beside_the_package_comes_first(tmp_path, monkeypatch):
    monkeypatch.delenv("COMLINK_C_LIBRARY", raising=False)
    assert comlink._library_names("win32", str(tmp_path)) == ["comlink_c.dll"]
    (tmp_path / "comlink_c.dll").write_bytes(b"")
    assert comlink._library_names("win32", str(tmp_path)) == [
        str(tmp_path / "comlink_c.dll"), "comlink_c.dll"]
    # For real: a copy of the package with the library beside it loads that
    # one, with no COMLINK_C_LIBRARY and whatever the system has.
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.copytree(os.path.join(here, "..", "..", "python", "comlink"), tmp_path / "comlink",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.realpath(comlink._lib._name), tmp_path / "comlink" / "libcomlink_c.so.0")
    env = {k: v for k, v in os.environ.items() if k != "COMLINK_C_LIBRARY"}
    env["PYTHONPATH"] = str(tmp_path)
    out = subprocess.run([sys.executable, "-c", "import comlink; print(comlink._lib._name)"],
                         env=env, cwd="/", capture_output=True, text=True, timeout=LIMIT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(tmp_path / "comlink" / "libcomlink_c.so.0")


def test_list_ports_gives_what_pyserial_lists_by_its_names():
    ports = comlink.list_ports()
    for p in ports:
        assert p.device.startswith("/dev/") and p.name == os.path.basename(p.device)
        assert (p.vid is None) == (p.pid is None)
        assert p.hwid == "n/a" if p.vid is None else p.hwid.startswith("USB VID:PID=")
        assert p.description
        for attr in ("serial_number", "manufacturer", "product", "by_id"):
            assert getattr(p, attr) is None or getattr(p, attr)
        device, description, hwid = p  # the older tuple form
        assert (device, description, hwid) == (p.device, p.description, p.hwid)
    probe = subprocess.run(["/usr/bin/python3", "-c", "import serial.tools.list_ports as l\n"
                            "for p in l.comports(): print(p.device, p.vid, p.pid)"],
                           capture_output=True, timeout=LIMIT)
    if probe.returncode != 0:
        pytest.skip("pyserial is not installed")
    theirs = sorted(tuple(line.split()) for line in probe.stdout.decode().splitlines())
    assert sorted((p.device, str(p.vid), str(p.pid)) for p in ports) == theirs


def _tcp_pair(server):
    client = comlink.TCP.connect("127.0.0.1", server.port, timeout=LIMIT)
    return client, server.accept(timeout=LIMIT)


def _settles(channel, want):
    deadline = time.monotonic() + LIMIT
    while channel.in_waiting != want and time.monotonic() < deadline:
        time.sleep(0.002)
    return channel.in_waiting


def test_in_waiting_counts_bytes_and_a_read_of_that_many_takes_them_all(pty_pair):
    master, name = pty_pair
    with comlink.TCPServer("127.0.0.1", 0) as server, comlink.Pipe() as pipe, \
            comlink.Serial(name) as port:
        client, conn = _tcp_pair(server)
        with client, conn:
            peer_write = pipe.peer_handles[1]
            # Past the channels' own 2 KiB read-ahead, so that a count is the
            # channel's bytes and the system's together.
            data = bytes(range(256)) * 12  # a pty holds 4095
            for channel, send in ((client, conn.write), (port, lambda d: os.write(master, d)),
                                  (pipe, lambda d: os.write(peer_write, d))):
                assert channel.in_waiting == 0 and not channel.in_waiting
                send(data)
                assert _settles(channel, len(data)) == len(data)
                assert channel.read(1) == data[:1]
                # The port and the connection read ahead here; the pipe
                # keeps nothing of its own.
                assert comlink._lib.comlink_bytes_ready(channel._com) == 1
                assert channel.in_waiting == len(data) - 1
                assert isinstance(channel.in_waiting, int)
                assert channel.read(channel.in_waiting) == data[1:]
                assert channel.in_waiting == 0


def test_wait_gives_the_channels_that_can_be_read(pty_pair):
    master, name = pty_pair
    with comlink.TCPServer("127.0.0.1", 0) as server, comlink.Serial(name) as port:
        client, conn = _tcp_pair(server)
        with client, conn:
            assert comlink.wait([client, port], timeout=0) == []
            t = time.monotonic()
            assert comlink.wait([client, port], timeout=0.1) == []
            assert time.monotonic() - t >= 0.09
            os.write(master, b"x")
            assert comlink.wait([client, port], timeout=LIMIT) == [port]
            conn.write(b"y")
            deadline = time.monotonic() + LIMIT
            while len(comlink.wait([client, port], timeout=LIMIT)) < 2 and \
                    time.monotonic() < deadline:
                time.sleep(0.002)
            assert comlink.wait([client, port], timeout=0) == [client, port]
            assert port.read(10) == b"x" and client.read(10) == b"y"
            threading.Timer(0.05, client.abort).start()
            with pytest.raises(comlink.Error) as e:
                comlink.wait([port, client])  # no limit: Abort ends it
            assert e.value.reason == comlink.Reason.ABORTED
            client.abort(False)
            conn.close()
            with pytest.raises(comlink.Error) as e:
                comlink.wait([port, client], timeout=LIMIT)
            assert e.value.reason in (comlink.Reason.RESET, comlink.Reason.ENDED)
    with pytest.raises(comlink.Error) as e:
        comlink.wait([port])
    assert e.value.reason == comlink.Reason.NOT_OPEN


LINE_CONTROL_CHILD = r"""
import sys, threading, time
import comlink
log, outq = sys.argv[2], sys.argv[3]
def step(text):
    with open(log, "a") as f:
        f.write("step %s\n" % text)
with comlink.Serial(sys.argv[1]) as port:
    step("send_break")
    t = time.monotonic()
    port.send_break(0.05)
    assert time.monotonic() - t >= 0.05
    step("break_condition")
    assert port.break_condition is False
    port.break_condition = True
    assert port.break_condition is True
    port.break_condition = False
    step("drain")
    with open(outq, "w") as f:
        f.write("7")
    assert port.out_waiting == 7
    t = time.monotonic()
    assert port.drain(timeout=0.1) is False
    assert time.monotonic() - t >= 0.1
    def gone():
        with open(outq, "w") as f:
            f.write("0")
    threading.Timer(0.1, gone).start()
    t = time.monotonic()
    assert port.drain(timeout=20) is True
    assert time.monotonic() - t >= 0.09
    assert port.out_waiting == 0
    step("end")
"""


@pytest.mark.skipif(not os.environ.get("COMLINK_TEST_LINESHIM"), reason="no line shim given")
def test_break_and_drain_reach_the_line(pty_pair, tmp_path):
    master, name = pty_pair
    log, outq = tmp_path / "line.log", tmp_path / "outq"
    subprocess.run([sys.executable, "-c", LINE_CONTROL_CHILD, name, str(log), str(outq)],
                   check=True, timeout=LIMIT,
                   env=_child_env(LD_PRELOAD=os.environ["COMLINK_TEST_LINESHIM"],
                                  LINESHIM_DEVICE=os.path.realpath(name), LINESHIM_LOG=str(log),
                                  LINESHIM_OUTQ=str(outq)))
    steps, current = {}, None
    for line in log.read_text().splitlines():
        if line.startswith("step "):
            current = line.split()[1]
        elif line.startswith("break") and current:
            steps.setdefault(current, []).append(line)
    assert steps == {"send_break": ["break on", "break off"],
                     "break_condition": ["break on", "break off"]}


def test_drain_sends_what_buffered_writes_queued(pty_pair):
    master, name = pty_pair
    with comlink.Serial(name) as port:
        queue = comlink._lib.comlink_buffer
        queue.restype, queue.argtypes = ctypes.c_size_t, [ctypes.c_void_p, ctypes.c_char_p,
                                                          ctypes.c_size_t]
        assert queue(port._com, b"queued", 6) == 6
        assert port.out_waiting == 6
        assert port.drain(timeout=LIMIT) is True
        assert port.out_waiting == 0
        got, deadline = b"", time.monotonic() + LIMIT
        while len(got) < 6 and time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.5)
            if r:
                got += os.read(master, 100)
        assert got == b"queued"


CONSOLE_CHILD = r"""
import sys
import comlink
c = comlink.Console()
idle = comlink.wait([c], timeout=0.05)
print("idle", len(idle), flush=True)
got = comlink.wait([c], timeout=20)
print("woke", len(got), c.in_waiting, c.read(10, timeout=0), flush=True)
"""


def test_wait_and_in_waiting_on_the_console_of_a_child():
    master, slave = os.openpty()
    # The pty as the child's controlling terminal, where the console's keys
    # come from.
    child = subprocess.Popen([sys.executable, "-c", CONSOLE_CHILD], stdin=slave, stdout=slave,
                             stderr=subprocess.PIPE, env=_child_env(), start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    out = b""

    def line_of(word):  # the child's whole line that starts with word
        nonlocal out
        deadline = time.monotonic() + LIMIT
        while not re.search(word + rb"[^\n]*\n", out) and time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.5)
            if r:
                out += os.read(master, 1000)
        m = re.search(word + rb"[^\r\n]*", out)
        return m.group(0) if m else out

    try:
        assert line_of(b"idle") == b"idle 0"
        os.write(master, b"k\r")  # a terminal in its line mode passes a line at a time
        assert line_of(b"woke").startswith(b"woke 1 1 b'k"), out
        assert child.wait(LIMIT) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(LIMIT)
        child.stderr.close()
        os.close(master)
