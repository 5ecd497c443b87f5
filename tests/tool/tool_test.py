"""End-to-end tests of the installed comlink command against real peers:
socat, nc, plain sockets on 127.0.0.1, ptys and child processes."""
import fcntl
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import stat
import tempfile
import tty
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import connect, listening_port, recv_until, wait_for  # noqa: E402

COMLINK = harness.take_command()
DCD_PRELOAD = harness.take_argument("COMLINK DCD_PRELOAD")  # makes TIOCMGET report DCD from a file
LIMIT = harness.LIMIT = 30  # seconds: no step of a test waits longer
# Makes preadv2 and pwritev2 refuse RWF_NOWAIT, as where pipes lack it.
NOWAIT_REFUSED = os.environ.get("COMLINK_TEST_NOWAIT_REFUSED")


def kernel_env(nowait):
    """The command's environment on a kernel whose pipes take RWF_NOWAIT, or
    on one whose pipes refuse it; None where the refusal cannot be staged."""
    if nowait:
        return dict(os.environ)
    if not NOWAIT_REFUSED:
        return None
    return dict(os.environ, **harness.preloaded(NOWAIT_REFUSED))


def start(*args, **kw):
    return harness.start([COMLINK, *args], **kw)


def until_end(sock, limit=LIMIT):
    """Reads until the peer ends its sending half; fails when it does not."""
    data = b""
    sock.settimeout(limit)
    while True:
        chunk = sock.recv(65536)  # raises socket.timeout if the end never comes
        if not chunk:
            return data
        data += chunk


def exchange(sock, payload):
    """Sends payload while reading back as many bytes; returns what came."""
    got = bytearray()
    sent = 0
    sock.setblocking(False)
    deadline = time.time() + LIMIT
    while len(got) < len(payload) and time.time() < deadline:
        want_write = [sock] if sent < len(payload) else []
        r, w, _ = select.select([sock], want_write, [], 1)
        if w:
            try:
                sent += sock.send(payload[sent:sent + 65536])
            except BlockingIOError:
                pass
        if r:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    return bytes(got)


def serve_once(handler, family=socket.AF_INET, host="127.0.0.1"):
    """A one-connection server on a free port, run by handler(conn) on a thread."""
    srv = socket.socket(family)
    srv.bind((host, 0))
    srv.listen(4)
    srv.settimeout(LIMIT)

    def run():
        try:
            c, _ = srv.accept()
        except OSError:
            return
        with c:
            c.settimeout(LIMIT)
            try:
                handler(c)
            except OSError:
                pass
        srv.close()

    threading.Thread(target=run, daemon=True).start()
    return srv.getsockname()[1]


def echo_until_end(c):
    """Echoes what comes until the peer's end, then ends its own side."""
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.shutdown(socket.SHUT_WR)


class PtyLine(harness.Pty):
    """A pty pair standing in for a serial line: the tool gets the slave's
    name, the test holds the master as the far end (not blocking)."""

    def __init__(self):
        super().__init__(blocking=False)


class Arguments(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([COMLINK, *args], capture_output=True, timeout=LIMIT)

    def test_bad_arguments_give_a_usage_line_and_exit_2(self):
        for args in [(), ("frob",), ("bridge", "console"), ("bridge", "tcp:h:1", "console", "x"),
                     ("bridge", "tcp:nohostport", "console"), ("bridge", "serial:a,9600,9X1", "console"),
                     ("bridge", "exec:cat", "console"), ("echo",), ("bridge", "listen:70000", "console")]:
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 2, args)
            lines = r.stderr.splitlines()
            self.assertTrue(lines and lines[-1].startswith(b"usage: comlink"), (args, r.stderr))
            self.assertLessEqual(len(lines), 2, (args, r.stderr))  # what was wrong, then the usage

    def test_each_mistake_is_named_before_the_usage_line(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        dev_link = os.path.join(tmp.name, "ttyV0")
        os.symlink("/dev/null", dev_link)
        cases = [  # (arguments, what the line before the usage says)
            (("bridge", "stdio", "/dev/pts/3"), b"unknown endpoint '/dev/pts/3' (a serial port? try 'serial:/dev/pts/3')"),
            (("bridge", "stdio", "example.com:23"), b"try 'tcp:example.com:23'"),
            # A character device outside /dev, as a pty's link is.
            (("bridge", "stdio", dev_link), b"(a serial port? try 'serial:%s')" % dev_link.encode()),
            (("bridge", "--hexx", "stdio", "exec:cat"), b"unknown option '--hexx'"),
            (("bridge", "console"), b"bridge wants a second endpoint after 'console'"),
            (("bridge",), b"bridge wants two endpoints"),
            (("demo", "extra"), b"demo takes no arguments, got 'extra'"),
            (("echo", "stdio", "stdio"), b"one too many"),
            (("bridge", "listen:1234,telnet,telnet", "stdio"), b"listen: 'telnet' given twice"),
            (("bridge", "tcp:h:1,timeout=99999", "stdio"), b"bad value for timeout: '99999' (0.001 to 86400 seconds)"),
            (("bridge", "tcp:h:1,timeout=1,timeout=2", "stdio"), b"'timeout' given twice"),
            (("bridge", "serial:/dev/null,9600,115200", "stdio"), b"'baud rate 115200' given twice"),
            (("bridge", "serial:/dev/null,8N1,8E2", "stdio"), b"'DPS 8E2' given twice"),
            (("bridge", "serial:/dev/null,wait,wait", "stdio"), b"'wait' given twice"),
            (("bridge", "--log", "a", "--log", "b", "stdio", "stdio"), b"--log given twice"),
            (("serve", "listen:0", "--max", "2", "--max", "3", "--", "cat"), b"--max given twice"),
            (("bridge", "console,omap=crnl", "stdio"), b"bad value for omap: no map rule 'crnl' (crlf crcrlf"),
            (("bridge", "console,imap=lfcr,imap=crlf", "stdio"), b"'imap' given twice"),
            (("bridge", "console,pckeys,omap=crlf", "stdio"), b"maps are the terminal's"),
            (("bridge", "--log", "a,max=1", "stdio", "stdio"), b"--log: bad value for max: '1' (bytes, or k, m or g of them, 4k at least)"),
            (("serve", "listen:0", "--relay", "--log", "a,keep=2", "--", "cat"), b"--log: keep wants max=SIZE"),
            (("bridge", "tcp:h:1,ca=x.pem", "stdio"), b"tcp: ca= wants ,tls"),
            (("bridge", "tcp:h:1,tls,cert=c.pem", "stdio"), b"tcp: cert= and key= go together"),
            (("bridge", "tcp:h:1,tls,verify=maybe", "stdio"), b"bad value for verify: 'maybe' (yes or no)"),
            (("bridge", "listen:0,tls", "stdio"), b"listen: ,tls wants cert=FILE and key=FILE"),
            (("bridge", "listen:0,clientca=a.pem", "stdio"), b"listen: clientca= wants ,tls"),
            (("bridge", "listen:0,users=", "stdio"), b"listen: users= wants a file"),
            (("bridge", "listen:0.0.0.0:23,telnet,users=u", "stdio"), b"users= on a network wants ,tls"),
            (("bridge", "listen:127.0.0.1.example:23,users=u", "stdio"), b"users= on a network wants ,tls"),
            (("serve", "listen:0,tls,cert=c,key=k", "--", "cat"), b"listen:...,tls needs --relay"),
            (("passwd", "bad name"), b"NAME is 1 to 64 letters"),
            # Numbers of any length: too many digits are a bad value, never an overflow.
            (("bridge", "pty:x,mode=" + "7" * 40, "stdio"), b"pty: bad value for mode: '7777777"),
            (("bridge", "pty:x,mode=9" + "7" * 40, "stdio"), b"pty: bad value for mode: '97777"),
            (("bridge", "listen:0,share,max=4294967297", "stdio"), b"listen: bad value for max: '4294967297' (1 to 100000)"),
            (("bridge", "tcp:h:1,timeout=" + "9" * 30, "stdio"), b"bad value for timeout: '999"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertIn(said, lines[0])

    def test_parity_letters_in_either_case(self):
        line = PtyLine()
        self.addCleanup(line.close)
        for dps in ("7e2", "7E2"):
            with self.subTest(dps=dps):
                p = subprocess.Popen([COMLINK, "bridge", "serial:%s,57600,%s" % (line.name, dps), "stdio"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.assertTrue(wait_for(lambda: termios.tcgetattr(line.master)[2] & termios.CSTOPB))
                p.stdin.close()
                self.assertEqual(p.wait(timeout=LIMIT), 0, p.stderr.read())
                p.stderr.close()

    def test_an_endpoint_that_cannot_be_opened_is_named_in_one_line(self):
        r = self.run_tool("bridge", "serial:/nonexistent/tty", "console")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines(), [b"comlink: cannot open 'serial:/nonexistent/tty': "
                                                 b"No such file or directory"])
        r = self.run_tool("bridge", "tcp:no-such-host.invalid:23", "console")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot connect to 'tcp:no-such-host.invalid:23': ", r.stderr)

    def test_help_and_version(self):
        for args in [("--help",), ("bridge", "--help"), ("echo", "--help"), ("demo", "--help"), ("--version",)]:
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertTrue(r.stdout)
        self.assertIn(b"Examples", self.run_tool("bridge", "--help").stdout)

    def test_help_the_manual_and_the_readme_write_each_endpoint_as_the_registry_does(self):
        syntaxes = self.run_tool("__endpoints").stdout.decode().splitlines()
        self.assertGreaterEqual(len(syntaxes), 8)
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "README.md")) as f:
            text = f.read().splitlines()
        # The rows of the endpoint table, up to the first line that is not one.
        at = text.index("| endpoint | what it opens | example |") + 2
        rows = []
        while at < len(text) and text[at].startswith("| `"):
            rows.append(text[at])
            at += 1
        readme = [l.split("` |")[0][3:].replace("\\|", "|") for l in rows]
        man = os.path.join(os.path.dirname(os.path.dirname(COMLINK)), "share", "man", "man1", "comlink.1")
        with open(man) as f:
            lines = f.read().splitlines()
        # The syntax of each entry of ENDPOINTS, the line after each .TP, less
        # its mark-up.
        start = lines.index(".SH ENDPOINTS")
        end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
        manual = []
        for i in range(start, end):
            if lines[i] == ".TP":
                t = re.sub(r"^\.(BR|BI|B|IR|I) ", "", lines[i + 1])
                t = t.replace("\\fI", "").replace("\\fP", "").replace("\\-", "-").replace('"', "")
                manual.append(t.replace(" ", ""))
        shown = self.run_tool("--help", "endpoints").stdout.decode()
        for syntax in syntaxes:
            with self.subTest(syntax=syntax):
                self.assertIn("  " + syntax, shown)
                self.assertIn(syntax, readme)
                self.assertIn(syntax.replace(" ", ""), manual)
        self.assertEqual(len(readme), len(syntaxes), readme)
        self.assertEqual(len(manual), len(syntaxes), manual)

    def test_help_and_the_manual_show_every_endpoint_option(self):
        man = os.path.join(os.path.dirname(os.path.dirname(COMLINK)), "share", "man", "man1", "comlink.1")
        with open(man, "rb") as f:
            manual = f.read().replace(b"\\f", b"").replace(b"\\", b"")
        shown = self.run_tool("--help", "endpoints").stdout
        for option in [b"console", b",lf", b"stdio", b"tcp:", b"timeout=", b"[::1]", b"listen:", b"[::]", b",telnet",
                       b"socket:", b"serial:", b"flow=", b"rtscts", b"xonxoff", b"dcd", b"exec:", b"pipe:",
                       b",wait", b",lowlatency", b",rfc2217"]:
            with self.subTest(option=option):
                self.assertIn(option, shown)
                self.assertIn(option.lstrip(b","), manual)
        bridge = self.run_tool("bridge", "--help").stdout
        for option in [b"--log", b"--hex", b"--linger", b"--escape", b"--timestamps", b"--hex-view"]:
            with self.subTest(option=option):
                self.assertIn(option, bridge)
                self.assertIn(option.replace(b"-", b""), manual.replace(b"-", b""))

    def test_bash_completes_commands_options_endpoints_and_devices(self):
        script = os.path.join(os.path.dirname(os.path.dirname(COMLINK)), "share", "bash-completion",
                              "completions", "comlink")
        breaks = " \t\n\"'><=;|&(:"  # bash's own

        def complete(line):
            run = ('source "$1"; COMP_WORDBREAKS=$2; COMP_LINE=$3; COMP_POINT=${#3}; _comlink; '
                   'printf "%s\\n" "${COMPREPLY[@]}"')
            r = subprocess.run(["bash", "-c", run, "bash", script, breaks, line], capture_output=True,
                               text=True, timeout=LIMIT)
            self.assertEqual(r.stderr, "", line)
            # What the line shows: bash replaces what follows the word's last break.
            word = line.split(" ")[-1]
            kept = word[:max([word.rfind(c) for c in breaks] + [-1]) + 1]
            return sorted(kept + w for w in r.stdout.splitlines() if w)

        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        device = os.path.join(tmp.name, "ttyV0")
        os.symlink("/dev/null", device)
        cases = [  # (the line up to the cursor, what it may become)
            ("comlink br", ["bridge"]),
            ("comlink re", ["receive"]),
            ("comlink bridge --he", ["--help", "--hex", "--hex-view"]),
            ("comlink bridge tc", ["tcp:"]),
            ("comlink bridge tcp:host:23,ti", ["tcp:host:23,timeout="]),
            ("comlink bridge tcp:host:23,tls,ser", ["tcp:host:23,tls,servername="]),
            ("comlink bridge console,omap=crlf,p", ["console,omap=crlf,pckeys"]),
            ("comlink bridge listen:2323,sh", ["listen:2323,share"]),
            ("comlink bridge unix-listen:/tmp/s,mo", ["unix-listen:/tmp/s,mode="]),
            ("comlink bridge stdio serial:" + device[:-1], ["serial:" + device]),
            ("comlink send --protocol y", ["ymodem"]),
            ("comlink bridge console exec:ech", ["exec:echo"]),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(complete(line), want)
        # Every kind of the registry is offered, and its options are.
        offered = complete("comlink bridge ")
        for syntax in self.run_tool("__endpoints").stdout.decode().splitlines():
            head = re.match(r"[a-z-]+:?", syntax).group(0)
            self.assertIn(head, offered)

    def test_a_commands_help_shows_its_own_options_and_one_line_per_endpoint(self):
        kinds = len(self.run_tool("__endpoints").stdout.splitlines())
        for cmd, own in [("send", b"--protocol"), ("receive", b"--overwrite"), ("echo", b"usage: comlink echo"),
                         ("expect", b"--script"), ("bridge", b"--linger")]:
            with self.subTest(cmd=cmd):
                shown = self.run_tool(cmd, "--help").stdout
                self.assertIn(own, shown)
                self.assertIn(b"comlink --help endpoints", shown)
                # The endpoints take a line each: their options (TLS's among
                # them) are left to the full list.
                self.assertNotIn(b"servername=", shown)
                self.assertLess(len(shown.splitlines()), 60 + kinds, shown.decode())


class Procs(unittest.TestCase):
    """Started commands are killed and reaped at the end of each test."""

    def tearDown(self):
        for p in getattr(self, "procs", []):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=LIMIT)
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    f.close()

    def spawn(self, *args, **kw):
        p = start(*args, **kw)
        self.procs = getattr(self, "procs", []) + [p]
        return p


class Bridge(Procs):

    def test_tens_of_megabytes_through_listen_to_exec_cat_arrive_unchanged(self):
        p = self.spawn("bridge", "listen:0", "exec:cat")
        s = connect(listening_port(p))
        payload = random.Random(7).randbytes(24 << 20)
        got = exchange(s, payload)
        s.close()
        self.assertEqual(len(got), len(payload))
        self.assertTrue(got == payload)
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_the_sample_echo_program_behind_a_bridge(self):
        p = self.spawn("bridge", "listen:0", "exec:" + COMLINK, "echo", "pipe:")
        s = connect(listening_port(p))
        s.sendall(b"hello there\r\nquit\r\n")
        got = recv_until(s, lambda d: b"bye" in d)
        self.assertIn(b"comlink echo", got)
        self.assertIn(b"hello there\r\n", got)
        self.assertTrue(got.endswith(b"bye\r\n"))
        s.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_echo_on_listen_with_socat_as_the_client(self):
        p = self.spawn("echo", "listen:0")
        port = listening_port(p)
        r = subprocess.run(["socat", "-t", "3", "-", "TCP:127.0.0.1:%d" % port], input=b"one\ntwo\nquit\n",
                           capture_output=True, timeout=LIMIT)
        self.assertIn(b"one\r\ntwo\r\nbye\r\n", r.stdout)
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_a_serial_line_bridged_to_tcp(self):
        d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "comlink-tool-%d" % os.getpid())
        os.makedirs(d, exist_ok=True)
        a, b = os.path.join(d, "a"), os.path.join(d, "b")
        socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b])
        try:
            for _ in range(100):
                if os.path.exists(b):
                    break
                time.sleep(0.05)
            far = os.open(b, os.O_RDWR | os.O_NOCTTY)
            p = self.spawn("bridge", "serial:" + a + ",115200,8N1", "listen:0")
            s = connect(listening_port(p))
            s.sendall(b"to the line\x00\xff")
            got = b""
            deadline = time.time() + LIMIT
            while len(got) < 13 and time.time() < deadline:
                if select.select([far], [], [], 1)[0]:
                    got += os.read(far, 100)
            self.assertEqual(got, b"to the line\x00\xff")
            os.write(far, b"from the line")
            self.assertEqual(recv_until(s, lambda x: len(x) >= 13), b"from the line")
            s.close()
            self.assertEqual(p.wait(timeout=LIMIT), 0)
            os.close(far)
        finally:
            socat.kill()
            socat.wait()
            shutil.rmtree(d, ignore_errors=True)

    def test_a_handed_in_socket(self):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        mine = socket.create_connection(srv.getsockname())
        peer, _ = srv.accept()
        fd = mine.fileno()
        p = self.spawn("bridge", "socket:%d" % fd, "exec:cat", pass_fds=(fd,))
        mine.close()
        got = exchange(peer, b"handed in\n" * 1000)
        self.assertEqual(got, b"handed in\n" * 1000)
        peer.close()
        srv.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_a_child_that_exits_ends_the_bridge(self):
        p = self.spawn("bridge", "listen:0", "exec:sh", "-c", "echo gone")
        s = connect(listening_port(p))
        self.assertEqual(recv_until(s, lambda d: b"gone" in d), b"gone\n")
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        s.close()

    def test_the_child_gets_the_default_sigpipe_the_tool_itself_ignores(self):
        p = self.spawn("bridge", "listen:0", "exec:sh", "-c", "grep SigIgn /proc/self/status")
        s = connect(listening_port(p))
        line = recv_until(s, lambda d: d.endswith(b"\n"))
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        s.close()
        ignored = int(line.split()[1], 16)
        self.assertFalse(ignored & (1 << (signal.SIGPIPE - 1)), line)


class HalfClose(Procs):
    """One side's end is passed on and the other direction carries on."""

    def test_the_end_goes_on_and_the_reply_comes_back_whole(self):
        blob = random.Random(3).randbytes(600_000)
        data = random.Random(4).randbytes(11000)
        cases = [  # (second endpoint, what nc sends, what must come back)
            (["exec:sort"], b"b\na\n", b"a\nb\n"),
            (["exec:cat"], blob, blob),
            (lambda: ["tcp:127.0.0.1:%d" % serve_once(echo_until_end)], data, data),
        ]
        for other, sent, want in cases:
            with self.subTest(other=other if isinstance(other, list) else "tcp: echo server"):
                args = other() if callable(other) else other
                p = self.spawn("bridge", "listen:127.0.0.1:0", *args)
                port = listening_port(p)
                r = subprocess.run(["nc", "-N", "127.0.0.1", str(port)], input=sent,
                                   capture_output=True, timeout=LIMIT)
                self.assertEqual(len(r.stdout), len(want))
                self.assertTrue(r.stdout == want)
                self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_a_child_that_ends_its_output_still_gets_what_comes(self):
        d = tempfile.mkdtemp(prefix="comlink-tool-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        out = os.path.join(d, "got")
        # Every copy of its output goes: standard output and the one COMLINK_PIPE names.
        script = 'echo ready; eval "exec 1>&- ${COMLINK_PIPE#*,}>&-"; cat > "$0"'
        p = self.spawn("bridge", "listen:127.0.0.1:0", "exec:sh", "-c", script, out)
        s = connect(listening_port(p))
        self.assertEqual(until_end(s), b"ready\n")
        data = random.Random(5).randbytes(300_000)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        s.close()
        with open(out, "rb") as f:
            self.assertTrue(f.read() == data)

    def test_a_large_copy_through_stdio_and_exec_comes_back_whole_and_ends(self):
        # Standard input and output are blocking pipes (or a file) handed in,
        # read and written in large blocks without waiting, with RWF_NOWAIT
        # or, where the kernel refuses it, by what the pipe holds or has room for.
        data = random.Random(8).randbytes(24 << 20)
        d = tempfile.mkdtemp(prefix="comlink-tool-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        path = os.path.join(d, "in")
        with open(path, "wb") as f:
            f.write(data)
        for source in ("pipe", "file"):
            for nowait in (True, False):
                with self.subTest(stdin=source, rwf_nowait=nowait):
                    env = kernel_env(nowait)
                    if env is None:
                        self.skipTest("no preload to refuse RWF_NOWAIT")
                    argv = [COMLINK, "bridge", "stdio", "exec:cat"]
                    if source == "pipe":
                        r = subprocess.run(argv, input=data, capture_output=True, env=env,
                                           timeout=LIMIT)
                    else:
                        with open(path, "rb") as f:
                            r = subprocess.run(argv, stdin=f, capture_output=True, env=env,
                                               timeout=LIMIT)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(len(r.stdout), len(data))
                    self.assertTrue(r.stdout == data)

    def test_stdio_passes_its_end_and_writes_the_reply(self):
        port = serve_once(echo_until_end)
        data = bytes(range(256)) * 300 + b"\r\n\x00"
        r = subprocess.run([COMLINK, "bridge", "stdio", "tcp:127.0.0.1:%d" % port], input=data,
                           capture_output=True, timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout == data, len(r.stdout))

    def test_stdio_leaves_the_mode_of_its_pipes_alone_and_enlarges_them(self):
        # The test keeps its own copy of each end the command holds: the
        # same open file description, whose mode the command must not change.
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        p = self.spawn("bridge", "stdio", "exec:cat", stdin=in_r, stdout=out_w)
        os.write(in_w, b"hello")
        self.assertTrue(select.select([out_r], [], [], LIMIT)[0])
        self.assertEqual(os.read(out_r, 100), b"hello")
        for fd in (in_r, out_w):
            self.assertFalse(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK)
            if os.geteuid() == 0:  # no allowance for pipe buffers can refuse it
                self.assertEqual(fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ), 1 << 20)
        os.close(in_w)
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        for fd in (in_r, out_r, out_w):
            os.close(fd)


class LostOutput(Procs):
    """A side that takes no more bytes ends the bridge, though the other side
    keeps sending; what the lost side had sent still goes on."""

    def endless_socat(self):
        """socat on a free port, sending 'y' lines to its one client for ever."""
        so = self.spawn_plain(["socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1", "SYSTEM:yes"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return listening_port(so, rb"listening on .*:(\d+)")

    @staticmethod
    def resetting_server():
        """Sends until the bridge takes no more, then resets the connection."""
        def fill_and_reset(c):
            c.setblocking(False)
            while select.select([], [c], [], 1)[1]:
                try:
                    c.send(b"x" * 65536)
                except BlockingIOError:
                    pass
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return serve_once(fill_and_reset)

    @unittest.skipUnless(shutil.which("socat") and shutil.which("head"), "socat or head is missing")
    def test_a_side_that_takes_no_more_ends_the_bridge(self):
        # Every copy of its input goes: standard input and the one COMLINK_PIPE names.
        deaf = 'echo $$; eval "exec 0<&- ${COMLINK_PIPE%,*}<&-"; exec sleep 60'
        cases = [  # (what is lost, endpoints, whether head reads the output, exit status, stderr)
            # A lost side fails the command, with the side and the cause.
            ("standard output to head", lambda: ["tcp:127.0.0.1:%d" % self.endless_socat(), "stdio"], True, 1,
             b"comlink: stdio: Broken pipe\n"),
            # The child reads nothing: what came before the reset can go nowhere.
            ("a reset connection", lambda: ["tcp:127.0.0.1:%d" % self.resetting_server(), "exec:yes"], False, 1,
             b"Connection reset by peer\n"),
            # The child's side ended the session: its status, SIGTERM'd.
            ("a child's input", lambda: ["stdio", "exec:sh", "-c", deaf], False, 128 + signal.SIGTERM, b""),
        ]
        for lost, endpoints, head, status, said in cases:
            with self.subTest(lost=lost):
                feed = self.spawn_plain(["yes", "sent"], stdout=subprocess.PIPE)  # never ends
                sink = self.spawn_plain(["head", "-c", "10"], stdin=subprocess.PIPE) if head else None
                p = self.spawn("bridge", *endpoints(), stdin=feed.stdout,
                               stdout=sink.stdin if head else subprocess.PIPE)
                if head:
                    sink.stdin.close()
                    self.assertEqual(sink.stdout.read(), b"y\n" * 5)
                self.assertEqual(p.wait(timeout=LIMIT), status)
                err = p.stderr.read()
                self.assertTrue(err.endswith(said), err)
                self.assertEqual(err.count(b"\n"), 1 if said else 0, err)
                if lost == "a child's input":
                    pid = int(p.stdout.read())
                    self.assertRaises(ProcessLookupError, os.kill, pid, 0)

    @unittest.skipUnless(shutil.which("socat") and shutil.which("head"), "socat or head is missing")
    def test_standard_output_whose_reader_leaves_fails_the_bridge_on_any_kernel(self):
        for nowait in (True, False):
            with self.subTest(rwf_nowait=nowait):
                env = kernel_env(nowait)
                if env is None:
                    self.skipTest("no preload to refuse RWF_NOWAIT")
                sink = self.spawn_plain(["head", "-c", "10"], stdin=subprocess.PIPE)
                p = self.spawn("bridge", "tcp:127.0.0.1:%d" % self.endless_socat(), "stdio",
                               stdout=sink.stdin, env=env)
                sink.stdin.close()
                self.assertEqual(sink.stdout.read(), b"y\n" * 5)
                self.assertEqual(p.wait(timeout=LIMIT), 1)
                err = p.stderr.read()
                self.assertEqual(err, b"comlink: stdio: Broken pipe\n")

    def spawn_plain(self, argv, **kw):
        q = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL),
                             stdout=kw.pop("stdout", subprocess.PIPE), **kw)
        self.procs = getattr(self, "procs", []) + [q]
        return q


class Children(Procs):
    def test_the_exit_status_of_a_child_that_ended_the_session(self):
        for script, status in [("cat >/dev/null; exit 3", 3), ("cat >/dev/null", 0),
                               ("cat >/dev/null; kill -TERM $$", 128 + signal.SIGTERM)]:
            with self.subTest(script=script):
                p = self.spawn("bridge", "listen:127.0.0.1:0", "exec:sh", "-c", script)
                s = connect(listening_port(p))
                s.sendall(b"input\n")
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_until(s, lambda d: False, limit=LIMIT), b"")
                self.assertEqual(p.wait(timeout=LIMIT), status)
                s.close()

    def test_a_child_that_ignores_its_input_end_is_terminated_and_reaped(self):
        for end in ("reset", "SIGTERM"):
            with self.subTest(end=end):
                p = self.spawn("bridge", "listen:127.0.0.1:0", "exec:sh", "-c", "echo $$; exec sleep 60")
                s = connect(listening_port(p))
                pid = int(recv_until(s, lambda d: d.endswith(b"\n")))
                if end == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                    status = 1  # a lost side fails the command
                else:
                    p.terminate()
                    status = 128 + signal.SIGTERM
                self.assertEqual(p.wait(timeout=LIMIT), status)
                if end == "reset":
                    self.assertIn(b"listen:127.0.0.1:0: Connection reset by peer", p.stderr.read())
                self.assertRaises(ProcessLookupError, os.kill, pid, 0)
                s.close()


class Listen(Procs):
    def test_one_client_is_served_and_the_next_is_refused(self):
        p = self.spawn("bridge", "listen:127.0.0.1:0", "exec:cat")
        port = listening_port(p)
        first = connect(port)
        self.assertEqual(exchange(first, b"first\n"), b"first\n")
        with self.assertRaises((ConnectionRefusedError, ConnectionResetError)):
            second = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
            second.recv(1)  # a connect that raced the close is reset
        self.assertEqual(exchange(first, b"still here\n"), b"still here\n")
        first.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_the_listening_address_is_the_one_asked_for(self):
        p = self.spawn("bridge", "listen:127.0.0.1:0", "exec:cat")
        line = p.stderr.readline()
        self.assertRegex(line, rb"listening on 127\.0\.0\.1:\d+")
        p.terminate()
        self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_ipv6_both_ways(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        port = serve_once(echo_until_end, socket.AF_INET6, "::1")
        r = subprocess.run([COMLINK, "bridge", "stdio", "tcp:[::1]:%d" % port], input=b"over six\n",
                           capture_output=True, timeout=LIMIT)
        self.assertEqual((r.returncode, r.stdout), (0, b"over six\n"), r.stderr)
        p = self.spawn("bridge", "listen:[::1]:0", "exec:cat")
        s = socket.create_connection(("::1", listening_port(p)), timeout=LIMIT)
        self.assertEqual(exchange(s, b"into six\n"), b"into six\n")
        s.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_all_interfaces_of_both_families(self):
        for host in ("127.0.0.1", "::1"):
            with self.subTest(client=host):
                p = self.spawn("bridge", "listen:[::]:0", "exec:cat")
                s = socket.create_connection((host, listening_port(p)), timeout=LIMIT)
                self.assertEqual(exchange(s, b"either family\n"), b"either family\n")
                s.close()
                self.assertEqual(p.wait(timeout=LIMIT), 0)

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_a_name_that_resolves_to_ipv6(self):
        d = tempfile.mkdtemp(prefix="comlink-tool-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write("::1 six.comlink.test\n127.0.0.1 both.comlink.test\n::1 both.comlink.test\n")
        # The names live in a hosts file of a mount namespace of the command's own.
        in_ns = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        if not shutil.which("unshare") or subprocess.run(in_ns + ["true"], capture_output=True).returncode:
            self.skipTest("no mount namespace to give the command a hosts file")
        for name in ("six.comlink.test", "both.comlink.test"):  # both: the IPv4 address refuses
            with self.subTest(name=name):
                port = serve_once(echo_until_end, socket.AF_INET6, "::1")
                r = subprocess.run(in_ns + [COMLINK, "bridge", "stdio", "tcp:%s:%d" % (name, port)],
                                   input=b"by name\n", capture_output=True, timeout=LIMIT)
                self.assertEqual((r.returncode, r.stdout), (0, b"by name\n"), r.stderr)


class UnixSockets(Procs):
    """unix: and unix-listen: against socat's own Unix addresses and plain sockets."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="comlink-unix-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.path = os.path.join(self.dir, "s")

    def wait_listening(self, proc):
        harness.wait_line(proc, re.escape(b"listening on " + self.path.encode()))

    def file(self, name, data=None):
        path = os.path.join(self.dir, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def wait_for_socket(self):
        deadline = time.time() + LIMIT
        while not os.path.exists(self.path) and time.time() < deadline:
            time.sleep(0.02)

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_bytes_go_whole_both_ways_with_socat_and_each_end_is_passed_on(self):
        # Each side sends its own blob and then ends; what the other one got
        # is whole, which holds only when each end went on as a half-close.
        ours = random.Random(21).randbytes(700_000)
        theirs = random.Random(22).randbytes(900_000)
        cases = [  # (who listens, comlink's endpoint, socat's address)
            ("comlink", "unix-listen:" + self.path, "UNIX-CONNECT:" + self.path),
            ("socat", "unix:" + self.path, "UNIX-LISTEN:" + self.path),
        ]
        for listener, endpoint, address in cases:
            with self.subTest(listener=listener):
                with open(self.file("ours", ours), "rb") as i1, open(self.file("got1"), "wb") as o1, \
                        open(self.file("theirs", theirs), "rb") as i2, open(self.file("got2"), "wb") as o2:
                    socat = ["socat", "-t", str(LIMIT), "-", address]
                    if listener == "comlink":
                        p = self.spawn("bridge", endpoint, "stdio", stdin=i1, stdout=o1)
                        self.wait_listening(p)
                        peer = subprocess.Popen(socat, stdin=i2, stdout=o2)
                    else:
                        peer = subprocess.Popen(socat, stdin=i2, stdout=o2)
                        self.procs = getattr(self, "procs", []) + [peer]
                        self.wait_for_socket()
                        p = self.spawn("bridge", endpoint, "stdio", stdin=i1, stdout=o1)
                    self.assertEqual(p.wait(timeout=LIMIT), 0, p.stderr.read())
                    self.assertEqual(peer.wait(timeout=LIMIT), 0)
                with open(self.file("got1"), "rb") as f:
                    self.assertTrue(f.read() == theirs)
                with open(self.file("got2"), "rb") as f:
                    self.assertTrue(f.read() == ours)
                self.assertFalse(os.path.exists(self.path))

    def test_the_socket_file_has_the_mode_asked_for_and_goes_at_the_end(self):
        for options, mode in [("", 0o600), (",mode=660", 0o660), (",keep,mode=666", 0o666)]:
            with self.subTest(options=options):
                p = self.spawn("bridge", "unix-listen:" + self.path + options, "exec:cat")
                self.wait_listening(p)
                st = os.lstat(self.path)
                self.assertTrue(stat.S_ISSOCK(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(LIMIT)
                    s.connect(self.path)
                    self.assertEqual(exchange(s, b"through\n"), b"through\n")
                if options.startswith(",keep"):
                    p.terminate()
                    self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)
                else:
                    self.assertEqual(p.wait(timeout=LIMIT), 0)
                self.assertFalse(os.path.exists(self.path))

    def test_keep_serves_client_after_client(self):
        p = self.spawn("bridge", "unix-listen:" + self.path + ",keep", "exec:cat")
        self.wait_listening(p)
        for n in range(3):
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(LIMIT)
                s.connect(self.path)
                said = b"client %d\n" % n
                self.assertEqual(exchange(s, said), said)
        p.terminate()
        self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)

    def test_expect_drives_the_clients_of_a_listener_that_stays(self):
        # Its clients are descriptors of the side's own, waited on by the
        # script's driver as a session's loop waits on them.
        p = self.spawn("expect", "unix-listen:" + self.path + ",keep",
                       'timeout %d; expect "ping"; send "pong\\n"' % LIMIT)
        self.wait_listening(p)
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(LIMIT)
            s.connect(self.path)
            s.sendall(b"ping\n")
            self.assertIn(b"pong\n", recv_until(s, lambda d: b"pong\n" in d))
        self.assertEqual(p.wait(timeout=LIMIT), 0, p.stderr.read())

    def test_share_puts_local_callers_in_one_session(self):
        p = self.spawn("bridge", "unix-listen:" + self.path + ",share=all", "exec:cat")
        self.wait_listening(p)
        clients = []
        for n in range(2):
            c = socket.socket(socket.AF_UNIX)
            self.addCleanup(c.close)
            c.settimeout(LIMIT)
            c.connect(self.path)
            self.assertIn(b"joined as the writer", recv_until(c, lambda d: b"writer\r\n" in d))
            clients.append(c)
        recv_until(clients[0], lambda d: b"joined and writes\r\n" in d)
        clients[1].sendall(b"from the second\n")
        for c in clients:
            self.assertEqual(recv_until(c, lambda d: b"second\n" in d), b"from the second\n")
        p.terminate()
        self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)
        self.assertFalse(os.path.exists(self.path))

    def test_a_socket_nobody_listens_on_is_replaced(self):
        left = socket.socket(socket.AF_UNIX)
        left.bind(self.path)
        left.close()  # the file stays, as a killed listener leaves it
        p = self.spawn("bridge", "unix-listen:" + self.path, "exec:cat")
        self.wait_listening(p)
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(LIMIT)
            s.connect(self.path)
            self.assertEqual(exchange(s, b"new\n"), b"new\n")
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_what_cannot_be_a_socket_is_refused(self):
        regular = self.file("regular", b"data\n")
        live = socket.socket(socket.AF_UNIX)
        live.bind(self.file("live"))
        live.listen(1)
        self.addCleanup(live.close)
        cases = [  # (endpoint, status, what stderr says)
            ("unix:", 2, b"unix: wants the PATH of a socket"),
            ("unix-listen:", 2, b"unix-listen: wants the PATH of a socket"),
            ("unix:/" + "x" * 120, 2, b"too long for a socket"),
            ("unix:" + self.path + ",keep", 2, b"unix: unknown option 'keep'"),
            ("unix-listen:" + self.path + ",bogus", 2, b"unknown option 'bogus' (known: keep"),
            ("unix-listen:" + self.path + ",mode=9", 2, b"bad value for mode: '9'"),
            ("unix-listen:" + self.path + ",share=some", 2, b"bad value for share: 'some'"),
            ("unix-listen:" + regular, 2, b"exists and is not a socket"),
            ("unix-listen:" + self.dir + "/none/s", 2, b"no directory"),
            ("unix-listen:" + self.file("live"), 1, b"is in use"),
            ("unix:" + regular, 1, b"is not a socket"),
            ("unix:" + self.path, 1, b"No such file or directory"),
        ]
        for endpoint, status, said in cases:
            with self.subTest(endpoint=endpoint):
                r = subprocess.run([COMLINK, "bridge", endpoint, "exec:cat"], capture_output=True,
                                   timeout=LIMIT)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr)
        with open(regular, "rb") as f:
            self.assertEqual(f.read(), b"data\n")
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.file("live")).st_mode))


class Datagrams(Procs):
    """udp: and udp-listen: against socat's own UDP addresses and plain sockets."""

    def read_exactly(self, f, n):
        """n bytes from the pipe f, within LIMIT."""
        got = b""
        deadline = time.time() + LIMIT
        while len(got) < n and time.time() < deadline:
            r, _, _ = select.select([f], [], [], 1)
            if r:
                chunk = os.read(f.fileno(), n - len(got))
                if not chunk:
                    break
                got += chunk
        return got

    def say(self, proc, data):
        proc.stdin.write(data)
        proc.stdin.flush()

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_datagrams_go_whole_both_ways_with_socat(self):
        ours = b"\x00\xff from comlink\r\n"
        theirs = b"\x00\xfe from socat\n"
        # Unbuffered: socat writes its lines in one go, and a buffered reader
        # would keep the second one from select.
        pipes = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        for listener in ("comlink", "socat"):
            with self.subTest(listener=listener):
                if listener == "comlink":
                    p = self.spawn("bridge", "udp-listen:127.0.0.1:0", "stdio", stdin=subprocess.PIPE)
                    port = listening_port(p)
                    peer = subprocess.Popen(["socat", "-", "UDP:127.0.0.1:%d" % port], **pipes)
                    self.procs.append(peer)
                    first, second = (peer, theirs, p), (p, ours, peer)  # the sender speaks first
                else:
                    peer = subprocess.Popen(["socat", "-d", "-d", "-", "UDP-LISTEN:0,bind=127.0.0.1"], **pipes)
                    self.procs = getattr(self, "procs", []) + [peer]
                    port = listening_port(peer, rb"listening on UDP AF=2 127\.0\.0\.1:(\d+)")
                    p = self.spawn("bridge", "udp:127.0.0.1:%d" % port, "stdio", stdin=subprocess.PIPE)
                    first, second = (p, ours, peer), (peer, theirs, p)
                for sender, data, receiver in (first, second, first):
                    self.say(sender, data)
                    self.assertEqual(self.read_exactly(receiver.stdout, len(data)), data)
                p.stdin.close()
                self.assertEqual(p.wait(timeout=LIMIT), 0, p.stderr.read())
                peer.kill()
                peer.wait(timeout=LIMIT)

    def test_each_send_is_one_datagram_and_each_datagram_arrives_whole(self):
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(LIMIT)
        self.addCleanup(peer.close)
        p = self.spawn("bridge", "udp:127.0.0.1:%d" % peer.getsockname()[1], "stdio", stdin=subprocess.PIPE)
        ours = random.Random(31).randbytes(20000)
        self.say(p, ours)
        got, sizes = b"", []
        while len(got) < len(ours):
            d, sender = peer.recvfrom(65536)
            sizes.append(len(d))
            got += d
        self.assertTrue(got == ours)
        self.assertLessEqual(max(sizes), 8192)
        theirs = [random.Random(32 + n).randbytes(size) for n, size in enumerate((1, 1400, 8192, 30000))]
        for d in theirs:
            peer.sendto(d, sender)
        want = b"".join(theirs)
        self.assertTrue(self.read_exactly(p.stdout, len(want)) == want)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_a_peer_whose_port_refuses_ends_the_bridge(self):
        closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        p = self.spawn("bridge", "udp:127.0.0.1:%d" % port, "stdio", stdin=subprocess.PIPE)
        deadline = time.time() + LIMIT
        while p.poll() is None and time.time() < deadline:
            self.say(p, b"anyone?\n")  # the refusal comes back for one of them
            time.sleep(0.05)
        self.assertEqual(p.wait(timeout=LIMIT), 1)
        said = p.stderr.read()
        self.assertIn(b"udp:127.0.0.1:%d: Connection refused" % port, said)

    def listening_port_of_another(self):
        """The port of another udp-listen: that waits for its first datagram."""
        other = self.spawn("bridge", "udp-listen:127.0.0.1:0", "stdio", stdin=subprocess.PIPE)
        return listening_port(other)

    def test_bad_input_is_refused(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("127.0.0.1", 0))
        self.addCleanup(taken.close)
        cases = [  # (endpoint, status, what stderr says)
            ("udp:127.0.0.1", 2, b"udp: wants HOST:PORT with a port 1-65535, got '127.0.0.1'"),
            ("udp:127.0.0.1:0", 2, b"udp: wants HOST:PORT"),
            ("udp:127.0.0.1:65536", 2, b"udp: wants HOST:PORT"),
            ("udp:127.0.0.1:5000,bogus", 2, b"udp: unknown option 'bogus'"),
            ("udp-listen:", 2, b"udp-listen: wants [ADDRESS:]PORT"),
            ("udp-listen:70000", 2, b"udp-listen: wants [ADDRESS:]PORT"),
            ("udp-listen:0,keep", 2, b"udp-listen: unknown option 'keep'"),
            ("udp-listen:127.0.0.1:%d" % taken.getsockname()[1], 1, b"Address already in use"),
            ("udp-listen:127.0.0.1:%d" % self.listening_port_of_another(), 1, b"Address already in use"),
            ("udp-listen:192.0.2.1:0", 1, b"Cannot assign requested address"),
        ]
        for endpoint, status, said in cases:
            with self.subTest(endpoint=endpoint):
                r = subprocess.run([COMLINK, "bridge", endpoint, "stdio"], capture_output=True,
                                   timeout=LIMIT, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr)


class Serial(Procs):
    def setUp(self):
        self.line = PtyLine()
        self.dir = tempfile.mkdtemp(prefix="comlink-tool-")

    def tearDown(self):
        super().tearDown()
        self.line.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def dcd_env(self):
        """The command's environment with DCD read from the test's file."""
        return dict(os.environ, LD_PRELOAD=DCD_PRELOAD, COMLINK_TEST_DCD=os.path.join(self.dir, "dcd"),
                    ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")

    def dcd(self, on):
        with open(os.path.join(self.dir, "dcd"), "w") as f:
            f.write("1" if on else "0")

    def test_a_telnet_caller_that_asks_and_never_reads_holds_nothing_up(self):
        # Each refused option costs an answer; the caller reads none. The
        # bridge goes on looking after the line: DCD going off still ends it.
        env = self.dcd_env()
        self.dcd(True)
        p = self.spawn("bridge", "serial:" + self.line.name + ",dcd", "listen:127.0.0.1:0,telnet", env=env)
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", listening_port(p)))
        s.settimeout(0.5)
        flood = b"\xff\xfd\xc8" * (1 << 16)  # DO 200, 192 kB
        try:
            for _ in range(64 << 20 // len(flood)):  # until the bridge takes no more
                s.sendall(flood)
        except (socket.timeout, OSError):
            pass
        self.assertIsNone(p.poll())
        self.dcd(False)
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_a_slow_reply_to_a_one_shot_command_comes_within_the_linger_time(self):
        for linger in (None, "3"):
            with self.subTest(linger=linger):
                args = ["--linger", linger] if linger else []
                p = self.spawn("bridge", *args, "stdio", "serial:" + self.line.name, stdin=subprocess.PIPE)
                p.stdin.write(b"cmd\r")
                p.stdin.close()
                self.assertEqual(self.line.read(4), b"cmd\r")
                if linger:
                    time.sleep(1)  # a device that takes a second to answer
                    os.write(self.line.master, b"reply\r\n")
                    self.assertEqual(p.stdout.read(), b"reply\r\n")
                self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_dcd_ends_the_bridge_only_when_asked_to(self):
        env = self.dcd_env()
        for option, ends in [("", False), (",dcd", True)]:
            with self.subTest(option=option):
                self.dcd(option != "")  # without ,dcd the line starts with DCD off
                p = self.spawn("bridge", "serial:" + self.line.name + option, "listen:127.0.0.1:0", env=env)
                s = connect(listening_port(p))
                s.sendall(b"to the line")
                self.assertEqual(self.line.read(11), b"to the line")
                self.dcd(False)
                time.sleep(0.5)
                if ends:
                    self.assertEqual(p.wait(timeout=LIMIT), 0)
                else:
                    os.write(self.line.master, b"from the line")
                    self.assertEqual(recv_until(s, lambda d: len(d) >= 13), b"from the line")
                    self.assertIsNone(p.poll())
                    p.terminate()
                    self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)
                s.close()

    def test_a_hang_up_ends_the_session(self):
        for command in ("bridge", "echo"):
            with self.subTest(command=command):
                line = PtyLine()
                self.addCleanup(line.close)
                if command == "bridge":
                    p = self.spawn("bridge", "serial:" + line.name, "listen:127.0.0.1:0")
                    s = connect(listening_port(p))
                    self.addCleanup(s.close)
                    s.sendall(b"before")
                    self.assertEqual(line.read(6), b"before")
                else:
                    p = self.spawn("echo", "serial:" + line.name)
                    self.assertIn(b"comlink echo", line.read_through(b"\r\n"))
                line.close()  # the far end goes: the line hangs up
                # A line lost under a bridge fails it; the sample program just ends.
                self.assertEqual(p.wait(timeout=LIMIT), 1 if command == "bridge" else 0)
                if command == "bridge":
                    self.assertEqual(until_end(s), b"")
                    self.assertIn(b"serial:" + line.name.encode() + b": the line hung up", p.stderr.read())

    def test_echo_serves_a_line_whose_dcd_is_off(self):
        env = self.dcd_env()
        self.dcd(False)
        p = self.spawn("echo", "serial:" + self.line.name, env=env)
        self.assertIn(b"comlink echo", self.line.read_through(b"\r\n"))
        os.write(self.line.master, b"still here\r")
        self.assertEqual(self.line.read_through(b"\r\n"), b"still here\r\n")
        os.write(self.line.master, b"quit\r")
        self.assertEqual(self.line.read_through(b"\r\n"), b"bye\r\n")
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_flow_control_is_set_as_asked(self):
        for option, rtscts, xon in [("", False, False), (",flow=none", False, False),
                                    (",flow=rtscts", True, False), (",flow=xonxoff", False, True)]:
            with self.subTest(option=option):
                p = self.spawn("bridge", "serial:" + self.line.name + ",115200" + option, "listen:127.0.0.1:0")
                listening_port(p)
                attrs = termios.tcgetattr(self.line.master)
                self.assertEqual(bool(attrs[2] & termios.CRTSCTS), rtscts)
                self.assertEqual(bool(attrs[0] & termios.IXON), xon)
                p.terminate()
                self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)

    def test_the_settings_found_are_put_back_at_the_end(self):
        self.line.cook()  # found cooked, so that the line discipline's flags must come back too
        before = termios.tcgetattr(self.line.master)
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig):
                p = self.spawn("bridge", "serial:" + self.line.name + ",57600,7E2", "listen:127.0.0.1:0")
                listening_port(p)
                self.assertNotEqual(termios.tcgetattr(self.line.master), before)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=LIMIT), 128 + sig)
                self.assertEqual(termios.tcgetattr(self.line.master), before)
        with self.subTest(end="the other side's input"):
            p = self.spawn("bridge", "stdio", "serial:" + self.line.name + ",57600,7E2", stdin=subprocess.PIPE)
            self.assertTrue(wait_for(lambda: termios.tcgetattr(self.line.master) != before))
            p.stdin.write(b"last words")
            p.stdin.close()
            self.assertEqual(self.line.read(10), b"last words")
            self.assertEqual(p.wait(timeout=LIMIT), 0)
            self.assertEqual(termios.tcgetattr(self.line.master), before)

    def test_a_long_link_to_the_device_is_followed(self):
        link = os.path.join(self.dir, "usb-Vendor_Serial_Adapter_with_a_long_name_0123456789-if00-port0")
        os.symlink(self.line.name, link)
        p = self.spawn("bridge", "serial:" + link, "listen:127.0.0.1:0")
        s = connect(listening_port(p))
        s.sendall(b"long way")
        self.assertEqual(self.line.read(8), b"long way")
        s.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def test_stdio_to_the_line_byte_for_byte(self):
        data = bytes(range(256)) * 64 + b"\n\r\n"
        p = self.spawn("bridge", "stdio", "serial:" + self.line.name, stdin=subprocess.PIPE)
        p.stdin.write(data)
        p.stdin.close()
        self.assertTrue(self.line.read(len(data)) == data)
        self.assertEqual(p.wait(timeout=LIMIT), 0)


class Errors(Procs):
    def run_tool(self, *args, **kw):
        return subprocess.run([COMLINK, *args], capture_output=True, timeout=LIMIT, **kw)

    def test_the_cause_is_named_with_the_endpoint(self):
        port = harness.free_port()  # nothing listens there
        held = PtyLine()
        self.addCleanup(held.close)
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl,os,sys,time\n"
                                   "fd=os.open(sys.argv[1],os.O_RDWR|os.O_NOCTTY)\n"
                                   "fcntl.flock(fd,fcntl.LOCK_EX); print(flush=True); time.sleep(60)",
                                   held.name], stdout=subprocess.PIPE)
        self.procs = [holder]
        holder.stdout.readline()
        in_use = socket.socket()
        in_use.bind(("127.0.0.1", 0))
        in_use.listen(1)
        self.addCleanup(in_use.close)
        d = tempfile.mkdtemp(prefix="comlink-tool-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        not_runnable = os.path.join(d, "script")
        with open(not_runnable, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(not_runnable, 0o644)  # no execute bit: denied even to root
        try:  # the resolver's own words for a name it does not know
            socket.getaddrinfo("no-such-host.invalid", 23)
            unknown = None
        except socket.gaierror as e:
            unknown = e.strerror.encode()
        cases = [  # (endpoints, what stderr says)
            (["serial:/nonexistent/tty"], b"'serial:/nonexistent/tty': No such file or directory"),
            (["serial:/dev/null"], b"'serial:/dev/null': not a terminal device"),
            (["serial:" + held.name], b"Device or resource busy"),
            (["tcp:127.0.0.1:%d" % port], b"'tcp:127.0.0.1:%d': Connection refused" % port),
            (["tcp:no-such-host.invalid:23"], b"'tcp:no-such-host.invalid:23': " + (unknown or b"")),
            (["listen:127.0.0.1:%d" % in_use.getsockname()[1]], b"Address already in use"),
            (["listen:192.0.2.1:0"], b"'listen:192.0.2.1:0': Cannot assign requested address"),
            (["listen:0", "exec:" + not_runnable], b"Permission denied"),
            (["serial:/" + "x" * 200], b"'serial:/xxxxxxxxxx"),
        ]
        for endpoints, said in cases:
            with self.subTest(endpoints=endpoints):
                r = self.run_tool("bridge", *endpoints, *(["exec:cat"] if len(endpoints) == 1 else []))
                self.assertEqual(r.returncode, 1)
                self.assertIn(said, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertLess(len(r.stderr), 160)  # a long endpoint is cut

    def test_a_bad_endpoint_is_found_before_a_listener_waits(self):
        for bad in ["serial:/nonexistent/tty", "exec:/nonexistent/program", "socket:9"]:
            with self.subTest(bad=bad):
                r = self.run_tool("bridge", "listen:127.0.0.1:0", bad)
                self.assertEqual(r.returncode, 1)
                self.assertNotIn(b"listening", r.stderr)

    def test_a_descriptor_that_is_no_connected_socket(self):
        with open(os.devnull) as f:
            r = self.run_tool("bridge", "socket:%d" % f.fileno(), "exec:cat", pass_fds=(f.fileno(),))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"is not a connected stream socket", r.stderr)


class Stops(Procs):
    def blackhole(self):
        """A port whose connects hang: a listener with a full backlog that never accepts."""
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(0)
        self.addCleanup(srv.close)
        fillers = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(srv.getsockname())
            fillers.append(c)
        self.addCleanup(lambda: [c.close() for c in fillers])
        time.sleep(0.2)
        return srv.getsockname()[1]

    def test_a_signal_ends_every_stage(self):
        hole = self.blackhole()
        stages = [  # (arguments, what to see on stderr before the signal)
            (["bridge", "listen:127.0.0.1:0", "exec:cat"], b"listening"),
            (["bridge", "tcp:127.0.0.1:%d" % hole, "exec:cat"], None),
            (["echo", "listen:127.0.0.1:0"], b"listening"),
            (["bridge", "stdio", "exec:cat"], None),  # a session running
        ]
        for args, said in stages:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(args=args, signal=sig):
                    p = self.spawn(*args, stdin=subprocess.PIPE)  # an input that stays open
                    if said:
                        self.assertIn(said, p.stderr.readline())
                    else:
                        time.sleep(0.5)
                    self.assertIsNone(p.poll())
                    p.send_signal(sig)
                    self.assertEqual(p.wait(timeout=5), 128 + sig)

    def test_a_signal_passes_on_what_was_read_before_it_ends_the_bridge(self):
        # The far side reads nothing until the signal, then all it gets. What
        # the bridge took from its input (the file's offset, which the test
        # shares) reaches it whole: none of it stays behind in the bridge.
        d = tempfile.mkdtemp(prefix="comlink-drain-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        path = os.path.join(d, "input")
        with open(path, "wb") as f:
            f.write(random.Random(3).randbytes(64 << 20))
        srv = socket.socket()
        self.addCleanup(srv.close)
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        src = open(path, "rb")
        self.addCleanup(src.close)
        p = self.spawn("bridge", "stdio", "tcp:127.0.0.1:%d" % srv.getsockname()[1], stdin=src,
                       stdout=subprocess.DEVNULL)
        srv.settimeout(LIMIT)
        c, _ = srv.accept()
        self.addCleanup(c.close)
        # Until the bridge stands still: the socket full, a block staged.
        last, still = -1, 0
        while still < 5:
            time.sleep(0.1)
            now = os.lseek(src.fileno(), 0, os.SEEK_CUR)
            still = still + 1 if now == last else 0
            last = now
        p.send_signal(signal.SIGTERM)
        got = until_end(c)
        self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)
        taken = os.lseek(src.fileno(), 0, os.SEEK_CUR)
        with open(path, "rb") as f:
            self.assertEqual(got, f.read(taken))

    def test_a_signal_ends_a_name_lookup_that_gets_no_answer(self):
        with open("/etc/nsswitch.conf") as f:
            if not re.search(r"(?m)^hosts:.*\bdns\b", f.read()):
                self.skipTest("names are not looked up in the DNS here")
        d = tempfile.mkdtemp(prefix="comlink-tool-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        resolv, ready = os.path.join(d, "resolv.conf"), os.path.join(d, "ready")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        # In a network namespace of its own, a name server that never answers;
        # it ends with the command (PR_SET_PDEATHSIG).
        hole = ("import ctypes, socket, sys, time\n"
                "ctypes.CDLL(None).prctl(1, 9)\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.bind(('127.0.0.1', 53))\n"
                "open(sys.argv[1], 'w').close()\n"
                "time.sleep(60)\n")
        script = ('ip link set lo up && mount --bind "$0" /etc/resolv.conf || exit 99\n'
                  '"$1" -c "$2" "$3" &\n'
                  'i=0; while [ ! -e "$3" ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n'
                  'shift 3; exec "$@"\n')
        in_ns = ["unshare", "-n", "-m", "sh", "-c", script, resolv, sys.executable, hole, ready]
        if not shutil.which("unshare") or not shutil.which("ip") or \
                subprocess.run(in_ns + ["true"], capture_output=True).returncode:
            self.skipTest("no network namespace to hold a silent name server")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                if os.path.exists(ready):
                    os.remove(ready)
                p = subprocess.Popen(in_ns + [COMLINK, "bridge", "tcp:slow.comlink.test:23", "exec:cat"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
                self.procs = getattr(self, "procs", []) + [p]
                self.assertTrue(wait_for(lambda: os.path.exists(ready)))
                time.sleep(0.5)  # the command is asking
                self.assertIsNone(p.poll())
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=5), 128 + sig)
                self.assertEqual(p.stderr.read(), b"")

    def test_a_connect_timeout(self):
        hole = self.blackhole()
        start = time.time()
        r = subprocess.run([COMLINK, "bridge", "tcp:127.0.0.1:%d,timeout=0.5" % hole, "exec:cat"],
                           capture_output=True, timeout=LIMIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"timed out", r.stderr)
        self.assertLess(time.time() - start, 10)

    def test_echo_stuck_in_a_send_to_a_peer_that_reads_nothing(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                p = self.spawn("echo", "listen:127.0.0.1:0")
                s = socket.socket()
                self.addCleanup(s.close)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", listening_port(p)))
                s.setblocking(False)
                line = b"x" * 1000 + b"\r\n"
                for _ in range(1 << 16):  # lines until echo, its replies unread, takes no more
                    if not select.select([], [s], [], 1)[1]:
                        break
                    try:
                        s.send(line)
                    except BlockingIOError:
                        pass
                self.assertFalse(select.select([], [s], [], 0)[1])
                self.assertIsNone(p.poll())
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=5), 128 + sig)

    def test_echo_during_a_session(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                p = self.spawn("echo", "listen:127.0.0.1:0")
                s = connect(listening_port(p))
                self.assertIn(b"comlink echo", recv_until(s, lambda d: d.endswith(b"\r\n")))
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=5), 128 + sig)
                s.close()


class Log(Procs):
    """A traffic log that cannot keep up never holds up the data or a signal."""

    def fifo(self):
        d = tempfile.mkdtemp(prefix="comlink-log-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        path = os.path.join(d, "log")
        os.mkfifo(path)
        return path

    def test_a_log_whose_reader_reads_nothing_loses_records_never_data(self):
        path = self.fifo()
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # holds the FIFO open, reads nothing
        self.addCleanup(os.close, reader)
        p = self.spawn("bridge", "--log", path, "listen:127.0.0.1:0", "exec:cat")
        s = connect(listening_port(p))
        self.addCleanup(s.close)
        payload = random.Random(5).randbytes(24 << 20)
        self.assertEqual(exchange(s, payload), payload)
        said = b"".join(p.stderr.readline() for _ in range(2))  # the caller, then the log
        self.assertIn(b"falls behind", said)
        p.terminate()
        self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGTERM)
        self.assertNotIn(b"falls behind", p.stderr.read())  # said once

    def test_a_signal_ends_the_wait_for_a_reader_of_the_log(self):
        path = self.fifo()
        p = self.spawn("bridge", "--log", path, "stdio", "exec:cat", stdin=subprocess.PIPE)
        self.assertIn(b"waiting for a reader", p.stderr.readline())
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=LIMIT), 128 + signal.SIGINT)

    def test_a_log_file_is_made_for_its_owner_only(self):
        d = tempfile.mkdtemp(prefix="comlink-log-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        path = os.path.join(d, "log")
        r = subprocess.run([COMLINK, "bridge", "--log", path, "stdio", "exec:cat"], input=b"secret\n",
                           capture_output=True, timeout=LIMIT)
        self.assertEqual((r.returncode, r.stdout), (0, b"secret\n"))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def test_a_log_that_others_could_read_is_refused_before_anything_opens(self):
        d = tempfile.mkdtemp(prefix="comlink-log-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        victim = os.path.join(d, "theirs")
        with open(victim, "w") as f:
            f.write("theirs\n")
        os.chmod(victim, 0o644)
        link, readable = os.path.join(d, "log"), os.path.join(d, "readable")
        os.symlink(victim, link)
        with open(readable, "w"):
            pass
        os.chmod(readable, 0o644)
        for path, why in ((link, b"it is a symbolic link"),
                          (link + ",max=4k,keep=2", b"it is a symbolic link"),
                          (readable, b"group or others may read or write it (mode 0644;")):
            with self.subTest(path=path):
                r = subprocess.run([COMLINK, "bridge", "--log", path, "stdio", "exec:cat"],
                                   input=b"secret\n", capture_output=True, timeout=LIMIT)
                self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
                self.assertIn(why, r.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "theirs\n")
        self.assertEqual(os.stat(victim).st_mode & 0o777, 0o644)
        self.assertEqual(os.path.getsize(readable), 0)

    def test_an_output_that_cannot_be_written_fails_the_bridge(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([COMLINK, "bridge", "stdio", "exec:echo", "hello"], stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, timeout=LIMIT)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"comlink: stdio: No space left on device\n")


class Echo(Procs):
    def test_lines_of_any_length_come_back_whole(self):
        p = self.spawn("echo", "listen:127.0.0.1:0")
        s = connect(listening_port(p))
        recv_until(s, lambda d: d.endswith(b"\r\n"))
        for n in (1, 255, 256, 70000, 200000):
            with self.subTest(length=n):
                line = bytes(random.Random(n).choice(b"abcdefgh") for _ in range(n))
                s.sendall(line + b"\r\n")
                got = recv_until(s, lambda d: d.endswith(b"\r\n") and len(d) >= n + 2)
                self.assertEqual(len(got), n + 2)
                self.assertTrue(got == line + b"\r\n")
        s.sendall(b"quit\r\n")
        self.assertEqual(recv_until(s, lambda d: d.endswith(b"bye\r\n")), b"bye\r\n")
        self.assertEqual(p.wait(timeout=LIMIT), 0)
        s.close()

    def test_a_line_without_an_end_is_held_up_to_64_kib(self):
        p = self.spawn("echo", "listen:127.0.0.1:0")
        s = connect(listening_port(p))
        recv_until(s, lambda d: d.endswith(b"\r\n"))
        line = random.Random(9).randbytes(65536 + 10).replace(b"\r", b"r").replace(b"\n", b"n")
        s.sendall(line)  # no end yet: what is held comes back once it is 64 KiB
        got = recv_until(s, lambda d: len(d) >= 65536)
        self.assertTrue(got == line[:65536], len(got))
        s.sendall(b"\r\n")
        self.assertEqual(recv_until(s, lambda d: d.endswith(b"\r\n")), line[65536:] + b"\r\n")
        s.close()
        self.assertEqual(p.wait(timeout=LIMIT), 0)


class Board(threading.Thread):
    """A device on the far end of a pty line, as a board's console: it echoes
    what is typed (not the password), answers Enter with a login prompt, and
    after a login runs `uname -r` and `exit`. vanish=True closes the line
    after the password prompt."""

    def __init__(self, line, vanish=False):
        super().__init__(daemon=True)
        self.line, self.vanish = line, vanish
        self.done = threading.Event()
        self.start()

    def say(self, text):
        deadline = time.time() + LIMIT
        data = text.encode()
        while data and time.time() < deadline:
            try:
                data = data[os.write(self.line.master, data):]
            except (BlockingIOError, OSError):
                time.sleep(0.01)

    def lines(self):
        buf = b""
        while not self.done.is_set():
            if not select.select([self.line.master], [], [], 0.1)[0]:
                continue
            try:
                buf += os.read(self.line.master, 4096)
            except (BlockingIOError, OSError):
                time.sleep(0.01)  # nobody has the line open yet
                continue
            while b"\r" in buf:
                line, _, buf = buf.partition(b"\r")
                yield line.decode(errors="replace")

    def run(self):
        state = "idle"
        for line in self.lines():
            if state == "password":
                if self.vanish:
                    self.line.close()
                    return
                ok = line == "secret"
                self.say("\r\n" + ("# " if ok else "Login incorrect\r\nlogin: "))
                state = "shell" if ok else "login"
                continue
            self.say(line + "\r\n")  # the echo of the line
            if state in ("idle", "login") and not line:
                self.say("board login: ")
                state = "login"
            elif state == "login":
                self.say("Password: ")
                state = "password"
            elif state == "shell" and line == "uname -r":
                self.say("6.1.0-comlink\r\n# ")
            elif state == "shell" and line == "exit":
                self.say("logout\r\n")
                state = "idle"


LOGIN = """
# a login and a command
timeout 5
send "\\r"
expect "login: " else exit 3
send root\\r
expect Password:
send "secret\\r"
expect "# " else exit 4
send "uname -r\\r"
match "([0-9]+)\\.([0-9]+)\\.[0-9]+-([a-z]+)"
print "kernel $1.$2 of $3\\n"
send "exit\\r"
expect logout
"""


class Expect(Procs):
    """comlink expect driving a board through a login and a command."""

    def setUp(self):
        self.line = PtyLine()
        self.addCleanup(self.line.close)

    def expect(self, script, *args, board=True, **kw):
        if board:
            b = Board(self.line, **kw)
            self.addCleanup(b.done.set)
        p = self.spawn("expect", *args, "serial:" + self.line.name, script)
        out, err = p.communicate(timeout=LIMIT)
        if board:  # one board at a time on the line
            b.done.set()
            b.join(LIMIT)
        return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def test_a_login_a_command_and_a_captured_value(self):
        rc, out, err = self.expect(LOGIN)
        self.assertEqual(rc, 0, err)
        self.assertIn("kernel 6.1 of comlink\n", out)
        self.assertIn("board login: root", out)  # the session, as it went
        self.assertNotIn("secret", out)
        rc, out, _ = self.expect(LOGIN, "--quiet")
        self.assertEqual((rc, out), (0, "kernel 6.1 of comlink\n"))

    def test_the_status_says_how_it_ended(self):
        wrong = LOGIN.replace("secret", "guess").replace("timeout 5", "timeout 1")
        self.assertEqual(self.expect(wrong, "-q")[0], 4)  # its else
        rc, _, err = self.expect("timeout 0.3; send \"\\r\"; expect \"nothing like it\"", "-q")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "comlink: expect: line 1: timed out waiting for \"nothing like it\"\n")
        rc, _, err = self.expect("send x; frob", board=False)
        self.assertEqual(rc, 2)
        self.assertIn("the script, line 1: no verb frob", err)
        # The line vanishes during a wait: the wait ends at once, not at its
        # time, and its else acts (without one, status 1 says why).
        t = time.time()
        rc, _, err = self.expect(LOGIN.replace("timeout 5", "timeout 20"), "-q", vanish=True)
        self.assertEqual(rc, 4, err)
        self.assertLess(time.time() - t, 15)
        self.setUp()
        rc, _, err = self.expect(LOGIN.replace("timeout 5", "timeout 20").replace(
            '"# " else exit 4', '"# "'), "-q", vanish=True)
        self.assertEqual(rc, 1, err)
        self.assertIn("line 9: the line ended waiting for \"# \"", err)
        self.assertLess(time.time() - t, 15)

    def test_input_left_in_the_port_is_dropped_unless_kept(self):
        for args, want in [((), 3), (("--keep-input",), 0)]:
            with self.subTest(args=args):
                # A prompt the device sent while nobody read, held in the
                # port's input by an open of the test's own.
                held = os.open(self.line.name, os.O_RDWR | os.O_NOCTTY)
                tty.setraw(held)  # readable with no line end
                try:
                    os.write(self.line.master, b"login: ")
                    deadline = time.time() + LIMIT
                    while not select.select([held], [], [], 0)[0] and time.time() < deadline:
                        time.sleep(0.01)
                    rc, _, err = self.expect('timeout 1; expect "login:" else exit 3', "-q", *args,
                                             board=False)
                finally:
                    os.close(held)
                self.assertEqual(rc, want, err)

    def test_a_script_from_a_file_against_a_child(self):
        with tempfile.NamedTemporaryFile("w", suffix=".script") as f:
            f.write("expect ready\nsend \"42\\n\"\nmatch \"got ([0-9]+)\"\nexit $1\n".replace("exit $1", "print $1\nexit 5"))
            f.flush()
            p = self.spawn("expect", "--quiet", "--script", f.name, "exec:sh", "-c",
                           "echo ready; read x; echo got $x")
            out, _ = p.communicate(timeout=LIMIT)
            self.assertEqual((p.returncode, out), (5, b"42"))


def pty_read_until(master, what):
    """Reads a pty's master until what has come or the other side is gone
    (the tool ended); returns all read."""
    return harness.read_until(master, lambda seen: what in seen)


class Console(unittest.TestCase):
    def test_console_to_cat_echoes_keys_and_ctrl_bracket_q_ends_it_restoring_the_terminal(self):
        pid, master = pty.fork()
        if pid == 0:
            os.execv(COMLINK, [COMLINK, "bridge", "console", "exec:cat"])
        try:
            before = termios.tcgetattr(master)
            time.sleep(0.5)
            os.write(master, b"hi\r")
            self.assertIn(b"hi", pty_read_until(master, b"hi"))
            os.write(master, b"\x1dq")  # Ctrl+] q
            deadline = time.time() + LIMIT
            status = None
            while time.time() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        os.read(master, 1024)
                    except OSError:
                        pass
            self.assertIsNotNone(status)
            self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
            after = termios.tcgetattr(master)
            self.assertEqual(after[3] & (termios.ECHO | termios.ICANON), before[3] & (termios.ECHO | termios.ICANON))
        finally:
            try:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            os.close(master)


class ConsoleKeys(unittest.TestCase):
    """The console as a side, on a pty as the controlling terminal."""

    def start(self, *endpoints):
        got = bytearray()

        def collect(c):
            while not got.endswith(b"END"):
                d = c.recv(1024)
                if not d:
                    break
                got.extend(d)

        port = serve_once(collect)
        pid, master = pty.fork()
        if pid == 0:
            os.execv(COMLINK, [COMLINK, "bridge", *endpoints, "tcp:127.0.0.1:%d" % port])
        self.addCleanup(self.reap, pid, master)
        self.seen = pty_read_until(master, b"Ctrl+]")
        time.sleep(0.3)  # the keyboard is set up once the bridge runs
        return pid, master, got

    def reap(self, pid, master):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(master)

    def wait_exit(self, pid, master):
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            time.sleep(0.05)
        return None

    def test_keys_reach_the_far_side_as_typed(self):
        cases = [  # (endpoint, typed, what the far side gets)
            ("console", b"a\x03b", b"a\x03b"),  # Ctrl+C is data
            ("console", b"\x1b[A\x7f\xc3\xa9", b"\x1b[A\x7f\xc3\xa9"),  # as the terminal sends them
            ("console", b"x\r", b"x\r"),
            ("console,lf", b"x\r", b"x\n"),
            ("console", b"\x1d\x1d", b"\x1d"),  # the escape key itself
            ("console,pckeys", b"a\x03b", b"a\x03b"),
            ("console,pckeys", b"\x1b[A", b"\x00\x48"),  # the pair of Up, whole
            ("console,pckeys,lf", b"x\r", b"x\n"),
        ]
        for endpoint, typed, want in cases:
            with self.subTest(endpoint=endpoint, typed=typed):
                pid, master, got = self.start(endpoint)
                pckeys = "pckeys" in endpoint
                self.assertIn(b"Ctrl+] ends" if pckeys else b"Ctrl+] then q quits", self.seen)
                os.write(master, typed)
                # All of it arrives before a further key: the pair goes on whole.
                self.assertTrue(wait_for(lambda: len(got) >= len(want), 5), bytes(got))
                os.write(master, b"END")
                self.assertTrue(wait_for(lambda: got.endswith(b"END")), bytes(got))
                self.assertEqual(bytes(got), want + b"END")
                os.write(master, b"\x1d" if pckeys else b"\x1dq")
                self.assertEqual(self.wait_exit(pid, master), 0)

    def test_the_terminal_is_put_back_on_a_signal(self):
        for sig, endpoint in ((signal.SIGHUP, "console"), (signal.SIGTERM, "console"),
                              (signal.SIGQUIT, "console"), (signal.SIGTERM, "console,pckeys")):
            with self.subTest(signal=sig, endpoint=endpoint):
                pid, master, _ = self.start(endpoint)
                os.write(master, b"k")  # the session reads: the terminal is raw
                time.sleep(0.3)
                os.kill(pid, sig)
                self.assertIsNotNone(self.wait_exit(pid, master))
                after = termios.tcgetattr(master)
                self.assertTrue(after[3] & termios.ICANON and after[3] & termios.ECHO, after)
                self.assertEqual(after[6][termios.VINTR], b"\x03")  # a new pty's interrupt key


class Demo(unittest.TestCase):
    def test_demo_runs_every_transport(self):
        r = subprocess.run([COMLINK, "demo"], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in (b"tcp", b"pipe", b"serial", b"console"):
            self.assertRegex(r.stdout, rb"(?m)^" + name + rb".* ok$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
