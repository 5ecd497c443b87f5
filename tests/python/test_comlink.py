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

LIMIT = 20


@pytest.fixture
def pty_pair():
    master, slave = os.openpty()
    yield master, os.ttyname(slave)
    os.close(master)
    os.close(slave)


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
