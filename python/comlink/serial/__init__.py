"""pyserial's interface over comlink: a program written for pyserial runs
with one changed import,

    import comlink.serial as serial

    with serial.Serial("/dev/ttyUSB0", 115200, timeout=1) as ser:
        ser.write(b"AT\\r")
        print(ser.readline())

Serial takes pyserial's constructor, properties and methods (timeouts with
pyserial's meaning, readline, iteration, settings that apply to an open
port at once, the modem lines); serial_for_url() also opens
socket://HOST:PORT (raw TCP) and rfc2217://HOST:PORT (telnet's COM-PORT
option, so that the far end's port takes the settings) through the
library's TCP channel. comlink.serial.tools.list_ports lists the ports.
"""
import io
import os
import sys
import threading
import time

import comlink
from comlink import _lib

# The pyserial interface level this module follows (programs test it).
VERSION = __version__ = "3.5"

PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, PARITY_SPACE = "N", "E", "O", "M", "S"
STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE, STOPBITS_TWO = (1, 1.5, 2)
FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS = (5, 6, 7, 8)
PARITY_NAMES = {PARITY_NONE: "None", PARITY_EVEN: "Even", PARITY_ODD: "Odd",
                PARITY_MARK: "Mark", PARITY_SPACE: "Space"}
XON, XOFF = b"\x11", b"\x13"
CR, LF = b"\r", b"\n"

__all__ = ["Serial", "serial_for_url", "SerialException", "SerialTimeoutException",
           "PortNotOpenError", "VERSION", "PARITY_NONE", "PARITY_EVEN", "PARITY_ODD",
           "PARITY_MARK", "PARITY_SPACE", "STOPBITS_ONE", "STOPBITS_ONE_POINT_FIVE",
           "STOPBITS_TWO", "FIVEBITS", "SIXBITS", "SEVENBITS", "EIGHTBITS", "PARITY_NAMES",
           "XON", "XOFF", "CR", "LF", "to_bytes", "iterbytes"]


class SerialException(IOError):
    """A port could not be opened or used."""


class SerialTimeoutException(SerialException):
    """A write did not finish within write_timeout."""


class PortNotOpenError(SerialException):
    """An operation that needs an open port on a closed one."""

    def __init__(self):
        super().__init__("Attempting to use a port that is not open")


class _BadSetting(SerialException, ValueError):
    # A setting the port refused: caught as pyserial's ValueError for a bad
    # value and as a SerialException alike.
    pass


writeTimeoutError = SerialTimeoutException("Write timeout")
portNotOpenError = PortNotOpenError()


def to_bytes(seq):
    """bytes of a bytes-like object; a str is refused, as pyserial does."""
    if isinstance(seq, bytes):
        return seq
    if isinstance(seq, (bytearray, memoryview)):
        return bytes(seq)
    if isinstance(seq, str):
        raise TypeError("unicode strings are not supported, please encode to bytes: %r" % (seq,))
    return bytes(bytearray(seq))


def iterbytes(b):
    """Each byte of b as a bytes object of length 1."""
    if isinstance(b, memoryview):
        b = b.tobytes()
    for i in range(len(b)):
        yield b[i:i + 1]


def _serial_error(e, what=None):
    """A comlink.Error as pyserial's exception for it."""
    text = e.strerror or str(e)
    if what:
        text = "%s: %s" % (what, text)
    cls = _BadSetting if getattr(e, "reason", None) == comlink.Reason.BAD_SETTING \
        else SerialException
    err = cls(e.errno, text) if e.errno else cls(text)
    err.reason = getattr(e, "reason", None)
    return err


def _seconds(value, what):
    if value is None:
        return None
    try:
        value + 1
    except TypeError:
        raise ValueError("Not a valid %s: %r" % (what, value))
    if value < 0:
        raise ValueError("Not a valid %s: %r" % (what, value))
    return value


_settings_keys = ("baudrate", "bytesize", "parity", "stopbits", "xonxoff", "dsrdtr", "rtscts",
                  "timeout", "write_timeout", "inter_byte_timeout")


class Serial(io.RawIOBase):
    """A serial port with pyserial's interface. Serial(port) opens at once;
    Serial() waits for .port and .open(). port is a device name or one of
    serial_for_url's URLs."""

    BAUDRATES = (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200,
                 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000,
                 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000)
    BYTESIZES = (FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS)
    PARITIES = (PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, PARITY_SPACE)
    STOPBITS = (STOPBITS_ONE, STOPBITS_ONE_POINT_FIVE, STOPBITS_TWO)

    def __init__(self, port=None, baudrate=9600, bytesize=EIGHTBITS, parity=PARITY_NONE,
                 stopbits=STOPBITS_ONE, timeout=None, xonxoff=False, rtscts=False,
                 write_timeout=None, dsrdtr=False, inter_byte_timeout=None, exclusive=None,
                 **kwargs):
        self.is_open = False
        self._line = None
        self._port = None
        self._baudrate = self._bytesize = self._parity = self._stopbits = None
        self._timeout = self._write_timeout = self._inter_byte_timeout = None
        self._xonxoff = self._rtscts = self._dsrdtr = False
        self._rts_state = self._dtr_state = True
        self._break_state = False
        self._exclusive = exclusive
        # The older names pyserial still takes.
        if "writeTimeout" in kwargs:
            write_timeout = kwargs.pop("writeTimeout")
        if "interCharTimeout" in kwargs:
            inter_byte_timeout = kwargs.pop("interCharTimeout")
        do_not_open = kwargs.pop("do_not_open", False)
        if kwargs:
            raise ValueError("unexpected keyword arguments: %r" % (kwargs,))
        self.baudrate = baudrate
        self.bytesize = bytesize
        self.parity = parity
        self.stopbits = stopbits
        self.timeout = timeout
        self.write_timeout = write_timeout
        self.inter_byte_timeout = inter_byte_timeout
        self.xonxoff = xonxoff
        self.rtscts = rtscts
        self.dsrdtr = dsrdtr
        self.port = port
        if port is not None and not do_not_open:
            self.open()

    # -- opening and closing ------------------------------------------------

    def open(self):
        if self._port is None:
            raise SerialException("Port must be configured before it can be used.")
        if self.is_open:
            raise SerialException("Port is already open.")
        self._line = _open_line(self._port, self)
        self.is_open = True
        try:
            self._line.start(self)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self._line is not None:
            line, self._line = self._line, None
            line.close()
        self.is_open = False

    def __enter__(self):
        if self._port is not None and not self.is_open:
            self.open()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _need(self):
        line = self._line
        if line is None:
            raise PortNotOpenError()
        return line

    def __repr__(self):
        return ("%s<id=0x%x, open=%s>(port=%r, baudrate=%r, bytesize=%r, parity=%r, "
                "stopbits=%r, timeout=%r, xonxoff=%r, rtscts=%r, dsrdtr=%r)"
                % (self.__class__.__name__, id(self), self.is_open, self.portstr,
                   self.baudrate, self.bytesize, self.parity, self.stopbits, self.timeout,
                   self.xonxoff, self.rtscts, self.dsrdtr))

    # -- io.RawIOBase -------------------------------------------------------

    def readable(self):
        return True

    def writable(self):
        return True

    def seekable(self):
        return False

    def fileno(self):
        fd = self._need().fileno()
        if fd is None:
            raise io.UnsupportedOperation("this port has no file descriptor")
        return fd

    def readinto(self, b):
        data = self.read(len(b))
        n = len(data)
        memoryview(b).cast("B")[:n] = data
        return n

    # -- settings -----------------------------------------------------------

    @property
    def port(self):
        return self._port

    @port.setter
    def port(self, port):
        if port is not None and not isinstance(port, str):
            port = os.fsdecode(port)
        was_open = self.is_open
        if was_open:
            self.close()
        self._port = port
        if was_open:
            self.open()

    @property
    def portstr(self):
        return self._port

    @property
    def name(self):
        return self._port

    def _apply(self):
        if self._line is not None:
            self._line.configure(self)

    @property
    def baudrate(self):
        return self._baudrate

    @baudrate.setter
    def baudrate(self, baudrate):
        try:
            b = int(baudrate)
        except TypeError:
            raise ValueError("Not a valid baudrate: %r" % (baudrate,))
        if b < 0:
            raise ValueError("Not a valid baudrate: %r" % (baudrate,))
        self._baudrate = b
        self._apply()

    @property
    def bytesize(self):
        return self._bytesize

    @bytesize.setter
    def bytesize(self, bytesize):
        if bytesize not in self.BYTESIZES:
            raise ValueError("Not a valid byte size: %r" % (bytesize,))
        self._bytesize = bytesize
        self._apply()

    @property
    def parity(self):
        return self._parity

    @parity.setter
    def parity(self, parity):
        if parity not in self.PARITIES:
            raise ValueError("Not a valid parity: %r" % (parity,))
        self._parity = parity
        self._apply()

    @property
    def stopbits(self):
        return self._stopbits

    @stopbits.setter
    def stopbits(self, stopbits):
        if stopbits not in self.STOPBITS:
            raise ValueError("Not a valid stop bit size: %r" % (stopbits,))
        self._stopbits = stopbits
        self._apply()

    @property
    def timeout(self):
        return self._timeout

    @timeout.setter
    def timeout(self, timeout):
        self._timeout = _seconds(timeout, "timeout")

    @property
    def write_timeout(self):
        return self._write_timeout

    @write_timeout.setter
    def write_timeout(self, timeout):
        self._write_timeout = _seconds(timeout, "timeout")

    @property
    def inter_byte_timeout(self):
        return self._inter_byte_timeout

    @inter_byte_timeout.setter
    def inter_byte_timeout(self, timeout):
        self._inter_byte_timeout = _seconds(timeout, "timeout")

    @property
    def xonxoff(self):
        return self._xonxoff

    @xonxoff.setter
    def xonxoff(self, on):
        self._xonxoff = bool(on)
        self._apply()

    @property
    def rtscts(self):
        return self._rtscts

    @rtscts.setter
    def rtscts(self, on):
        self._rtscts = bool(on)
        self._apply()

    @property
    def dsrdtr(self):
        return self._dsrdtr

    @dsrdtr.setter
    def dsrdtr(self, on):
        # Kept and reported; the lines follow dtr and rts as set.
        self._dsrdtr = bool(on)

    @property
    def exclusive(self):
        return self._exclusive

    @exclusive.setter
    def exclusive(self, value):
        self._exclusive = value

    def get_settings(self):
        return {key: getattr(self, "_" + key) for key in _settings_keys}

    def apply_settings(self, d):
        for key in _settings_keys:
            if key in d and d[key] != getattr(self, "_" + key):
                setattr(self, key, d[key])

    # -- reading ------------------------------------------------------------

    def read(self, size=1):
        """Up to size bytes. timeout None: waits until size bytes came; 0:
        what has come, at once; t: what came within t seconds in all, and
        inter_byte_timeout (when set) ends the read at a pause that long."""
        line = self._line
        if line is None:
            raise PortNotOpenError()
        if size is None or size < 0:
            size = 1
        if size == 0:
            return b""
        try:
            return self._read(line.recv, size)
        except comlink.Error as e:
            raise _serial_error(e, "read failed") from None

    def _read(self, recv, size):
        timeout = self._timeout
        if timeout == 0:
            return recv(size, 0)
        deadline = None if timeout is None else time.monotonic() + timeout
        data = recv(size, timeout)
        n = len(data)
        if n >= size or not data:
            return data
        parts = [data]
        gap = self._inter_byte_timeout
        while n < size:
            wait = None
            if deadline is not None:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    break
            if gap is not None and (wait is None or gap < wait):
                wait = gap
            data = recv(size - n, wait)
            if not data:
                break
            parts.append(data)
            n += len(data)
        return b"".join(parts)

    def read_until(self, expected=LF, size=None):
        """Bytes up to and with expected, or size bytes, or what came within
        timeout."""
        expected = to_bytes(expected)
        k = len(expected)
        line = bytearray()
        timeout = self._timeout
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            c = self.read(1)
            if not c:
                break
            line += c
            if k and line[-k:] == expected:
                break
            if size is not None and len(line) >= size:
                break
            if deadline is not None and time.monotonic() >= deadline:
                break
        return bytes(line)

    def readline(self, size=-1):
        return self.read_until(LF, None if size is None or size < 0 else size)

    def readlines(self, hint=-1):
        lines, total = [], 0
        for line in self:
            lines.append(line)
            total += len(line)
            if 0 < hint <= total:
                break
        return lines

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def iread_until(self, *args, **kwargs):
        while True:
            line = self.read_until(*args, **kwargs)
            if not line:
                break
            yield line

    @property
    def in_waiting(self):
        return self._need().in_waiting()

    def reset_input_buffer(self):
        self._need().reset_input()

    def read_all(self):
        return self.read(self.in_waiting)

    # -- writing ------------------------------------------------------------

    def write(self, data):
        """Sends data; returns its length. With write_timeout, raises
        SerialTimeoutException when it did not all go in time (0: sends what
        goes at once and returns how much)."""
        line = self._line
        if line is None:
            raise PortNotOpenError()
        if type(data) is not bytes:
            data = to_bytes(data)
        if self._write_timeout is None:
            try:
                return line.send(data)
            except comlink.Error as e:
                raise _serial_error(e, "write failed") from None
        return line.send_within(data, self._write_timeout)

    def flush(self):
        """Waits until what was written has gone out."""
        if self._line is not None:
            self._line.drain()

    @property
    def out_waiting(self):
        return self._need().out_waiting()

    def reset_output_buffer(self):
        self._need().reset_output()

    def set_input_flow_control(self, enable=True):
        """With xonxoff: sends XON (enable) or XOFF to the far end."""
        self._tcflow(enable, True)

    def set_output_flow_control(self, enable=True):
        """With xonxoff: resumes (enable) or suspends our output."""
        self._tcflow(enable, False)

    def _tcflow(self, enable, inbound):
        import termios
        fd = self.fileno()
        if inbound:
            termios.tcflow(fd, termios.TCION if enable else termios.TCIOFF)
        else:
            termios.tcflow(fd, termios.TCOON if enable else termios.TCOOFF)

    def nonblocking(self):
        """Nothing to do: the port's descriptor never blocks."""

    def cancel_read(self):
        if self._line is not None:
            self._line.cancel()

    cancel_write = cancel_read

    # -- the line -----------------------------------------------------------

    def send_break(self, duration=0.25):
        self._need().send_break(duration)

    @property
    def break_condition(self):
        return self._break_state

    @break_condition.setter
    def break_condition(self, on):
        self._break_state = bool(on)
        if self._line is not None:
            self._line.set_break(self._break_state)

    @property
    def rts(self):
        return self._rts_state

    @rts.setter
    def rts(self, on):
        self._rts_state = bool(on)
        if self._line is not None:
            self._line.set_rts(self._rts_state)

    @property
    def dtr(self):
        return self._dtr_state

    @dtr.setter
    def dtr(self, on):
        self._dtr_state = bool(on)
        if self._line is not None:
            self._line.set_dtr(self._dtr_state)

    @property
    def cts(self):
        return self._need().modem("cts")

    @property
    def dsr(self):
        return self._need().modem("dsr")

    @property
    def ri(self):
        return self._need().modem("ri")

    @property
    def cd(self):
        return self._need().modem("cd")

    # -- pyserial's older names ---------------------------------------------

    def isOpen(self):
        return self.is_open

    def inWaiting(self):
        return self.in_waiting

    def flushInput(self):
        self.reset_input_buffer()

    def flushOutput(self):
        self.reset_output_buffer()

    def sendBreak(self, duration=0.25):
        self.send_break(duration)

    def setBreak(self, value=1):
        self.break_condition = value

    def setRTS(self, value=1):
        self.rts = value

    def setDTR(self, value=1):
        self.dtr = value

    def getCTS(self):
        return self.cts

    def getDSR(self):
        return self.dsr

    def getRI(self):
        return self.ri

    def getCD(self):
        return self.cd

    def setPort(self, port):
        self.port = port

    def getSettingsDict(self):
        return self.get_settings()

    def applySettingsDict(self, d):
        self.apply_settings(d)

    @property
    def writeTimeout(self):
        return self.write_timeout

    @writeTimeout.setter
    def writeTimeout(self, timeout):
        self.write_timeout = timeout

    @property
    def interCharTimeout(self):
        return self.inter_byte_timeout

    @interCharTimeout.setter
    def interCharTimeout(self, timeout):
        self.inter_byte_timeout = timeout


# What pyserial's platform classes derive from, for isinstance tests.
SerialBase = Serial


def serial_for_url(url, *args, **kwargs):
    """A Serial for url: a device name, socket://HOST:PORT,
    rfc2217://HOST:PORT[?ign_set_control&poll_modem&timeout=SECONDS] or
    loop:// (what is written is read back).
    do_not_open=True gives it closed."""
    return Serial(url, *args, **kwargs)


# -- what a Serial's line is made of -----------------------------------------

_lib.comlink_serial_get_port_handle.restype = comlink._P
_lib.comlink_serial_get_port_handle.argtypes = [comlink._P]


class _Line:
    """One open channel under a Serial: the data path and what the line
    offers. A subclass says how settings and modem lines reach the far end."""

    def __init__(self, channel):
        self.ch = channel
        # Bound once: these run on every read and write. A channel's own
        # read and write are recv and send (Serial turns their errors into
        # pyserial's).
        if type(self).send is _Line.send:
            self.send = channel.write
        if type(self).recv is _Line.recv:
            self.recv = channel.read

    def recv(self, size, timeout):
        # What has come, waiting at most timeout (None: no limit) for the
        # first of it: b"" only when timeout passed with nothing.
        return self.ch.read(size, timeout)

    def send(self, data):
        return self.ch.write(data)

    def send_within(self, data, timeout):
        """Sends data; raises SerialTimeoutException unless all of it went
        within timeout seconds."""
        ch = self.ch
        # The send blocks in bounded passes that read Abort: a timer raises it
        # at the deadline. The lock makes the timer's raise and the clearing
        # afterwards happen in that order, so a late timer cannot leave it set.
        lock = threading.Lock()
        state = {"done": False, "fired": False}

        def expire():
            with lock:
                if not state["done"]:
                    state["fired"] = True
                    ch.abort(True)
        timer = threading.Timer(timeout, expire)
        timer.daemon = True
        timer.start()
        try:
            n = ch.write(data)
        except comlink.Error as e:
            with lock:
                state["done"] = True
                fired = state["fired"]
            timer.cancel()
            if fired:
                ch.abort(False)
                raise SerialTimeoutException("Write timeout") from None
            raise _serial_error(e, "write failed") from None
        with lock:
            state["done"] = True
            fired = state["fired"]
        timer.cancel()
        if fired:
            ch.abort(False)
        return n

    def in_waiting(self):
        return int(self.ch.in_waiting)

    def out_waiting(self):
        ow = getattr(self.ch, "out_waiting", None)
        return int(ow) if ow is not None else 0

    def reset_input(self):
        _lib.comlink_clear_inbound(self.ch._live())

    def reset_output(self):
        _lib.comlink_clear_outbound(self.ch._live())

    def drain(self):
        drain = getattr(self.ch, "drain", None)
        if drain is not None:
            drain()
        else:
            self.ch.flush()

    def cancel(self):
        self.ch.abort(True)

    def fileno(self):
        return None

    def close(self):
        self.ch.close()


class _DeviceLine(_Line):
    """A local port through comlink.Serial."""

    def __init__(self, name, ser):
        try:
            port = comlink.Serial(name, baud=ser.baudrate, data_bits=ser.bytesize,
                                  parity=ser.parity, stop_bits=_stop(ser.stopbits),
                                  flow=_flow(ser))
        except comlink.Error as e:
            raise _serial_error(e, "could not open port %s" % name) from None
        super().__init__(port)

    def start(self, ser):
        # As pyserial: the lines are set where the port has them; a pty has none.
        for fn, on in ((self.ch.set_dtr, ser.dtr), (self.ch.set_rts, ser.rts)):
            try:
                fn(on)
            except comlink.Error as e:
                if e.reason != comlink.Reason.NOT_A_PORT:
                    raise _serial_error(e) from None

    def configure(self, ser):
        try:
            self.ch.configure(ser.baudrate, ser.bytesize, ser.parity, _stop(ser.stopbits))
            self.ch.set_flow(_flow(ser))
        except comlink.Error as e:
            raise _serial_error(e, "could not configure port") from None

    def _call(self, fn, *args):
        try:
            return fn(*args)
        except comlink.Error as e:
            raise _serial_error(e) from None

    def set_dtr(self, on):
        self._call(self.ch.set_dtr, on)

    def set_rts(self, on):
        self._call(self.ch.set_rts, on)

    def modem(self, which):
        return self._call(self.ch.modem_lines)["dcd" if which == "cd" else which]

    def set_break(self, on):
        _needs(self.ch, "break_condition")
        try:
            self.ch.break_condition = on
        except comlink.Error as e:
            raise _serial_error(e) from None

    def send_break(self, duration):
        _needs(self.ch, "send_break")
        self._call(self.ch.send_break, duration)

    def drain(self):
        try:
            super().drain()
        except comlink.Error as e:
            raise _serial_error(e) from None

    def send_within(self, data, timeout):
        fd = self.fileno()
        if timeout == 0 and fd is not None and sys.platform != "win32":
            # What the driver takes at once; the port's descriptor never blocks.
            self.ch.flush()
            try:
                return os.write(fd, data)
            except BlockingIOError:
                return 0
            except OSError as e:
                raise SerialException(e.errno, "write failed: %s" % e.strerror) from None
        return super().send_within(data, timeout)

    def fileno(self):
        h = _lib.comlink_serial_get_port_handle(self.ch._h)
        if h is None or sys.platform == "win32" or h == comlink.ctypes.c_void_p(-1).value:
            return None
        return h


def _needs(ch, what):
    if not hasattr(type(ch), what) and not hasattr(ch, what):
        raise SerialException("this comlink has no %s on a serial port" % what)


def _stop(stopbits):
    # POSIX has no 1.5 stop bits: two, as termios does it.
    return 1 if stopbits == STOPBITS_ONE else 2


def _flow(ser):
    if ser.rtscts and ser.xonxoff:
        raise ValueError("rtscts and xonxoff together are not supported")
    if ser.rtscts:
        return comlink.Flow.RTSCTS
    return comlink.Flow.XONXOFF if ser.xonxoff else comlink.Flow.NONE


class _SocketLine(_Line):
    """socket://HOST:PORT: raw TCP; settings are kept and not sent, the
    modem lines read as a cable with every line on but RI."""

    def __init__(self, host, port, timeout):
        try:
            ch = comlink.TCP.connect(host, port, timeout=timeout)
        except comlink.Error as e:
            raise _serial_error(e, "Could not open port socket://%s:%d" % (host, port)) from None
        super().__init__(ch)

    def start(self, ser):
        pass

    def configure(self, ser):
        pass

    def set_dtr(self, on):
        pass

    set_rts = set_break = set_dtr

    def send_break(self, duration):
        pass

    def modem(self, which):
        return which != "ri"

    def reset_output(self):
        pass

    def drain(self):
        pass


class _LoopLine:
    """loop://: what is written is read back, as pyserial's loop:// gives it
    to tests; CTS follows RTS and DSR follows DTR, CD is on."""

    def __init__(self, options):
        for key in options:
            if key != "logging":
                raise ValueError("unknown option: %r" % (key,))
        self._data = bytearray()
        self._cond = threading.Condition()
        self._rts = self._dtr = True
        self._open = True

    def start(self, ser):
        self._rts, self._dtr = ser.rts, ser.dtr

    def configure(self, ser):
        pass

    def recv(self, size, timeout):
        with self._cond:
            if not self._cond.wait_for(lambda: self._data or not self._open, timeout):
                return b""
            if not self._open:
                raise SerialException("read failed: the port was closed")
            out = bytes(self._data[:size])
            del self._data[:size]
            return out

    def send(self, data):
        with self._cond:
            self._data += data
            self._cond.notify_all()
        return len(data)

    def send_within(self, data, timeout):
        return self.send(data)

    def in_waiting(self):
        with self._cond:
            return len(self._data)

    def out_waiting(self):
        return 0

    def reset_input(self):
        with self._cond:
            self._data.clear()

    def reset_output(self):
        pass

    def drain(self):
        pass

    def cancel(self):
        pass

    def fileno(self):
        return None

    def set_dtr(self, on):
        self._dtr = on

    def set_rts(self, on):
        self._rts = on

    def set_break(self, on):
        pass

    def send_break(self, duration):
        time.sleep(duration)

    def modem(self, which):
        return {"cts": self._rts, "dsr": self._dtr, "ri": False, "cd": True}[which]

    def close(self):
        with self._cond:
            self._open = False
            self._cond.notify_all()


def _split_url(url, scheme):
    rest = url[len(scheme) + 3:]
    rest, _, query = rest.partition("?")
    rest = rest.rstrip("/")
    host, sep, port = rest.rpartition(":")
    if not sep or not port.isdigit() or not host:
        raise SerialException("expected a string in the form \"%s://<host>:<port>[?...]\": %r"
                              % (scheme, url))
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    port = int(port)
    if not 0 < port < 65536:
        raise ValueError("port not in range 0...65535")
    return host, port, _options(query)


def _options(query):
    options = {}
    for item in filter(None, query.split("&")):
        key, _, value = item.partition("=")
        options[key] = value
    return options


def _open_line(port, ser):
    scheme, sep, _ = port.partition("://")
    if not sep or "/" in scheme or len(scheme) < 2:
        return _DeviceLine(port, ser)
    scheme = scheme.lower()
    if scheme == "socket":
        host, tcp_port, options = _split_url(port, scheme)
        for key in options:
            if key != "logging":
                raise ValueError("unknown option: %r" % (key,))
        return _SocketLine(host, tcp_port, 5.0)
    if scheme == "loop":
        return _LoopLine(_options(port.partition("?")[2]))
    if scheme == "rfc2217":
        from comlink.serial import rfc2217
        host, tcp_port, options = _split_url(port, scheme)
        return rfc2217.Line(host, tcp_port, options)
    raise ValueError("invalid URL, protocol %r not known" % (scheme,))
