"""rfc2217://HOST:PORT: a serial port on another machine through telnet's
COM-PORT option (RFC 2217) over comlink's TCP channel. The line's settings,
DTR, RTS and break go to the server's port; its modem lines come back in
NOTIFY-MODEMSTATE. Data crosses in telnet binary mode, 0xFF doubled both ways.

URL options (after "?", joined by "&"): ign_set_control (do not wait for
the answers to SET-CONTROL, which some servers never give), poll_modem (ask
the server for the modem lines on each read of them), timeout=SECONDS (how
long each answer is waited for; 3 by default), logging=LEVEL (taken and
ignored).
"""
import struct
import time

import comlink
from comlink import serial as _s

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, SGA, COM_PORT = 0, 3, 44

SIGNATURE, SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL = 0, 1, 2, 3, 4, 5
NOTIFY_LINESTATE, NOTIFY_MODEMSTATE, FLOWCONTROL_SUSPEND, FLOWCONTROL_RESUME = 6, 7, 8, 9
SET_LINESTATE_MASK, SET_MODEMSTATE_MASK, PURGE_DATA = 10, 11, 12
SERVER = 100  # a server's command is the client's plus this

PARITY = {_s.PARITY_NONE: 1, _s.PARITY_ODD: 2, _s.PARITY_EVEN: 3, _s.PARITY_MARK: 4,
          _s.PARITY_SPACE: 5}
STOPSIZE = {_s.STOPBITS_ONE: 1, _s.STOPBITS_TWO: 2, _s.STOPBITS_ONE_POINT_FIVE: 3}
FLOW_NONE, FLOW_XONXOFF, FLOW_RTSCTS = 1, 2, 3
BREAK_ON, BREAK_OFF, DTR_ON, DTR_OFF, RTS_ON, RTS_OFF = 5, 6, 8, 9, 11, 12
PURGE_RECEIVE, PURGE_TRANSMIT = 1, 2
MODEM_BITS = {"cts": 0x10, "dsr": 0x20, "ri": 0x40, "cd": 0x80}

# Telnet options this client takes either way; any other is refused.
_OURS = (BINARY, SGA, COM_PORT)
_THEIRS = (BINARY, SGA)

_DATA, _IAC, _NEG, _SB, _SB_IAC = range(5)


def _escape(b):
    return b.replace(b"\xff", b"\xff\xff")


class Line(_s._Line):
    def __init__(self, host, port, options):
        self._wait = 3.0
        self._ign_set_control = False
        self._poll_modem = False
        for key, value in options.items():
            if key == "ign_set_control":
                self._ign_set_control = True
            elif key == "poll_modem":
                self._poll_modem = True
            elif key == "timeout":
                try:
                    self._wait = float(value)
                except ValueError:
                    raise ValueError("not a valid timeout: %r" % (value,)) from None
            elif key != "logging":
                raise ValueError("unknown option: %r" % (key,))
        self._url = "rfc2217://%s:%d" % (host, port)
        try:
            ch = comlink.TCP.connect(host, port, timeout=self._wait or None)
        except comlink.Error as e:
            raise _s._serial_error(e, "Could not open port %s" % self._url) from None
        super().__init__(ch)
        self._data = bytearray()  # what came and was not read yet
        self._state = _DATA
        self._cmd = 0
        self._sb = bytearray()
        self._us = {}  # option: True once agreed that we use it
        self._them = {}  # option: True once agreed that the server uses it
        self._asked_us = set()  # WILL sent and not answered yet
        self._asked_them = set()  # DO sent and not answered yet
        self._answers = {}  # a client command: the server's last answer to it
        self._modem = None
        self._linestate = 0
        self._suspended = False

    # -- negotiation --------------------------------------------------------

    def start(self, ser):
        out = bytearray()
        for opt in _OURS:
            self._asked_us.add(opt)
            out += bytes((IAC, WILL, opt))
        for opt in _THEIRS:
            self._asked_them.add(opt)
            out += bytes((IAC, DO, opt))
        self._put(bytes(out))
        if not self._pump_until(lambda: COM_PORT not in self._asked_us):
            raise _s.SerialException("%s: the server does not answer the COM-PORT option"
                                     % self._url)
        if not self._us.get(COM_PORT):
            raise _s.SerialException("%s: the server refuses the COM-PORT option" % self._url)
        self.configure(ser)
        self.set_dtr(ser.dtr)
        self.set_rts(ser.rts)

    def _put(self, raw):
        try:
            self.ch.write(raw)
        except comlink.Error as e:
            raise _s._serial_error(e, "write failed") from None

    def _command(self, cmd, value):
        self._put(bytes((IAC, SB, COM_PORT, cmd)) + _escape(value) + bytes((IAC, SE)))

    def _ask(self, what, cmd, value, wait=True):
        """Sends a COM-PORT command and waits for the server's answer to it."""
        self._answers.pop(cmd, None)
        self._command(cmd, value)
        if not wait:
            return None
        if not self._pump_until(lambda: cmd in self._answers):
            raise _s.SerialException("%s: the server did not answer the %s" % (self._url, what))
        return self._answers[cmd]

    def _pump_until(self, done):
        """Reads and handles what the server sends until done() holds or
        the answer timeout passed."""
        deadline = time.monotonic() + self._wait
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                raw = self.ch.read(65536, left)
            except comlink.Error as e:
                raise _s._serial_error(e, "read failed") from None
            if raw:
                self._feed(raw)
        return True

    def configure(self, ser):
        asks = [("baud rate", SET_BAUDRATE, struct.pack("!I", ser.baudrate)),
                ("data size", SET_DATASIZE, bytes((ser.bytesize,))),
                ("parity", SET_PARITY, bytes((PARITY[ser.parity],))),
                ("stop bits", SET_STOPSIZE, bytes((STOPSIZE[ser.stopbits],)))]
        for what, cmd, value in asks:
            self._answers.pop(cmd, None)
            self._command(cmd, value)
        for what, cmd, value in asks:
            if not self._pump_until(lambda: cmd in self._answers):
                raise _s.SerialException("%s: the server did not answer the %s"
                                         % (self._url, what))
            if self._answers[cmd] != value:
                raise _s._BadSetting("%s: the server refused the %s %r" % (
                    self._url, what, getattr(ser, {SET_BAUDRATE: "baudrate",
                                                   SET_DATASIZE: "bytesize",
                                                   SET_PARITY: "parity",
                                                   SET_STOPSIZE: "stopbits"}[cmd])))
        if ser.rtscts and ser.xonxoff:
            raise ValueError("rtscts and xonxoff together are not supported")
        flow = FLOW_RTSCTS if ser.rtscts else FLOW_XONXOFF if ser.xonxoff else FLOW_NONE
        self._control("flow control", flow)

    def _control(self, what, value):
        self._ask(what, SET_CONTROL, bytes((value,)), wait=not self._ign_set_control)

    def _negotiate(self, cmd, opt):
        if cmd in (DO, DONT):
            mine, asked, yes, no, ok = self._us, self._asked_us, WILL, WONT, _OURS
        else:
            mine, asked, yes, no, ok = self._them, self._asked_them, DO, DONT, _THEIRS
        want = cmd in (DO, WILL)
        if opt in asked:  # the answer to what we asked: nothing more is said
            asked.discard(opt)
            mine[opt] = want and opt in ok
            if want and opt not in ok:
                self._put(bytes((IAC, no, opt)))
            return
        if want and opt in ok:
            if not mine.get(opt):
                mine[opt] = True
                self._put(bytes((IAC, yes, opt)))
        elif want or mine.get(opt):
            # Refused, or a change to off that is acknowledged once.
            if not want and not mine.get(opt):
                return
            mine[opt] = False
            self._put(bytes((IAC, no, opt)))

    def _subnegotiation(self, sb):
        if len(sb) < 2 or sb[0] != COM_PORT or sb[1] < SERVER:
            return
        cmd, value = sb[1] - SERVER, bytes(sb[2:])
        if cmd == NOTIFY_MODEMSTATE and value:
            self._modem = value[0]
        elif cmd == NOTIFY_LINESTATE and value:
            self._linestate = value[0]
        elif cmd == FLOWCONTROL_SUSPEND:
            self._suspended = True
        elif cmd == FLOWCONTROL_RESUME:
            self._suspended = False
        self._answers[cmd] = value

    def _feed(self, raw):
        if self._state == _DATA and IAC not in raw:
            self._data += raw
            return
        data = self._data
        state = self._state
        for b in raw:
            if state == _DATA:
                if b == IAC:
                    state = _IAC
                else:
                    data.append(b)
            elif state == _IAC:
                if b == IAC:
                    data.append(IAC)
                    state = _DATA
                elif b in (WILL, WONT, DO, DONT):
                    self._cmd = b
                    state = _NEG
                elif b == SB:
                    self._sb = bytearray()
                    state = _SB
                else:  # NOP, GA and the rest carry nothing here
                    state = _DATA
            elif state == _NEG:
                state = _DATA
                self._negotiate(self._cmd, b)
            elif state == _SB:
                if b == IAC:
                    state = _SB_IAC
                else:
                    self._sb.append(b)
            else:  # _SB_IAC
                if b == IAC:
                    self._sb.append(IAC)
                    state = _SB
                else:
                    # SE ends it; anything else is a malformed end, taken as one.
                    state = _DATA
                    self._subnegotiation(self._sb)
        self._state = state

    # -- data ---------------------------------------------------------------

    def _take(self, size):
        d = self._data
        out = bytes(d[:size])
        del d[:size]
        return out

    def recv(self, size, timeout):
        if self._data:
            return self._take(size)
        deadline = None if timeout is None else time.monotonic() + timeout
        wait = timeout
        read = self.ch.read
        while True:
            try:
                raw = read(65536, wait)
            except comlink.Error as e:
                raise _s._serial_error(e, "read failed") from None
            if raw:
                self._feed(raw)
                if self._data:
                    return self._take(size)
            if deadline is not None:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    return b""

    def send(self, data):
        # The server's FLOWCONTROL-SUSPEND holds our data until its RESUME.
        while self._suspended:
            self._pump_until(lambda: not self._suspended)
        self._put(_escape(data))
        return len(data)

    def send_within(self, data, timeout):
        super().send_within(_escape(data), timeout)
        return len(data)

    def in_waiting(self):
        try:
            raw = self.ch.read(65536, 0)
        except comlink.Error as e:
            raise _s._serial_error(e, "read failed") from None
        if raw:
            self._feed(raw)
        return len(self._data)

    def out_waiting(self):
        return 0

    def reset_input(self):
        self._ask("purge", PURGE_DATA, bytes((PURGE_RECEIVE,)), wait=False)
        self.in_waiting()
        self._data.clear()

    def reset_output(self):
        self._ask("purge", PURGE_DATA, bytes((PURGE_TRANSMIT,)), wait=False)

    def drain(self):
        self.ch.flush()

    # -- the line -----------------------------------------------------------

    def set_dtr(self, on):
        self._control("DTR", DTR_ON if on else DTR_OFF)

    def set_rts(self, on):
        self._control("RTS", RTS_ON if on else RTS_OFF)

    def set_break(self, on):
        self._control("break", BREAK_ON if on else BREAK_OFF)

    def send_break(self, duration):
        self.set_break(True)
        time.sleep(duration)
        self.set_break(False)

    def modem(self, which):
        if self._poll_modem or self._modem is None:
            self._answers.pop(NOTIFY_MODEMSTATE, None)
            self._command(NOTIFY_MODEMSTATE, b"\x00")
            if not self._pump_until(lambda: NOTIFY_MODEMSTATE in self._answers) \
                    and self._modem is None:
                raise _s.SerialException("%s: the server sends no modem state" % self._url)
        return bool(self._modem & MODEM_BITS[which])
