"""What the comlink command's tests (tests/tool/*.py), the Python package's
tests and the benchmark scripts (bench/*.py) share: how the command under
test is found, starting it and reading its stderr with a bound on every
wait, free ports and listeners on 127.0.0.1, reading a socket until a
condition holds, and a pty pair standing in for a serial line.

Every wait here ends by LIMIT (or the limit the caller gives); nothing
blocks on a peer that never answers. Import it from a script beside it, or
with tests/tool on sys.path (the benches and tests/python do that)."""
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import termios
import threading
import time
import tty

LIMIT = 30  # seconds: the bound of every wait here that is given none; a
# script sets its own (harness.LIMIT = ...) before its first wait.


def bound(limit):
    return LIMIT if limit is None else limit


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Where `cmake --build --preset default` puts the command: the benches'
# default, so that they run from any directory.
BUILT = os.path.join(ROOT, "build", "default", "cli", "comlink")

COMMAND = None  # the command under test, once take_command() has found it


# -- the command under test ------------------------------------------------

def take_argument(what):
    """Takes the script's first argument out of sys.argv (so that unittest
    sees only its own after it); exits with a usage line when there is none."""
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit("usage: %s %s [unittest arguments]" % (os.path.basename(sys.argv[0]), what))
    return sys.argv.pop(1)


def take_optional(pred):
    """Takes the script's first argument out of sys.argv if pred(it) holds;
    None otherwise."""
    if len(sys.argv) > 1 and pred(sys.argv[1]):
        return sys.argv.pop(1)
    return None


def usable(path):
    """path as an absolute path if it is an executable file; exits saying
    so otherwise (a test run against nothing would fail in every test)."""
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        sys.exit("no comlink command at %s (build it, or install the tree with "
                 "`ctest -R install_tree`)" % path)
    return os.path.abspath(path)


def take_command():
    """The command under test, from the script's first argument (the tool
    tests are given the installed command by ctest). Absolute, so that a
    test may change directory; also kept in COMMAND for Host."""
    global COMMAND
    COMMAND = usable(take_argument("COMLINK"))
    return COMMAND


def bench_command(path=None):
    """The command a bench measures: path (its --comlink), else $COMLINK,
    else the default build's."""
    global COMMAND
    COMMAND = usable(path or os.environ.get("COMLINK") or BUILT)
    return COMMAND


def preloaded(library, **extra):
    """Environment entries that preload library (an interposer) into the
    command; AddressSanitizer would refuse a library loaded before it."""
    return dict(LD_PRELOAD=library,
                ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
                **extra)


# -- processes ---------------------------------------------------------------

def start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
          env=None, **popen):
    """Starts argv with its stdin from nothing and its output on pipes unless
    told otherwise (the rest as subprocess.Popen takes it); stop() ends it."""
    return subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr, env=env, **popen)


def stop(proc, limit=None, sig=signal.SIGTERM, pipes=True):
    """Ends a started program if it still runs: sig, then SIGKILL when it
    has not ended within limit; then reads its stderr to the end (if a
    Stderr reads it) and closes its pipes (stdin and stdout only with
    pipes). Returns its status."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
    try:
        rc = proc.wait(timeout=bound(limit))
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    reader = getattr(proc, "stderr_reader", None)
    if reader:
        reader.join()
    for f in (proc.stdin, proc.stdout, proc.stderr) if pipes else (proc.stderr,):
        if f:
            f.close()
    return rc


class Stderr:
    """A started program's stderr, read by a thread as it comes (so that the
    program never stalls on a full pipe and a wait never misses a line held
    in a buffer), in lines.

    `received` is every line so far. `lines` is what the test has been
    shown: the lines up to the last that wait_for() matched (everything
    after rest()), so that wait_for(..., start=len(err.lines)) waits for a
    line after the one the test last waited for, even one already here.
    One reader a program: Stderr(proc) again gives the same one."""

    def __new__(cls, proc):
        reader = getattr(proc, "stderr_reader", None)
        if reader is None:
            reader = super().__new__(cls)
            reader._begin(proc)
        return reader

    def _begin(self, proc):
        self.proc = proc
        self.fd = proc.stderr.fileno()
        self.received = []
        self.lines = []
        self.data = b""
        self.ended = False
        self._quit = False
        self.cond = threading.Condition()
        proc.stderr_reader = self
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        partial = b""
        # Raw reads with a short wait, so that join() can end the thread
        # before the pipe is closed even where a grandchild keeps it open;
        # what is there by then is still taken.
        left = 64  # reads after join() asked for the end: a writer never stops it
        while True:
            r, _, _ = select.select([self.fd], [], [], 0 if self._quit else 0.1)
            if self._quit:
                left -= 1
                if not r or not left:
                    return
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    if partial:
                        self.received.append(partial.decode(errors="replace"))
                    self.ended = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                partial += chunk
                *done, partial = partial.split(b"\n")
                self.received += [l.decode(errors="replace") + "\n" for l in done]
                self.cond.notify_all()

    def join(self, limit=None):
        """Waits for the end of the stream within limit, then stops reading."""
        self.thread.join(bound(limit))
        self._quit = True
        self.thread.join()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_lines(self, pred, limit=None):
        """Waits until pred(every line so far) holds, the stream ends or the
        limit passes; returns the lines."""
        deadline = time.time() + bound(limit)
        with self.cond:
            while not pred(self.received) and not self.ended and time.time() < deadline:
                self.cond.wait(max(0.01, deadline - time.time()))
            return list(self.received)

    def wait_for(self, pattern, limit=None, start=0):
        """The match of the first line from start on that matches pattern;
        raises AssertionError when none comes within limit."""
        deadline = time.time() + bound(limit)
        with self.cond:
            seen = start
            while True:
                for i in range(seen, len(self.received)):
                    m = re.search(pattern, self.received[i])
                    if m:
                        if i + 1 > len(self.lines):
                            self.lines = self.received[:i + 1]
                        return m
                seen = max(seen, len(self.received))
                if self.ended or time.time() >= deadline:
                    break
                self.cond.wait(min(0.2, max(0.01, deadline - time.time())))
            raise AssertionError("no %r on stderr in %s" % (pattern, self.received))

    def wait_text(self, pattern, limit=None):
        """Waits until all of the stream so far matches pattern (or it ends, or
        the limit passes); returns it as text."""
        deadline = time.time() + bound(limit)
        with self.cond:
            while not re.search(pattern, self.text()) and not self.ended and \
                    time.time() < deadline:
                self.cond.wait(min(0.05, max(0.01, deadline - time.time())))
            return self.text()

    def text(self):
        with self.cond:
            return self.data.decode(errors="replace")

    def rest(self, limit=None):
        """Everything up to the end of the stream (or what came within limit)."""
        self.wait_lines(lambda ls: False, limit)
        with self.cond:
            self.lines = list(self.received)
            return "".join(self.lines)


def wait_line(proc, pattern, limit=None):
    """The match of the first line of a started program's stderr that matches
    pattern (bytes), read a byte at a time from the pipe, so that what comes
    after that line stays in it for the test (a buffered reader would also
    hide it from select); through the program's Stderr if it has one.
    Raises AssertionError when no such line comes within limit."""
    reader = getattr(proc, "stderr_reader", None)
    if reader:
        return reader.wait_for(pattern.decode(errors="replace"), limit)
    fd = proc.stderr.fileno()
    deadline = time.time() + bound(limit)
    line = last = b""
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], min(1, max(0, deadline - time.time())))
        if not r:
            continue
        c = os.read(fd, 1)
        if not c:
            break
        if c != b"\n":
            line += c
            continue
        m = re.search(pattern, line)
        if m:
            return m
        line, last = b"", line
    raise AssertionError("no %r on stderr, last: %r" % (pattern, line or last))


def listening_port(proc, pattern=rb"listening on \[?[0-9a-f.:]+\]?:(\d+)", limit=None):
    """The port in the line where a started program says where it listens
    (group 1 of pattern), as wait_line() finds it."""
    return int(wait_line(proc, pattern, limit).group(1))


class Proc:
    """A started program whose stderr a Stderr reads, with bounded waits;
    stop() or wait() ends it and its reader."""

    def __init__(self, cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, **popen):
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                     **popen)
        self.stderr = Stderr(self.proc)

    @property
    def lines(self):
        return self.stderr.received

    @property
    def err(self):
        return self.stderr.data

    def wait_for(self, pred, limit=None):
        """Waits until pred(lines) is true or the limit passes; returns the lines."""
        return self.stderr.wait_lines(pred, limit)

    def wait_err(self, pattern, limit=None):
        """Waits until the stderr so far matches pattern; returns it."""
        return self.stderr.wait_text(pattern, limit)

    def text(self):
        return self.stderr.text()

    def wait(self, limit=None):
        """Its status once it ends within limit (else it is killed)."""
        try:
            self.proc.wait(timeout=bound(limit))
        except subprocess.TimeoutExpired:
            pass
        return stop(self.proc, 0, signal.SIGKILL, pipes=False)

    def stop(self, sig=signal.SIGTERM, limit=None):
        """Ends it (sig, then SIGKILL after limit); returns its status."""
        return stop(self.proc, limit, sig, pipes=False)


class Host(Proc):
    """The command under test (COMMAND) running `serve` (or another command
    that listens), its address and port from its first line, and its stderr
    lines."""

    def __init__(self, *args, env=None, preexec_fn=None, command="serve"):
        super().__init__([COMMAND, command, *args], env=env, preexec_fn=preexec_fn)
        line = self.wait_for(lambda ls: ls)
        m = re.search(r"listening on (127\.0\.0\.1|\[::1\]):(\d+)", line[0] if line else "")
        if not m:
            self.stop()
            raise AssertionError("no listening line: %r" % self.lines)
        self.addr = m.group(1).strip("[]")
        self.port = int(m.group(2))

    def sessions(self, n, limit=None):
        """Waits for n session lines and returns them."""
        lines = self.wait_for(lambda ls: sum("session" in l for l in ls) >= n, limit)
        return [l for l in lines if "session" in l]

    def connect(self):
        return socket.create_connection((self.addr, self.port), timeout=LIMIT)


def wait_for(pred, limit=None, pause=0.02):
    """Polls pred until it holds (True) or the limit passes (False)."""
    deadline = time.time() + bound(limit)
    while True:
        if pred():
            return True
        if time.time() >= deadline:
            return False
        time.sleep(pause)


# -- 127.0.0.1 ---------------------------------------------------------------

def free_port(host="127.0.0.1"):
    """A port nothing uses on host right now (the kernel's pick)."""
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def listening(port):
    """Whether a TCP socket listens on port, on any local address (from
    /proc/net: no connection is made, which a one-shot server would take
    as its client)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = list(f)[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                return True
    return False


def wait_listening(port, limit=None):
    """Waits until something listens on port; raises AssertionError if
    nothing does within limit."""
    if not wait_for(lambda: listening(port), limit, 0.01):
        raise AssertionError("nothing listens on %d" % port)


def connect(port, host="127.0.0.1", limit=None):
    return socket.create_connection((host, port), timeout=bound(limit))


def recv_until(sock, pred, limit=None):
    """Reads from sock (plain or TLS) until pred(all read) holds, the peer
    ends or resets the connection, or the limit passes; returns all read.
    The socket's own timeout is as it was afterwards."""
    data = b""
    deadline = time.time() + bound(limit)
    before = sock.gettimeout()
    try:
        while not pred(data) and time.time() < deadline:
            sock.settimeout(min(0.2, max(0.01, deadline - time.time())))
            try:
                chunk = sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (ConnectionError, ssl.SSLError):
                break
            if not chunk:
                break
            data += chunk
    finally:
        try:
            sock.settimeout(before)
        except OSError:
            pass
    return data


def recv_exactly(sock, n, limit=None):
    """Reads n bytes (never more) unless the peer ends first or the limit
    passes; returns what came."""
    got = b""
    deadline = time.time() + bound(limit)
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


def closed_by_peer(sock, limit=None):
    """True when the peer ends the connection within the limit."""
    deadline = time.time() + bound(limit)
    while time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


# -- descriptors and ptys ------------------------------------------------------

def _read_while(fd, wanted, limit):
    """Reads a descriptor while wanted(all read) asks for more bytes (at most
    that many a read), until it ends or fails (a pty master whose other side
    is gone) or the limit passes; returns all read."""
    got = b""
    deadline = time.time() + bound(limit)
    while time.time() < deadline:
        want = wanted(got)
        if want <= 0:
            break
        if select.select([fd], [], [], min(0.2, max(0, deadline - time.time())))[0]:
            try:
                chunk = os.read(fd, want)
            except BlockingIOError:
                continue
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def read_exactly(fd, n, limit=None):
    """Reads n bytes from a descriptor (never more) unless it ends or fails
    first (a pty master whose slave closed) or the limit passes."""
    return _read_while(fd, lambda got: n - len(got), limit)


def read_until(fd, pred, limit=None):
    """Reads a descriptor until pred(all read) holds, it ends or fails (a pty
    master whose other side is gone) or the limit passes; returns all read."""
    return _read_while(fd, lambda got: 0 if pred(got) else 65536, limit)


def write_all(fd, data, limit=None):
    """Writes all of data to a descriptor, blocking or not, within the limit;
    returns how much went."""
    deadline = time.time() + bound(limit)
    off = 0
    while off < len(data) and time.time() < deadline:
        _, w, _ = select.select([], [fd], [], 0.5)
        if w:
            try:
                off += os.write(fd, data[off:off + 65536])
            except BlockingIOError:
                pass
    return off


class Pty:
    """A pty pair standing in for a serial line: the program under test opens
    `name` (the slave), the test holds `master` as the line's far end.

    The line is raw from its start: tty.setraw on the master, which on Linux
    sets the pair's one termios, the slave's (so raw "on the master" or "on
    the slave" is the same choice). A pty's line discipline acts on bytes as
    they arrive, whether or not anyone has the slave open: cooked, it would
    echo what the far end writes back to it, turn CR into LF and LF into
    CR LF, and take ^C, ^Z, ^D as signals or an end, so a byte-exact check
    would depend on whether the program had opened the line and set its own
    mode yet. Raw, the pair is a plain wire from the first byte, which is how
    a serial line looks from its far end. What the program asks of the line
    (speed, stop bits, flow) still shows in tcgetattr on the master; a test
    of what it puts back at its end first sets the line to the kernel's
    cooked defaults (cook()), so that the difference shows.

    The slave is closed unless hold_slave (then `slave` is its descriptor,
    for a peer on the slave side or a line that must not hang up when the
    program closes it); the master blocks unless blocking is False."""

    def __init__(self, hold_slave=False, blocking=True):
        self.master, slave = os.openpty()
        self.cooked = termios.tcgetattr(self.master)
        tty.setraw(self.master)
        self.name = os.ttyname(slave)
        if hold_slave:
            self.slave = slave
        else:
            os.close(slave)
            self.slave = None
        os.set_blocking(self.master, blocking)

    def cook(self):
        """Sets the line to the kernel's defaults for a new pty (cooked)."""
        termios.tcsetattr(self.master, termios.TCSANOW, self.cooked)

    def read(self, n, limit=None):
        """Up to n bytes from the master, read until n came or the limit
        passed; while the slave is closed (the program may open it again)
        the master fails, which is waited out here."""
        got = b""
        deadline = time.time() + bound(limit)
        while len(got) < n and time.time() < deadline:
            if select.select([self.master], [], [], 0.2)[0]:
                try:
                    got += os.read(self.master, 65536)
                except BlockingIOError:
                    pass
                except OSError:  # hung up: poll shows it at once, so pause
                    time.sleep(0.01)
        return got

    def read_through(self, what, limit=None):
        """Reads until what has come; returns all read."""
        got = b""
        deadline = time.time() + bound(limit)
        while what not in got and time.time() < deadline:
            got += self.read(1, limit=max(0, deadline - time.time()))
        return got

    def hung_up(self):
        return hung_up(self.master)

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_pty():
    """A Pty's master and the slave's name, the slave closed: for a test
    that keeps only the descriptor."""
    p = Pty()
    return p.master, p.name


def hung_up(master):
    """True while nobody holds the slave of a pty's master open."""
    p = select.poll()
    p.register(master, select.POLLIN)
    return any(ev & select.POLLHUP for _, ev in p.poll(0))
