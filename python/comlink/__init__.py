"""comlink for Python: one byte stream over a serial port, a TCP connection,
a pair of pipes or the console, through the comlink C interface
(libcomlink_c) with ctypes, so that nothing needs a compiler.

    import comlink
    with comlink.Serial("/dev/ttyUSB0", baud=115200) as port:
        port.write(b"AT\\r")
        print(port.read(100, timeout=1.0))

    with comlink.TCP.connect("example.org", 23, timeout=5) as conn:
        conn.write(b"hello\\r\\n")

Every failure raises comlink.Error, an OSError whose .reason is one of the
comlink.Reason values (the C interface's comlink_last_error) and whose
.errno is the platform's own code beside it. The library is found by
COMLINK_C_LIBRARY (a path), else by its name on the system's library path.
"""
import ctypes
import ctypes.util
import enum
import os
import sys
import time

__all__ = ["Error", "Reason", "Flow", "Channel", "Serial", "TCP", "TCPServer", "Pipe",
           "Console", "version", "list_ports", "PortInfo", "wait"]


class Reason(enum.IntEnum):
    """Why a call failed: the numbers of comlink_c.h's comlink_error."""
    OK = 0
    NOT_FOUND = 1
    BUSY = 2
    ACCESS_DENIED = 3
    REFUSED = 4
    RESET = 5
    TIMED_OUT = 6
    UNREACHABLE = 7
    NAME_NOT_FOUND = 8
    BAD_SETTING = 9
    NAME_TOO_LONG = 10
    NOT_OPEN = 11
    ABORTED = 12
    ENDED = 13
    ADDRESS_IN_USE = 14
    NOT_A_PORT = 15
    NO_MEMORY = 16
    BAD_ARGUMENT = 17
    FAILED = 99


class Flow(enum.IntEnum):
    NONE = 0
    RTSCTS = 1
    XONXOFF = 2


def _library_names(platform=sys.platform, here=None):
    """Where the library is looked for, in order: COMLINK_C_LIBRARY, then
    beside this file (the Windows .zip puts the DLLs there; a full path also
    makes Windows find comlink.dll in that folder), then the system's search."""
    path = os.environ.get("COMLINK_C_LIBRARY")
    if path:
        return [path]
    here = here or os.path.dirname(os.path.abspath(__file__))
    if platform == "win32":
        own, system = "comlink_c.dll", ["comlink_c.dll"]
    else:
        own = "libcomlink_c.so.0"
        system = [own, ctypes.util.find_library("comlink_c")]
    beside = os.path.join(here, own)
    return ([beside] if os.path.exists(beside) else []) + system


def _load():
    names = _library_names()
    if sys.platform == "win32":
        loader = ctypes.WinDLL  # __stdcall on 32-bit Windows; the one convention on 64-bit
    else:
        loader = ctypes.CDLL
    errors = []
    for name in names:
        if not name:
            continue
        try:
            return loader(name)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("comlink: cannot load the C interface library (set COMLINK_C_LIBRARY): "
                      + "; ".join(errors or ["libcomlink_c not found"]))


_lib = _load()
_P, _U8, _U16, _U32 = ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_ushort, ctypes.c_uint
_SZ, _CP = ctypes.c_size_t, ctypes.c_char_p
for _name, _res, _args in [
    ("comlink_last_error", ctypes.c_int, [_P]),
    ("comlink_last_os_error", ctypes.c_long, [_P]),
    ("comlink_error_text", _CP, [ctypes.c_int]),
    ("comlink_version", _CP, []),
    ("comlink_destroy", None, [_P]),
    ("comlink_bytes_ready", _U16, [_P]),
    ("comlink_carrier", _U16, [_P]),
    ("comlink_clear_inbound", None, [_P]),
    ("comlink_clear_outbound", None, [_P]),
    ("comlink_unbuffer_bytes", None, [_P]),
    ("comlink_set_abort", None, [_P, _U16]),
    ("comlink_get_abort", _U16, [_P]),
    ("comlink_send", _SZ, [_P, _CP, _SZ]),
    ("comlink_read", _SZ, [_P, ctypes.c_void_p, _SZ]),
    ("comlink_wait_input", _U16, [_P, _U32]),
    ("comlink_serial_create", _P, []),
    ("comlink_serial_com", _P, [_P]),
    ("comlink_serial_initialize", _U16, [_P]),
    ("comlink_serial_set_port_name", _U16, [_P, _CP]),
    ("comlink_serial_get_port_name", _CP, [_P]),
    ("comlink_serial_set_parameters", _U16, [_P, _U32, _U16, _U8, _U16]),
    ("comlink_serial_set_baud", _U16, [_P, _U32]),
    ("comlink_serial_set_data_bits", _U16, [_P, _U16]),
    ("comlink_serial_set_parity", _U16, [_P, _U8]),
    ("comlink_serial_set_stop_bits", _U16, [_P, _U16]),
    ("comlink_serial_set_flow", _U16, [_P, ctypes.c_int]),
    ("comlink_serial_set_dtr", _U16, [_P, _U16]),
    ("comlink_serial_set_rts", _U16, [_P, _U16]),
    ("comlink_serial_modem_lines", _U16, [_P, ctypes.POINTER(_U32)]),
    ("comlink_tcpip_create", _P, []),
    ("comlink_tcpip_com", _P, [_P]),
    ("comlink_tcpip_initialize", _U16, [_P, _U16, _U16]),
    ("comlink_tcpip_connect", _U16, [_P, _CP, _U16, _U32]),
    ("comlink_tcpip_listen", _U16, [_P, _CP, _U16]),
    ("comlink_tcpip_bound_port", _U16, [_P]),
    ("comlink_tcpip_wait_client", _U16, [_P]),
    ("comlink_tcpip_get_data_socket", _U32, [_P]),
    ("comlink_tcpip_set_data_socket", None, [_P, _U32]),
    ("comlink_tcpip_peer_text", _U16, [_P, _CP, _SZ]),
    ("comlink_tcpip_local_text", _U16, [_P, _CP, _SZ]),
    ("comlink_pipe_create", _P, []),
    ("comlink_pipe_com", _P, [_P]),
    ("comlink_pipe_initialize", _U16, [_P]),
    ("comlink_pipe_connect_server", _U16, [_P, _P, _P]),
    ("comlink_pipe_get_peer_read_handle", _P, [_P]),
    ("comlink_pipe_get_peer_write_handle", _P, [_P]),
    ("comlink_pipe_set_peer_read_handle", None, [_P, _P]),
    ("comlink_pipe_set_peer_write_handle", None, [_P, _P]),
    ("comlink_stdio_create", _P, []),
    ("comlink_stdio_com", _P, [_P]),
    ("comlink_stdio_initialize", _U16, [_P]),
    ("comlink_wait", ctypes.c_int, [ctypes.POINTER(_P), _SZ, ctypes.POINTER(_U8), ctypes.c_long]),
    ("comlink_drain", _U16, [_P, _U32]),
    ("comlink_output_waiting", ctypes.c_long, [_P]),
    ("comlink_input_waiting", ctypes.c_long, [_P]),
    ("comlink_serial_break", _U16, [_P, _U32]),
    ("comlink_serial_set_break", _U16, [_P, _U16]),
]:
    _f = getattr(_lib, _name)
    _f.restype, _f.argtypes = _res, _args
_send = _lib.comlink_send



class _Port(ctypes.Structure):
    _fields_ = [("name", _CP), ("by_id", _CP), ("description", _CP), ("manufacturer", _CP),
                ("product", _CP), ("serial_number", _CP), ("usb_vid", ctypes.c_int),
                ("usb_pid", ctypes.c_int)]


_lib.comlink_ports.restype = ctypes.c_int
_lib.comlink_ports.argtypes = [ctypes.POINTER(ctypes.POINTER(_Port))]
_lib.comlink_ports_free.restype = None
_lib.comlink_ports_free.argtypes = [ctypes.POINTER(_Port)]

# A pass of a wait that no timeout bounds: Abort and a lost line still end it.
_FOREVER_MS = 1000


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.comlink_version().decode()


class PortInfo:
    """One serial port of the machine, with pyserial's ListPortInfo names:
    device (what Serial opens), name (its last component), description,
    hwid, vid and pid (None when not USB), serial_number, manufacturer and
    product (None when unknown), and by_id, the stable
    /dev/serial/by-id/ name (None when there is none)."""

    def __init__(self, port):
        def text(b):
            return b.decode("utf-8", "replace") if b else None
        self.device = text(port.name) or ""
        self.name = self.device.replace("\\", "/").rsplit("/", 1)[-1]
        self.description = text(port.description) or "n/a"
        self.manufacturer = text(port.manufacturer)
        self.product = text(port.product)
        self.serial_number = text(port.serial_number)
        self.by_id = text(port.by_id)
        self.vid = port.usb_vid if port.usb_vid >= 0 else None
        self.pid = port.usb_pid if port.usb_pid >= 0 else None
        if self.vid is not None and self.pid is not None:
            self.hwid = "USB VID:PID=%04X:%04X" % (self.vid, self.pid)
            if self.serial_number:
                self.hwid += " SER=" + self.serial_number
        else:
            self.hwid = "n/a"

    def __repr__(self):
        return "PortInfo(%r, %r, %r)" % (self.device, self.description, self.hwid)

    def __getitem__(self, index):
        # The older form of such lists: (device, description, hwid) tuples.
        return (self.device, self.description, self.hwid)[index]

    def __len__(self):
        return 3

    def __str__(self):
        return "%s - %s" % (self.device, self.description)


def list_ports():
    """The machine's serial ports (PortInfo), sorted by device name. Raises
    Error when the platform's list cannot be read."""
    head = ctypes.POINTER(_Port)()
    n = _lib.comlink_ports(ctypes.byref(head))
    if n < 0:
        raise Error(Reason.FAILED, 0, "list of ports")
    try:
        return [PortInfo(head[i]) for i in range(n)]
    finally:
        _lib.comlink_ports_free(head)


def wait(channels, timeout=None):
    """The channels (a list of them, any kinds) that can be read now, after
    waiting at most timeout seconds (None: no limit; 0: only looks) for the
    first. [] when the time is out; Error when one is closed, lost or
    aborted."""
    channels = list(channels)
    if not channels:
        return []
    handles = (_P * len(channels))(*[c._live() for c in channels])
    ready = (_U8 * len(channels))()
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        # No limit is a series of bounded passes, so that the call stays
        # interruptible from Python.
        left = _FOREVER_MS if deadline is None else \
            max(0, int((deadline - time.monotonic()) * 1000))
        n = _lib.comlink_wait(handles, len(channels), ready, min(left, 0x7FFFFFFF))
        if n > 0:
            return [c for c, r in zip(channels, ready) if r]
        if n < 0:  # ready marks the channel that failed
            for c, r in zip(channels, ready):
                if r:
                    c._fail("wait")
            raise Error(Reason.BAD_ARGUMENT, 0, "wait")
        if deadline is not None and time.monotonic() >= deadline:
            return []


class Error(OSError):
    """A call failed: .reason (a Reason) says why, .errno the platform's code."""

    def __init__(self, reason, os_error=0, what=""):
        try:
            reason = Reason(reason)
        except ValueError:
            reason = Reason.FAILED
        text = _lib.comlink_error_text(int(reason)).decode()
        super().__init__(os_error, "%s%s" % (what + ": " if what else "", text))
        self.reason = reason


class Channel:
    """What every transport shares. Use it as a context manager, or call
    close() when done. read() and write() move bytes; one thread may read
    while another writes; abort() may be called from any thread."""

    _com = None
    _buf = None

    def _fail(self, what):
        c = self._com
        raise Error(_lib.comlink_last_error(c), _lib.comlink_last_os_error(c), what)

    def _check(self, ok, what):
        if not ok:
            self._fail(what)

    @property
    def closed(self):
        return self._com is None

    def _live(self):
        if self._com is None:
            raise Error(Reason.NOT_OPEN, 0, "closed")
        return self._com

    def write(self, data):
        """Sends all of data; returns its length. Raises Error (with what
        went in .sent) when the line went or abort() was called part way."""
        c = self._com
        if c is None:
            raise Error(Reason.NOT_OPEN, 0, "closed")
        if type(data) is not bytes:  # bytes go as they are, without a copy
            data = bytes(data)
        size = len(data)
        n = _send(c, data, size)
        if n != size:
            e = Error(_lib.comlink_last_error(c), _lib.comlink_last_os_error(c), "write")
            e.sent = n
            raise e
        return n

    def wait(self, timeout=None):
        """True once input waits, False when timeout (seconds; None: no
        limit) passed. Raises Error when the line is lost or aborted."""
        c = self._live()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = _FOREVER_MS if deadline is None else \
                max(0, int((deadline - time.monotonic()) * 1000))
            if _lib.comlink_wait_input(c, min(left, 0x7FFFFFFF)):
                return True
            why = _lib.comlink_last_error(c)
            if why != Reason.TIMED_OUT:
                raise Error(why, _lib.comlink_last_os_error(c), "read")
            if deadline is not None and time.monotonic() >= deadline:
                return False

    def read(self, size=65536, timeout=None):
        """Up to size bytes: what has arrived, after waiting at most timeout
        seconds (None: until some arrive; 0: no wait) for the first of them.
        b"" when none came in time; Error when the line is lost."""
        c = self._com
        if c is None:
            raise Error(Reason.NOT_OPEN, 0, "closed")
        if size <= 0:
            return b""
        buf = self._buffer()
        want = min(size, len(buf))
        # What has come is taken at once; only when nothing has is there a wait.
        n = _lib.comlink_read(c, buf, want)
        if n == 0:
            if not self.wait(timeout):
                return b""
            n = _lib.comlink_read(c, buf, want)
        if n < want or n == size:
            return ctypes.string_at(buf, n)
        # The buffer filled and more was asked for: whatever else has come
        # too, without waiting. Memory follows what arrived, never size.
        parts = [ctypes.string_at(buf, n)]
        while n < size:
            k = _lib.comlink_read(c, buf, min(size - n, len(buf)))
            if k == 0:
                break
            parts.append(ctypes.string_at(buf, k))
            n += k
        return b"".join(parts)

    def read_exactly(self, size, timeout=None):
        """size bytes, waiting at most timeout seconds in all; Error
        (TIMED_OUT, with what came in .partial) when they do not come."""
        out = bytearray()
        deadline = None if timeout is None else time.monotonic() + timeout
        while len(out) < size:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            got = self.read(size - len(out), left)
            if not got and deadline is not None and time.monotonic() >= deadline:
                e = Error(Reason.TIMED_OUT, 0, "read")
                e.partial = bytes(out)
                raise e
            out += got
        return bytes(out)

    _BUF_SIZE = 65536

    def _buffer(self):
        # One buffer of a fixed size for the channel's reads.
        b = self._buf
        if b is None:
            b = self._buf = ctypes.create_string_buffer(self._BUF_SIZE)
        return b

    @property
    def in_waiting(self):
        """How many bytes a read would give at once, 0 when none: what the
        channel read ahead and what the system holds for it, so that
        read(in_waiting) takes them all (the console counts 1 while a key
        waits). An int, so truth tests work as before."""
        c = self._live()
        n = _lib.comlink_input_waiting(c)
        if n < 0:
            self._fail("in_waiting")
        return n

    @property
    def carrier(self):
        return bool(_lib.comlink_carrier(self._live()))

    def flush(self):
        """Sends what buffered writes queued."""
        _lib.comlink_unbuffer_bytes(self._live())

    def abort(self, on=True):
        """Ends a wait in another thread (and every later one until
        abort(False))."""
        _lib.comlink_set_abort(self._live(), 1 if on else 0)

    def close(self):
        if self._com is not None:
            _lib.comlink_destroy(self._com)
            self._com = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


_PARITY = {"N": b"N", "E": b"E", "O": b"O", "M": b"M", "S": b"S"}


class Serial(Channel):
    """A serial port, opened at once: Serial("/dev/ttyUSB0", baud=115200,
    data_bits=8, parity="N", stop_bits=1, flow=Flow.NONE). A name of any
    length (a /dev/serial/by-id/... link) is taken."""

    def __init__(self, port, baud=19200, data_bits=8, parity="N", stop_bits=1, flow=Flow.NONE):
        self._h = _lib.comlink_serial_create()
        if not self._h:
            raise Error(Reason.NO_MEMORY)
        self._com = _lib.comlink_serial_com(self._h)
        try:
            self._check(_lib.comlink_serial_set_port_name(self._h, os.fsencode(port)), port)
            self._settings(baud, data_bits, parity, stop_bits)
            self._check(_lib.comlink_serial_initialize(self._h), port)
            self._check(_lib.comlink_serial_set_flow(self._h, int(Flow(flow))), "flow")
        except BaseException:
            self.close()
            raise
        self.port = port

    def _settings(self, baud, data_bits, parity, stop_bits):
        p = _PARITY.get(str(parity).upper()[:1])
        if p is None:
            raise Error(Reason.BAD_SETTING, 0, "parity %r" % (parity,))
        self._check(_lib.comlink_serial_set_baud(self._h, baud), "baud %r" % (baud,))
        self._check(_lib.comlink_serial_set_data_bits(self._h, data_bits), "data bits")
        self._check(_lib.comlink_serial_set_parity(self._h, p[0]), "parity")
        self._check(_lib.comlink_serial_set_stop_bits(self._h, stop_bits), "stop bits")

    def configure(self, baud, data_bits=8, parity="N", stop_bits=1):
        """New line settings for the open port."""
        p = _PARITY.get(str(parity).upper()[:1])
        if p is None:
            raise Error(Reason.BAD_SETTING, 0, "parity %r" % (parity,))
        self._check(_lib.comlink_serial_set_parameters(self._h, baud, data_bits, p[0], stop_bits),
                    "line settings")

    def set_flow(self, flow):
        self._check(_lib.comlink_serial_set_flow(self._h, int(Flow(flow))), "flow")

    def set_dtr(self, on):
        self._check(_lib.comlink_serial_set_dtr(self._h, 1 if on else 0), "DTR")

    def set_rts(self, on):
        self._check(_lib.comlink_serial_set_rts(self._h, 1 if on else 0), "RTS")

    def send_break(self, duration=0.25):
        """Holds the line at space for duration seconds, then idle again."""
        ms = max(0, int(round(duration * 1000)))
        self._live()
        self._check(_lib.comlink_serial_break(self._h, min(ms, 0xFFFFFFFF)), "break")

    _break = False

    @property
    def break_condition(self):
        """The break condition as last set (False after opening); set it
        True or False to turn it on or off."""
        return self._break

    @break_condition.setter
    def break_condition(self, on):
        self._live()
        self._check(_lib.comlink_serial_set_break(self._h, 1 if on else 0), "break")
        self._break = bool(on)

    def drain(self, timeout=None):
        """Waits until every byte written has left the port (what buffered
        writes queued is sent first): True, or False when timeout seconds
        (None: no limit) passed first. Error when the line is lost or
        aborted."""
        c = self._live()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = _FOREVER_MS if deadline is None else \
                max(0, int((deadline - time.monotonic()) * 1000))
            if _lib.comlink_drain(c, min(left, 0x7FFFFFFF)):
                return True
            why = _lib.comlink_last_error(c)
            if why != Reason.TIMED_OUT:
                raise Error(why, _lib.comlink_last_os_error(c), "drain")
            if deadline is not None and time.monotonic() >= deadline:
                return False

    @property
    def out_waiting(self):
        """How many bytes written have not left the port yet: the queue of
        buffered writes and what the port's own buffer holds."""
        c = self._live()
        n = _lib.comlink_output_waiting(c)
        if n < 0:
            self._fail("out_waiting")
        return n

    def modem_lines(self):
        """The modem lines as a dict: cts, dsr, ri, dcd."""
        bits = _U32()
        self._check(_lib.comlink_serial_modem_lines(self._h, ctypes.byref(bits)), "modem lines")
        v = bits.value
        return {"cts": bool(v & 1), "dsr": bool(v & 2), "ri": bool(v & 4), "dcd": bool(v & 8)}


class TCP(Channel):
    """One TCP connection. TCP.connect(host, port, timeout=None) makes one;
    TCPServer(...).accept() takes one."""

    def __init__(self, _handle):
        self._h = _handle
        self._com = _lib.comlink_tcpip_com(_handle)

    @classmethod
    def connect(cls, host, port, timeout=None):
        """A connection to host (a name, IPv4 or IPv6) within timeout
        seconds (None: no limit)."""
        h = _lib.comlink_tcpip_create()
        if not h:
            raise Error(Reason.NO_MEMORY)
        conn = cls(h)
        ms = 0 if timeout is None else max(1, int(timeout * 1000))
        if not _lib.comlink_tcpip_connect(h, host.encode(), port, ms):
            try:
                conn._fail("%s:%d" % (host, port))
            finally:
                conn.close()
        return conn

    def _text(self, fn):
        buf = ctypes.create_string_buffer(64)
        self._check(fn(self._h, buf, len(buf)), "address")
        return buf.value.decode()

    @property
    def peer(self):
        """The far end, "ADDRESS:PORT" ("[V6]:PORT")."""
        return self._text(_lib.comlink_tcpip_peer_text)

    @property
    def local(self):
        return self._text(_lib.comlink_tcpip_local_text)


class TCPServer:
    """A listener on address (None: every IPv4 interface; "::": both
    families) and port (0: a free one, in .port); accept() gives a TCP."""

    def __init__(self, address=None, port=0):
        self._h = _lib.comlink_tcpip_create()
        if not self._h:
            raise Error(Reason.NO_MEMORY)
        com = _lib.comlink_tcpip_com(self._h)
        if not _lib.comlink_tcpip_listen(self._h, address.encode() if address else None, port):
            e = Error(_lib.comlink_last_error(com), _lib.comlink_last_os_error(com), "listen")
            _lib.comlink_destroy(com)
            self._h = None
            raise e
        self.port = _lib.comlink_tcpip_bound_port(self._h)

    def accept(self, timeout=None):
        """The next caller as a TCP, or None when none came in timeout seconds."""
        if self._h is None:
            raise Error(Reason.NOT_OPEN, 0, "closed")
        deadline = None if timeout is None else time.monotonic() + timeout
        while not _lib.comlink_tcpip_wait_client(self._h):
            if deadline is not None and time.monotonic() >= deadline:
                return None
            time.sleep(0.002)
        # The caller's socket goes to a channel of its own; the listener
        # lets go of it and waits for the next.
        h = _lib.comlink_tcpip_create()
        if not h:
            raise Error(Reason.NO_MEMORY)
        sock = _lib.comlink_tcpip_get_data_socket(self._h)
        _lib.comlink_tcpip_set_data_socket(self._h, 0)
        conn = TCP(h)
        if not _lib.comlink_tcpip_initialize(h, 0, sock):
            conn._fail("accept")
        return conn

    def close(self):
        if self._h is not None:
            _lib.comlink_destroy(_lib.comlink_tcpip_com(self._h))
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Pipe(Channel):
    """Two anonymous pipes to another process. Pipe() makes both (its
    .peer_handles are what the other process adopts, inheritable, as
    "R,W" in COMLINK_PIPE for a comlink program); Pipe.adopt(r, w) is the
    other process's side."""

    def __init__(self, _adopt=None):
        self._h = _lib.comlink_pipe_create()
        if not self._h:
            raise Error(Reason.NO_MEMORY)
        self._com = _lib.comlink_pipe_com(self._h)
        if _adopt is None:
            self._check(_lib.comlink_pipe_initialize(self._h), "pipes")
        else:
            r, w = _adopt
            self._check(_lib.comlink_pipe_connect_server(self._h, r, w), "pipes")

    @classmethod
    def adopt(cls, read_handle, write_handle):
        return cls((read_handle, write_handle))

    @property
    def peer_handles(self):
        """The ends for the other process: (read, write) as numbers."""
        return (_lib.comlink_pipe_get_peer_read_handle(self._h) or 0,
                _lib.comlink_pipe_get_peer_write_handle(self._h) or 0)

    def release_peer_handles(self):
        """Closes our copies of the other process's ends once it has them,
        so that its end is seen when it exits."""
        r, w = self.peer_handles
        none = ctypes.c_void_p(-1).value
        for h in (r, w):
            if h not in (0, none) and sys.platform != "win32":
                try:
                    os.close(h)
                except OSError:
                    pass
        _lib.comlink_pipe_set_peer_read_handle(self._h, none)
        _lib.comlink_pipe_set_peer_write_handle(self._h, none)


class Console(Channel):
    """The process's own console: keys in, standard output out."""

    def __init__(self):
        self._h = _lib.comlink_stdio_create()
        if not self._h:
            raise Error(Reason.NO_MEMORY)
        self._com = _lib.comlink_stdio_com(self._h)
        self._check(_lib.comlink_stdio_initialize(self._h), "console")
