"""comlink.serial against pyserial, side by side: the examples of pyserial's
short introduction, written down as its documentation gives them, run with
`serial` bound to pyserial and to comlink.serial on ptys, and their results
compared; the URLs against `comlink bridge` listeners (COMLINK_TEST_TOOL);
pyserial's timeout rules and properties case by case."""
import io
import os
import re
import select
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

import comlink
import comlink.serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
import harness  # noqa: E402

LIMIT = harness.LIMIT = 20
TOOL = os.environ.get("COMLINK_TEST_TOOL")
LINESHIM = os.environ.get("COMLINK_TEST_LINESHIM")

try:
    import serial as pyserial  # the real one, from python3-serial
    import serial.tools.list_ports  # noqa: F401
except ImportError:
    pyserial = None

IMPLS = ["pyserial", "comlink"]


def module(impl):
    if impl == "comlink":
        return comlink.serial
    if pyserial is None:
        pytest.skip("pyserial (python3-serial) is not installed")
    return pyserial


class Device(harness.Pty):
    """The far end of a serial port: a pty's master, raw. The slave stays
    open here too, so that what is written before the port opens is kept."""

    def __init__(self):
        super().__init__(hold_slave=True)
        self._echo = None

    def feed(self, data):
        os.write(self.master, data)

    def take(self, n, limit=LIMIT):
        return harness.read_exactly(self.master, n, limit)

    def cflag(self):
        return termios.tcgetattr(self.master)[2]

    def speed(self):
        return termios.tcgetattr(self.master)[4]

    def echo(self):
        """Sends back whatever the port writes, until close()."""
        stop = threading.Event()

        def run():
            while not stop.is_set():
                r, _, _ = select.select([self.master], [], [], 0.05)
                if r:
                    try:
                        os.write(self.master, os.read(self.master, 65536))
                    except OSError:
                        return
        t = threading.Thread(target=run, daemon=True)
        t.start()
        self._echo = (stop, t)

    def close(self):
        if self._echo:
            self._echo[0].set()
            self._echo[1].join(LIMIT)
        super().close()


@pytest.fixture
def dev():
    d = Device()
    yield d
    d.close()


def side_by_side(example, *args):
    """example's results with pyserial and with comlink.serial, each on a
    device of its own: they must be the same."""
    if pyserial is None:
        pytest.skip("pyserial (python3-serial) is not installed")
    results = []
    for impl in IMPLS:
        d = Device()
        try:
            results.append(example(module(impl), d, *args))
        finally:
            d.close()
    assert results[1] == results[0], "comlink.serial differs from pyserial"
    return results[1]


# -- pyserial's short introduction, one example each --------------------------


def intro_open_write_close(serial, dev):
    ser = serial.Serial(dev.name)  # open serial port
    name = ser.name  # check which port was really used
    n = ser.write(b"hello")  # write a string
    ser.close()  # close port
    return name == dev.name, n, dev.take(5)


def intro_named_port_with_timeout(serial, dev):
    with serial.Serial(dev.name, 19200, timeout=1) as ser:
        dev.feed(b"x0123456789a line\n")
        x = ser.read()  # read one byte
        s = ser.read(10)  # read up to ten bytes (timeout)
        line = ser.readline()  # read a '\n' terminated line
        speed = dev.speed()
    return x, s, line, speed == termios.B19200


def intro_non_blocking_hw_handshaking(serial, dev):
    ser = serial.Serial(dev.name, 38400, timeout=0, parity=serial.PARITY_EVEN, rtscts=1)
    first = ser.read(100)  # read up to one hundred bytes or as much is in the buffer
    dev.feed(b"in the buffer")
    s = b""
    deadline = time.monotonic() + LIMIT
    while len(s) < 13 and time.monotonic() < deadline:
        s += ser.read(100)
    hw = bool(dev.cflag() & termios.CRTSCTS) and dev.speed() == termios.B38400
    ser.close()
    return first, s, hw


def intro_configuring_ports_later(serial, dev):
    ser = serial.Serial()
    ser.baudrate = 19200
    ser.port = dev.name
    shown = re.sub(r"id=0x[0-9a-f]+", "id=ID", repr(ser)).replace(dev.name, "PORT")
    ser.open()
    opened = ser.is_open
    speed = dev.speed() == termios.B19200
    ser.close()
    return shown, opened, speed, ser.is_open


def intro_context_manager(serial, dev):
    ser = serial.Serial()
    ser.port = dev.name
    with ser as s:
        s.write(b"hello")
        inside = ser.is_open
    return dev.take(5), inside, ser.is_open


def intro_readline_through_textio(serial, dev):
    dev.echo()
    ser = serial.serial_for_url(dev.name, timeout=1)
    sio = io.TextIOWrapper(io.BufferedRWPair(ser, ser))
    sio.write("hello\n")
    sio.flush()  # it is buffering. required to get the data out *now*
    hello = sio.readline()
    ser.close()
    return hello == "hello\n"


def intro_readline_on_the_loop_url(serial, dev):
    ser = serial.serial_for_url("loop://", timeout=1)
    sio = io.TextIOWrapper(io.BufferedRWPair(ser, ser))
    sio.write("hello\n")
    sio.flush()  # it is buffering. required to get the data out *now*
    hello = sio.readline()
    print(hello == "hello\n")
    lines = (ser.cts, ser.dsr, ser.ri, ser.cd)
    ser.rts = ser.dtr = False
    lines += (ser.cts, ser.dsr)
    ser.write(b"abc")
    ser.timeout = 0.2
    got = (ser.in_waiting, ser.read(10), ser.read(1))
    ser.close()
    return hello, lines, got


def intro_settings_saved_and_restored(serial, dev):
    ser = serial.Serial(dev.name, 9600, timeout=0.5)
    saved = ser.get_settings()
    ser.baudrate = 57600
    ser.stopbits = serial.STOPBITS_TWO
    changed = dev.speed() == termios.B57600 and bool(dev.cflag() & termios.CSTOPB)
    ser.apply_settings(saved)
    restored = dev.speed() == termios.B9600 and not dev.cflag() & termios.CSTOPB
    back = ser.get_settings() == saved
    ser.close()
    return sorted(saved), changed, restored, back


INTRO = [intro_open_write_close, intro_named_port_with_timeout,
         intro_non_blocking_hw_handshaking, intro_configuring_ports_later,
         intro_context_manager, intro_readline_through_textio, intro_readline_on_the_loop_url,
         intro_settings_saved_and_restored]


@pytest.mark.parametrize("example", INTRO, ids=[e.__name__ for e in INTRO])
def test_the_introductions_examples_run_as_with_pyserial(example):
    result = side_by_side(example)
    expected = {
        "intro_open_write_close": (True, 5, b"hello"),
        "intro_named_port_with_timeout": (b"x", b"0123456789", b"a line\n", True),
        "intro_non_blocking_hw_handshaking": (b"", b"in the buffer", True),
        "intro_context_manager": (b"hello", True, False),
        "intro_readline_through_textio": True,
        "intro_readline_on_the_loop_url": ("hello\n", (True, True, False, True, False, False),
                                           (3, b"abc", b"")),
    }.get(example.__name__)
    if expected is not None:
        assert result == expected
    if example is intro_configuring_ports_later:
        assert result[0].startswith("Serial<id=ID, open=False>(port='PORT', baudrate=19200,")
        assert result[1:] == (True, True, False)
    if example is intro_settings_saved_and_restored:
        assert result[1:] == (True, True, True)


def test_the_names_pyserial_programs_use_are_there():
    if pyserial is None:
        pytest.skip("pyserial (python3-serial) is not installed")
    for name in ("PARITY_NONE", "PARITY_EVEN", "PARITY_ODD", "PARITY_MARK", "PARITY_SPACE",
                 "STOPBITS_ONE", "STOPBITS_ONE_POINT_FIVE", "STOPBITS_TWO", "FIVEBITS",
                 "SIXBITS", "SEVENBITS", "EIGHTBITS", "PARITY_NAMES", "XON", "XOFF", "CR", "LF"):
        assert getattr(comlink.serial, name) == getattr(pyserial, name), name
    for name in ("BAUDRATES", "BYTESIZES", "PARITIES", "STOPBITS"):
        assert getattr(comlink.serial.Serial, name) == getattr(pyserial.Serial, name), name
    for name in dir(pyserial.Serial):
        # POSIX internals, RS-485 and the driver's low-latency mode are not here.
        if not name.startswith("_") and name not in ("BAUDRATE_CONSTANTS", "rs485_mode",
                                                     "set_low_latency_mode"):
            assert hasattr(comlink.serial.Serial, name), name
    assert issubclass(comlink.serial.SerialException, OSError)
    assert issubclass(comlink.serial.SerialTimeoutException, comlink.serial.SerialException)
    assert issubclass(comlink.serial.PortNotOpenError, comlink.serial.SerialException)


def errors_of_bad_use(serial, dev):
    out = []
    for kwargs in ({"baudrate": -1}, {"bytesize": 9}, {"parity": "X"}, {"stopbits": 3},
                   {"timeout": -1}, {"timeout": "a"}, {"write_timeout": -2},
                   {"inter_byte_timeout": -1}, {"no_such_option": 1}):
        try:
            serial.Serial(**kwargs)
            out.append("ok")
        except ValueError as e:
            out.append(str(e))
    ser = serial.Serial()
    for call in (ser.open, ser.read, lambda: ser.write(b"x")):
        try:
            call()
            out.append("ok")
        except serial.SerialException as e:
            out.append(type(e).__name__ + ": " + str(e))
    try:
        serial.Serial(dev.name + "-no-such-port")
    except serial.SerialException as e:
        out.append(("missing", e.errno))
    ser = serial.Serial(dev.name)
    try:
        ser.open()
    except serial.SerialException as e:
        out.append(str(e))
    try:
        ser.write("text")
    except TypeError as e:
        out.append(str(e))
    ser.close()
    ser.close()  # a second close is nothing
    return out


def test_bad_use_is_refused_as_pyserial_refuses_it():
    out = side_by_side(errors_of_bad_use)
    assert out[0] == "Not a valid baudrate: -1"
    assert ("missing", 2) in out
    assert "Port is already open." in out


# -- timeouts ------------------------------------------------------------------

# (name, settings, what the device sends as (delay after open, bytes), size,
#  what the read gives, least and most seconds it takes)
TIMEOUT_CASES = [
    ("none waits for all of size", {"timeout": None},
     [(0.0, b"ab"), (0.3, b"cde")], 5, b"abcde", 0.25, LIMIT),
    ("zero gives what came at once", {"timeout": 0}, [], 10, b"", 0, 0.5),
    ("a limit gives what came in time", {"timeout": 0.4}, [(0.0, b"abc")], 10, b"abc",
     0.35, LIMIT),
    ("a limit bounds the whole read, not each byte", {"timeout": 0.5},
     [(0.1 * i, b"x") for i in range(40)], 100, None, 0.45, 2.5),
    ("a limit ends at once with size bytes", {"timeout": LIMIT}, [(0.0, b"0123456789")], 4,
     b"0123", 0, LIMIT / 2),
]


def run_timeout_case(serial, dev, settings, schedule, size):
    with serial.Serial(dev.name, **settings) as ser:
        feeder = threading.Thread(
            target=lambda: [(time.sleep(delay) if delay else None, dev.feed(data))
                            for delay, data in schedule])
        # A schedule measured from the open: each delay is after the one before.
        t0 = time.monotonic()
        feeder.start()
        got = ser.read(size)
        took = time.monotonic() - t0
        feeder.join(LIMIT * 2)
    return got, took


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("case", TIMEOUT_CASES, ids=[c[0] for c in TIMEOUT_CASES])
def test_read_timeouts_mean_what_they_mean_in_pyserial(impl, case, dev):
    name, settings, schedule, size, want, least, most = case
    sched = [(schedule[0][0], schedule[0][1])] + \
        [(b[0] - a[0], b[1]) for a, b in zip(schedule, schedule[1:])] if schedule else []
    got, took = run_timeout_case(module(impl), dev, settings, sched, size)
    if want is None:
        assert 1 <= len(got) < 40 and set(got) == {ord("x")}
    else:
        assert got == want
    assert least <= took <= most, "took %.2f s" % took


# pyserial 3.5 on POSIX reads on past such a pause (until size or timeout);
# comlink.serial does what pyserial documents.
@pytest.mark.parametrize("timeout", [None, LIMIT])
def test_inter_byte_timeout_ends_a_read_at_a_pause(timeout, dev):
    settings = {"timeout": timeout, "inter_byte_timeout": 0.3}
    got, took = run_timeout_case(comlink.serial, dev, settings, [(0.2, b"ab"), (0, b"c")], 100)
    assert got == b"abc" and 0.45 <= took < LIMIT / 2


@pytest.mark.parametrize("impl", IMPLS)
def test_readline_and_read_until_give_up_at_the_timeout(impl, dev):
    serial = module(impl)
    with serial.Serial(dev.name, timeout=0.3) as ser:
        dev.feed(b"one\ntwo\r\nthr")
        assert ser.readline() == b"one\n"
        assert ser.read_until(b"\r\n") == b"two\r\n"
        t = time.monotonic()
        assert ser.readline() == b"thr"  # no end in time: what came
        assert time.monotonic() - t >= 0.25
        dev.feed(b"abcdefgh")
        assert ser.read_until(b"z", size=3) == b"abc"
        assert ser.read_until(b"e") == b"de"
        dev.feed(b"l1\nl2\nl3")
        assert ser.readlines() == [b"fgh" + b"l1\n", b"l2\n", b"l3"]
        dev.feed(b"a\nb\n")
        assert [line for line in ser] == [b"a\n", b"b\n"]


@pytest.mark.parametrize("impl", IMPLS)
def test_write_timeout_raises_when_the_line_does_not_take_it(impl, dev):
    serial = module(impl)
    with serial.Serial(dev.name, write_timeout=0.3) as ser:
        t = time.monotonic()
        with pytest.raises(serial.SerialTimeoutException):
            ser.write(b"x" * (4 << 20))  # nobody reads the device
        assert 0.25 <= time.monotonic() - t < LIMIT
        termios.tcflush(dev.master, termios.TCIFLUSH)
    with serial.Serial(dev.name, write_timeout=0) as ser:
        n = ser.write(b"y" * (4 << 20))  # what goes at once
        assert 0 < n < 4 << 20
    with serial.Serial(dev.name, write_timeout=LIMIT) as ser:
        termios.tcflush(dev.master, termios.TCIFLUSH)
        assert ser.write(b"fits") == 4
        assert dev.take(4) == b"fits"


def test_a_write_timeout_leaves_the_port_usable(dev):
    with comlink.serial.Serial(dev.name, write_timeout=0.2, timeout=LIMIT) as ser:
        with pytest.raises(comlink.serial.SerialTimeoutException):
            ser.write(b"x" * (4 << 20))
        termios.tcflush(dev.master, termios.TCIFLUSH)
        ser.reset_output_buffer()
        for _ in range(20):  # the deadline's timer never outlives its write
            assert ser.write(b"ok") == 2
        assert dev.take(40).endswith(b"okok")
        dev.feed(b"back")
        assert ser.read(4) == b"back"


# -- properties on the open port ------------------------------------------------


@pytest.mark.parametrize("impl", IMPLS)
def test_settings_apply_to_the_open_port_at_once(impl, dev):
    serial = module(impl)
    with serial.Serial(dev.name, 9600) as ser:
        cases = [("baudrate", 115200, lambda: dev.speed() == termios.B115200),
                 ("baudrate", 1200, lambda: dev.speed() == termios.B1200),
                 ("stopbits", serial.STOPBITS_TWO, lambda: dev.cflag() & termios.CSTOPB),
                 ("stopbits", serial.STOPBITS_ONE, lambda: not dev.cflag() & termios.CSTOPB),
                 ("rtscts", True, lambda: dev.cflag() & termios.CRTSCTS),
                 ("rtscts", False, lambda: not dev.cflag() & termios.CRTSCTS),
                 ("xonxoff", True, lambda: termios.tcgetattr(dev.master)[0] & termios.IXON),
                 ("xonxoff", False, lambda: not termios.tcgetattr(dev.master)[0] & termios.IXON)]
        for prop, value, holds in cases:
            setattr(ser, prop, value)
            assert getattr(ser, prop) == value
            assert holds(), (prop, value)
        ser.timeout = 0.1
        t = time.monotonic()
        assert ser.read(1) == b""
        assert time.monotonic() - t < LIMIT
        ser.port = dev.name  # the same port again: closed and opened
        assert ser.is_open and dev.speed() == termios.B1200


@pytest.mark.parametrize("impl", IMPLS)
def test_buffers_counts_and_lines_of_a_pty(impl, dev):
    serial = module(impl)
    with serial.Serial(dev.name, timeout=0.2) as ser:
        assert ser.in_waiting == 0 and ser.out_waiting == 0
        dev.feed(b"stale")
        deadline = time.monotonic() + LIMIT
        while not ser.in_waiting and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ser.in_waiting
        ser.reset_input_buffer()
        assert ser.read(5) == b""
        ser.reset_output_buffer()
        ser.write(b"out")
        ser.flush()
        assert dev.take(3) == b"out"
        # A pty has no modem lines: both say so rather than make them up.
        for prop in ("cts", "dsr", "ri", "cd"):
            with pytest.raises(OSError):
                getattr(ser, prop)
        with pytest.raises(OSError):
            ser.dtr = False
        assert ser.fileno() >= 0


def break_and_counts(serial, dev):
    with serial.Serial(dev.name, timeout=0.2) as ser:
        ser.send_break(0.05)
        ser.break_condition = True
        on = ser.break_condition
        ser.break_condition = False
        dev.feed(b"12345")
        deadline = time.monotonic() + LIMIT
        while ser.in_waiting < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        return on, ser.break_condition, ser.in_waiting, type(ser.out_waiting)


def test_break_and_exact_counts_as_pyserial():
    ch = comlink.Serial
    if not (hasattr(ch, "send_break") and hasattr(ch, "break_condition")):
        pytest.skip("this comlink.Serial has no send_break/break_condition yet")
    assert side_by_side(break_and_counts) == (True, False, 5, int)


# -- URLs against comlink bridge ------------------------------------------------


class Bridge:
    """`comlink bridge LISTENER serial:PTY` for one caller, on a free port."""

    def __init__(self, *endpoints, env=None):
        if not TOOL:
            pytest.skip("no comlink command given (COMLINK_TEST_TOOL)")
        self.proc = harness.start([TOOL, "bridge"] + list(endpoints), stdout=subprocess.DEVNULL,
                                  env=dict(os.environ, **(env or {})))
        self.port = harness.listening_port(self.proc)

    def close(self):
        harness.stop(self.proc)


def over_a_url(serial, dev, scheme):
    options = ",rfc2217" if scheme == "rfc2217" else ""
    bridge = Bridge("listen:127.0.0.1:0" + options, "serial:" + dev.name)
    out = []
    try:
        ser = serial.serial_for_url("%s://127.0.0.1:%d" % (scheme, bridge.port), 19200,
                                    timeout=LIMIT)
        with ser:
            data = bytes(range(256)) * 64  # IAC (0xFF) among the rest
            assert ser.write(data) == len(data)
            out.append(dev.take(len(data)) == data)
            dev.feed(data)
            out.append(ser.read(len(data)) == data)
            ser.timeout = 0.2
            out.append(ser.read(10))
            if scheme == "rfc2217":
                ser.baudrate = 57600
                ser.stopbits = serial.STOPBITS_TWO
                ser.rtscts = True
                out.append((dev.speed() == termios.B57600, bool(dev.cflag() & termios.CSTOPB),
                            bool(dev.cflag() & termios.CRTSCTS)))
            else:
                ser.baudrate = 57600  # kept, not sent
                out.append(ser.baudrate)
            if scheme == "socket":  # a pty's lines over rfc2217: see below, with the shim
                out.append([getattr(ser, p) for p in ("cts", "dsr", "ri", "cd")])
            ser.write(b"\xff\xfftail")
            out.append(dev.take(6))
    finally:
        bridge.close()
    return out


@pytest.mark.parametrize("scheme", ["socket", "rfc2217"])
def test_urls_through_comlink_bridge_as_with_pyserial(scheme):
    out = side_by_side(over_a_url, scheme)
    assert out[:3] == [True, True, b""]
    assert out[-1] == b"\xff\xfftail"


MODEM_SIGNALS = {"cts": termios.TIOCM_CTS, "dsr": termios.TIOCM_DSR, "ri": termios.TIOCM_RI,
                 "cd": termios.TIOCM_CAR}


def rfc2217_lines(serial, dev, tmp):
    modem = os.path.join(tmp, "modem")
    log = os.path.join(tmp, serial.__name__ + ".log")
    with open(modem, "w") as f:
        f.write(str(termios.TIOCM_CTS | termios.TIOCM_CAR))
    env = harness.preloaded(LINESHIM, LINESHIM_DEVICE=os.path.realpath(dev.name),
                            LINESHIM_LOG=log, LINESHIM_MODEM=modem)
    bridge = Bridge("listen:127.0.0.1:0,rfc2217", "serial:" + dev.name, env=env)
    try:
        ser = serial.serial_for_url("rfc2217://127.0.0.1:%d" % bridge.port, timeout=LIMIT)
        with ser:
            lines = [getattr(ser, p) for p in ("cts", "dsr", "ri", "cd")]
            ser.dtr = False
            ser.rts = False
            ser.break_condition = True
            ser.break_condition = False
            ser.bytesize = serial.SEVENBITS
            ser.parity = serial.PARITY_ODD
            ser.write(b"sync")
            assert dev.take(4) == b"sync"
        with open(log) as f:
            seen = f.read().splitlines()
    finally:
        bridge.close()
    cflag = [int(line.split()[1], 8) for line in seen if line.startswith("cflag ")][-1]
    return (lines, "dtr 0 rts 1" in seen, "dtr 0 rts 0" in seen, "break on" in seen,
            "break off" in seen, cflag & termios.CSIZE == termios.CS7,
            bool(cflag & termios.PARENB and cflag & termios.PARODD))


@pytest.mark.skipif(not LINESHIM, reason="no line shim given")
def test_rfc2217_lines_and_framing_reach_the_far_port_as_with_pyserial(tmp_path):
    out = side_by_side(rfc2217_lines, str(tmp_path))
    assert out == ([True, False, False, True], True, True, True, True, True, True)


def test_url_errors():
    with pytest.raises(comlink.serial.SerialException):
        comlink.serial.serial_for_url("socket://127.0.0.1")  # no port
    with pytest.raises(ValueError):
        comlink.serial.serial_for_url("nosuch://127.0.0.1:1")
    with pytest.raises(ValueError):
        comlink.serial.serial_for_url("rfc2217://127.0.0.1:1?no_such_option")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    for scheme in ("socket", "rfc2217"):
        with pytest.raises(comlink.serial.SerialException):
            comlink.serial.serial_for_url("%s://127.0.0.1:%d" % (scheme, port))
    ser = comlink.serial.serial_for_url("socket://127.0.0.1:%d" % port, do_not_open=True)
    assert not ser.is_open


def test_rfc2217_without_an_answer_is_an_error_in_bounded_time():
    # A server that takes the connection and never speaks telnet.
    with socket.create_server(("127.0.0.1", 0)) as server:
        port = server.getsockname()[1]
        t = time.monotonic()
        with pytest.raises(comlink.serial.SerialException):
            comlink.serial.serial_for_url("rfc2217://127.0.0.1:%d?timeout=0.5" % port)
        assert time.monotonic() - t < LIMIT


# -- list_ports -------------------------------------------------------------------


def test_list_ports_gives_pyserials_port_info():
    if not hasattr(comlink, "list_ports"):
        pytest.skip("this comlink has no list_ports() yet")
    from comlink.serial.tools import list_ports
    ports = list_ports.comports()
    for info in ports:
        device, description, hwid = info
        assert device == info.device and info.name
        for attr in ("vid", "pid", "serial_number", "manufacturer", "product", "location"):
            getattr(info, attr)
    assert sorted(ports) == sorted(ports, key=lambda p: p._key())
    if pyserial is not None:  # a port both list is described alike
        theirs = {p.device: p for p in pyserial.tools.list_ports.comports()}
        for p in ports:
            if p.device in theirs:
                q = theirs[p.device]
                assert (p.vid, p.pid, p.serial_number) == (q.vid, q.pid, q.serial_number)
